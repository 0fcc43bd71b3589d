// The nginx configuration nodes and generator: parameters parsed and written back,
// quoting that keeps outside text one inert parameter, the template edits and the
// rendering into nginx text.
#include "remote_access/nginx_configuration_generator.h"
#include "remote_access/nginx_configuration_node.h"

#include "devedaz_utility/devedaz_utility.h"
#include "meshkeeper/log_capture.h"
#include "test_folders.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>
#include <libxml/parser.h>

#include <optional>
#include <sys/stat.h>

using namespace NginxConfiguration;
namespace du = zel::devedaz_utility;

namespace {

// An XML document from text, freed with the fixture.
class xml_document
{
public:
    // The object owns the parsed tree, so nodes taken from root() or find() are valid only while
    // it lives. XML_PARSE_NOBLANKS drops blank text between elements.
    explicit xml_document(const std::string &text)
        : document_(xmlReadMemory(text.data(), static_cast<int>(text.size()), "test.xml", nullptr,
                                  XML_PARSE_NOBLANKS))
    {
    }
    ~xml_document() { xmlFreeDoc(document_); }
    xmlDoc *get() const { return document_; }
    xmlNode *root() const { return xmlDocGetRootElement(document_); }
    // The first element of that name below node, depth first.
    static xmlNode *find(xmlNode *node, const std::string &name)
    {
        // The start node itself is not compared: a search that starts at a "server" element looks
        // only at what is inside it. A child is compared before its own children are searched.
        for (xmlNode *child : element_children(node)) {
            if (name == reinterpret_cast<const char *>(child->name))
                return child;
            if (xmlNode *found = find(child, name))
                return found;
        }
        return nullptr;
    }
    xmlNode *find(const std::string &name) const { return find(root(), name); }

private:
    xmlDoc *document_;
};

// Parses one element into a node and hands the node back by value. The document dies on return, so
// the result is good for reading its fields and composing its value, but not for saving or adding
// children, which need an element.
template <typename Node> Node loaded(const std::string &element_text)
{
    xml_document document(element_text);
    Node node;
    node.load_config_node(document.root());
    node.element = nullptr; // the document is gone
    return node;
}

std::string read(const std::string &path)
{
    return du::read_file(path);
}

// A failed ASSERT_TRUE leaves only this helper: the failure is recorded, but the calling test runs
// on.
void write(const std::string &path, const std::string &text)
{
    ASSERT_TRUE(du::write_file(path, text));
}

} // namespace

// ---- nodes ----

TEST(nginx_nodes, listen)
{
    // Separate attributes win over the value text: port="9000" replaces the 80 of "[::1]:80",
    // while port="0" counts as not given and leaves 80. A value of digits alone is a port without
    // an address, and a node with neither is composed as "localhost".
    struct
    {
        std::string element;
        std::string address;
        std::uint32_t port;
        std::string extra;
        std::string composed;
    } cases[] = {
        {R"(<listen value="[fd00::1]:8000 default_server"/>)", "[fd00::1]", 8000, "default_server",
         "[fd00::1]:8000 default_server"},
        {R"(<listen value=" 8000 "/>)", "", 8000, "", "8000"},
        {R"(<listen value="localhost"/>)", "localhost", 0, "", "localhost"},
        {R"(<listen/>)", "", 0, "", "localhost"},
        {R"(<listen value="[::1]:80" port="9000"/>)", "[::1]", 9000, "", "[::1]:9000"},
        {R"(<listen value="[::1]:80" port="0"/>)", "[::1]", 80, "", "[::1]:80"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.element);
        auto node = loaded<NginxConfigurationListenNode>(c.element);
        EXPECT_EQ(c.address, node.address);
        EXPECT_EQ(c.port, node.port);
        // What follows the address stays in node.value, here "default_server", and is put back
        // behind the address with one blank when the value is composed.
        EXPECT_EQ(c.extra, node.value);
        EXPECT_EQ(c.composed, node.compose_value());
    }
}

TEST(nginx_nodes, location)
{
    // The composed value is the match, a blank and the uri, even when the match is empty. That is
    // why "/" becomes " /" here and why the generated text further down reads "location  / {" with
    // two blanks.
    struct
    {
        std::string element;
        std::string match;
        std::string uri;
        std::string composed;
    } cases[] = {
        {R"(<location value="= /exact"/>)", "=", "/exact", "= /exact"},
        {R"(<location value="/"/>)", "", "/", " /"},
        {R"(<location value="&quot;/a b/&quot;"/>)", "", "/a b/", R"( "/a b/")"},
        {R"(<location value="/x" match="^~" uri=" /y "/>)", "^~", "/y", "^~ /y"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.element);
        auto node = loaded<NginxConfigurationLocationNode>(c.element);
        EXPECT_EQ(c.match, node.match);
        EXPECT_EQ(c.uri, node.uri);
        EXPECT_EQ(c.composed, node.compose_value());
    }
    // Quotes, semicolons and braces would end the parameter or the directive if written bare.
    // Inside quotes they stay part of the uri; only the quote and the backslash need a backslash
    // of their own.
    NginxConfigurationLocationNode hostile;
    hostile.uri = "/a\"b;c{d}$e\\f/";
    EXPECT_EQ(R"( "/a\"b;c{d}$e\\f/")", hostile.compose_value());
    hostile.uri = "/a\nb/";
    // A line break has no accepted quoted form, so the whole value comes out empty instead of
    // being written without it.
    EXPECT_EQ("", hostile.compose_value());
}

TEST(nginx_nodes, error_log)
{
    // An unknown level word such as "LOUD" falls back to 5, written "error". Level names match in
    // any case and are written back in lower case. The file attribute is taken untrimmed: " b.log"
    // keeps its blank and therefore has to be quoted.
    struct
    {
        std::string element;
        std::string file;
        int level;
        std::string composed;
    } cases[] = {
        {R"(<error_log value="logs/nginx.log warn"/>)", "logs/nginx.log", 4, "logs/nginx.log warn"},
        {R"(<error_log value="stderr"/>)", "stderr", 5, "stderr error"},
        {R"(<error_log value="a.log LOUD"/>)", "a.log", 5, "a.log error"},
        {R"(<error_log value="a.log Debug_Http"/>)", "a.log", 13, "a.log debug_http"},
        {R"(<error_log value="&quot;/my logs/e.log&quot; crit"/>)", "/my logs/e.log", 6,
         R"("/my logs/e.log" crit)"},
        {R"(<error_log value="a.log" file=" b.log" level="alert"/>)", " b.log", 7,
         R"(" b.log" alert)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.element);
        auto node = loaded<NginxConfigurationErrorLogNode>(c.element);
        EXPECT_EQ(c.file, node.file);
        EXPECT_EQ(c.level, node.level);
        EXPECT_EQ(c.composed, node.compose_value());
    }
    NginxConfigurationErrorLogNode node;
    EXPECT_EQ("stderr error", node.compose_value());
    node.file = "/var/log/Vantor 10 Devedaz/nginx.log";
    // Level 99 names nothing and 0 means not set; both are composed as "error".
    node.level = 99;
    EXPECT_EQ(R"("/var/log/Vantor 10 Devedaz/nginx.log" error)", node.compose_value());
    node.level = 0;
    node.file = "/logs/x\";error_log /tmp/y";
    // The quote in the file name is escaped, so the text after it remains part of the name and
    // does not start a second error_log directive.
    EXPECT_EQ(R"("/logs/x\";error_log /tmp/y" error)", node.compose_value());
}

TEST(nginx_nodes, paths)
{
    // A root without a path is composed as a bare dot. A path that was given is quoted even when,
    // as with "/srv", no character in it calls for quotes.
    EXPECT_EQ(".", NginxConfigurationRootNode().compose_value());
    // A quoted path reads as its text and is written back the same.
    auto quoted =
        loaded<NginxConfigurationRootNode>(R"(<root value=" &quot;/srv/my files&quot; "/>)");
    EXPECT_EQ("/srv/my files", quoted.path);
    EXPECT_EQ(R"("/srv/my files")", quoted.compose_value());
    EXPECT_EQ(R"("/srv")",
              loaded<NginxConfigurationAliasNode>(R"(<alias value="/srv"/>)").compose_value());
    EXPECT_EQ("/b", loaded<NginxConfigurationAliasNode>(R"(<alias value="/a" path=" /b"/>)").path);
    // A path that begins with a quote is text, not nginx syntax.
    NginxConfigurationAliasNode alias;
    // Set directly, the path does not pass through the parser, which would take the leading quote
    // as syntax. Composing must escape both quotes, or " root /etc" would become a directive of
    // its own.
    alias.path = "\"/x\"; root /etc";
    EXPECT_EQ(R"("\"/x\"; root /etc")", alias.compose_value());
}

TEST(nginx_nodes, tokenize)
{
    // Quotes group blanks into one token and are removed, and a backslash escape inside them is
    // resolved. A quote that is never closed is ordinary text: the rest, blanks included, becomes
    // one token with the quote still in front.
    struct
    {
        std::string text;
        std::vector<std::string> tokens;
    } cases[] = {
        {"'a b' c", {"a b", "c"}},
        {"\"never closed", {"\"never closed"}},
        {"a  b", {"a", "b"}},
        {R"("a\" b" "c\\d")", {"a\" b", "c\\d"}},
        {"", {}},
        {"  ", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // The vector starts with an entry to show that it is cleared first, even when the text
        // holds no token at all.
        std::vector<std::string> tokens{"stale"};
        // The result tells whether there was a token: both "" and a text of blanks give false and
        // an empty vector.
        EXPECT_EQ(!c.tokens.empty(), tokenize_nginx_value(c.text, tokens));
        EXPECT_EQ(c.tokens, tokens);
    }
}

TEST(nginx_nodes, quoting)
{
    // A row without a value is a token that must be refused: empty, holding a control character,
    // or not valid UTF-8. Text outside ASCII is accepted when it is valid, but gets quotes. The
    // row with the null byte gives its length, since a string made from the bare literal would end
    // at that byte.
    struct
    {
        std::string token;
        std::optional<std::string> appended;
    } cases[] = {
        {"logs/nginx.log", std::string("logs/nginx.log")},
        {"a b", std::string(R"("a b")")},
        {"\"x", std::string(R"("\"x")")},
        {"'x", std::string(R"("'x")")},
        {"a;b{c}", std::string(R"("a;b{c}")")},
        {"$x", std::string(R"("$x")")},
        {"a\\b", std::string(R"("a\\b")")},
        {"#c", std::string(R"("#c")")},
        {"Müsik", std::string("\"Müsik\"")},
        {"", std::nullopt},
        {"a\nb", std::nullopt},
        {"a\tb", std::nullopt},
        {std::string("a\0b", 3), std::nullopt},
        {"\x7f", std::nullopt},
        {"\xff\xfe", std::nullopt},
        {"\xc0\xaf", std::nullopt},     // overlong "/"
        {"\xed\xa0\x80", std::nullopt}, // a surrogate
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.token);
        // Starting from "x" shows two things at once: an accepted token is set off by one blank,
        // as in "x logs/nginx.log", and a refused one leaves the output exactly as it was, without
        // a stray blank.
        std::string out = "x";
        EXPECT_EQ(c.appended.has_value(), append_quoted_token(out, c.token));
        EXPECT_EQ(c.appended ? "x " + *c.appended : "x", out);
    }
    // With nothing before it, the first token gets no blank in front.
    std::string first;
    EXPECT_TRUE(append_quoted_token(first, "a"));
    EXPECT_EQ("a", first);
}

TEST(nginx_nodes, children)
{
    // The capture has to exist before the document is loaded and edited, because the line checked
    // below is logged during those calls.
    log_capture log;
    xml_document document(R"(<server><b value="1"/><a value="1"/><c/></server>)");
    NginxConfigurationNode server;
    // Loading needs an element and saving needs a loaded node; both refuse with false, and the
    // same node can still be loaded afterwards.
    EXPECT_FALSE(server.load_config_node(nullptr));
    EXPECT_FALSE(server.save_config_node());
    ASSERT_TRUE(server.load_config_node(document.root()));
    ASSERT_EQ(3u, server.children.size());

    // After the last element of its name, before an insertion point, else last.
    auto add = [&](const std::string &name, xmlNode *before) {
        auto node = std::make_shared<NginxConfigurationGeneralNode>(name);
        node->value = "2";
        EXPECT_TRUE(server.add_child_element(before, document.get(), node));
    };
    // The existing children are b, a and c. The new "a" goes behind its namesake, "d" has neither
    // namesake nor insertion point and goes last, and "e" lands before "b", which gives e b a a c
    // d.
    add("a", nullptr);
    add("d", nullptr);
    add("e", document.find("b"));
    std::string order;
    // The order is read from the XML document, not from server.children, which is looked up by
    // name and does not show how different names follow each other.
    for (xmlNode *child : element_children(document.root()))
        order += std::string(reinterpret_cast<const char *>(child->name)) + " ";
    EXPECT_EQ("e b a a c d ", order);

    // A second single-instance child stays in the document but not in the tree.
    EXPECT_EQ(1u, server.children["a"].size());
    EXPECT_NE(std::string::npos, log.text().find("2 Failed to load duplicated config node: \"a\""));

    // This node was never loaded and so has no element to put a child under; the child itself is a
    // usable one.
    NginxConfigurationNode detached;
    EXPECT_FALSE(detached.add_child_element(nullptr, document.get(),
                                            std::make_shared<NginxConfigurationGeneralNode>("x")));
}

// ---- rendering ----

TEST(nginx_render, directives)
{
    // The sample mixes the shapes to be rendered: a plain directive, nested blocks without a
    // value, a block with one, and an element with neither value nor children.
    xml_document document(
        R"(<nginx.conf version="1.0"><error_log value="logs/e.log warn"/>)"
        R"(<http><server id="zeldav"><listen value="[::1]:8000"/></server></http>)"
        R"(<events value="x"><use/></events></nginx.conf>)");
    std::string text;
    // The root element stands for the file as a whole and has no directive of its own, so only its
    // children are rendered, each at depth 0.
    for (xmlNode *child : element_children(document.root()))
        text += render_nginx_directive(0, child);
    // Depth sets the number of tabs, and a block is followed by an empty line while a plain
    // directive is not. Only the value attribute reaches the text: the id of the server does not
    // appear. An element without children ends in a semicolon, as "use;" does.
    EXPECT_EQ("error_log logs/e.log warn;\r\n"
              "http {\r\n"
              "\tserver {\r\n"
              "\t\tlisten [::1]:8000;\r\n"
              "\t}\r\n"
              "\r\n"
              "}\r\n"
              "\r\n"
              "events x {\r\n"
              "\tuse;\r\n"
              "}\r\n"
              "\r\n",
              text);
    // A null node and a node that is not an element, such as text, give an empty string, so a
    // caller may append the result without checking the node first.
    EXPECT_EQ("", render_nginx_directive(0, nullptr));
    xml_document text_only("<a>text</a>");
    EXPECT_EQ("", render_nginx_directive(0, text_only.root()->children));
}

// ---- the generator ----

class nginx_generator : public ::testing::Test
{
protected:
    // Paths are built by plain concatenation throughout these tests, which relies on this folder
    // name ending in a slash.
    void SetUp() override { folder = fresh_folder("generator"); }

    // A template file with that text; its path.
    std::string template_file(const std::string &text)
    {
        // The name is fixed, so a second call in the same test overwrites the template written
        // before it.
        const std::string path = folder + "template.xml";
        write(path, text);
        return path;
    }
    std::string rendered(NginxConfigurationGenerator &generator)
    {
        const std::string path = folder + "nginx.conf";
        // EXPECT_TRUE and not ASSERT_TRUE, since a fatal assertion can only be used in a function
        // that returns void.
        EXPECT_TRUE(generator.generate(path));
        return read(path);
    }

    std::string folder;
    // A fixture object is made for each test, so the captured text covers one whole test unless
    // the test clears it. The counts further down rely on that.
    log_capture log;
};

TEST_F(nginx_generator, loading)
{
    // The rows are a wrong root element, a wrong version, no version and text that is not XML. The
    // last line stops at the opening quote because what follows varies with the path.
    struct
    {
        std::string text;
        std::string line;
    } cases[] = {
        {"<nginx version=\"1.0\"/>",
         "1 Failed to read nginx config xml file. Invalid root element: nginx"},
        {"<nginx.conf version=\"2.0\"/>",
         "1 Failed to read nginx config xml file. Unsupported version: 2.0"},
        {"<nginx.conf/>", "1 Failed to read nginx config xml file. Unsupported version: <null>"},
        {"<nginx.conf", "1 Failed to parse nginx config xml file: \""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // Without this, a line left by an earlier row could satisfy the search of a later one.
        log.clear();
        NginxConfigurationGenerator generator;
        // A failed load leaves the generator without a template. Edits then count as done, while
        // saving and generating, which would have to produce a file, fail.
        EXPECT_FALSE(generator.load_template(template_file(c.text)));
        EXPECT_NE(std::string::npos, log.text().find(c.line)) << log.text();
        // Edits change nothing and succeed; nothing is written.
        EXPECT_TRUE(generator.change_error_log("e.log", 4));
        EXPECT_TRUE(generator.change_listen("::1", 8000));
        EXPECT_TRUE(generator.change_locations({}, folder + "folder_config.xml"));
        EXPECT_TRUE(generator.change_access({"::1"}));
        EXPECT_FALSE(generator.save_template(folder + "saved.xml"));
        EXPECT_FALSE(generator.generate(folder + "out.conf"));
        EXPECT_FALSE(boost::filesystem::exists(folder + "out.conf"));
        EXPECT_FALSE(boost::filesystem::exists(folder + "folder_config.xml"));
    }
    NginxConfigurationGenerator none;
    // An empty address together with port 0 asks for no change at all and is refused even without
    // a template, where the same call with a real address and port succeeds above.
    EXPECT_FALSE(none.change_listen("", 0));
    EXPECT_NE(std::string::npos, log.text().find("1 Invalid ivp6Address and port"));
}

TEST_F(nginx_generator, error_log)
{
    NginxConfigurationGenerator generator;
    ASSERT_TRUE(generator.load_template(template_file(
        R"(<nginx.conf version="1.0"><events/><http><server id="zeldav"/></http></nginx.conf>)")));
    // The template has no error_log, so one is added behind the last directive. The empty file
    // name and level 0 leave the defaults of the node, "stderr error".
    ASSERT_TRUE(generator.change_error_log("", 0));
    EXPECT_EQ("events;\r\nhttp {\r\n\tserver;\r\n}\r\n\r\nerror_log stderr error;\r\n",
              rendered(generator));
    // An existing one keeps its place and, with level 0, its level.
    ASSERT_TRUE(generator.load_template(template_file(
        R"(<nginx.conf version="1.0"><error_log value="old.log crit"/><events/></nginx.conf>)")));
    ASSERT_TRUE(generator.change_error_log("/var/log/Vantor 10 Devedaz/nginx.log", 0));
    EXPECT_EQ("error_log \"/var/log/Vantor 10 Devedaz/nginx.log\" crit;\r\nevents;\r\n",
              rendered(generator));
    ASSERT_TRUE(generator.change_error_log("new.log", 2));
    EXPECT_EQ("error_log new.log info;\r\nevents;\r\n", rendered(generator));
    // A name that cannot be quoted fails the edit, and the text generated next shows that the
    // earlier setting is still in place.
    EXPECT_FALSE(generator.change_error_log("bad\nname.log", 2));
    EXPECT_EQ("error_log new.log info;\r\nevents;\r\n", rendered(generator));
}

TEST_F(nginx_generator, listen)
{
    NginxConfigurationGenerator generator;
    ASSERT_TRUE(generator.load_template(template_file(
        R"(<nginx.conf version="1.0"><http><server id="other"><listen value="1"/></server>)"
        R"(<server id="zeldav"><listen value="[::1]:80"/><server_name value="zeldav"/>)"
        R"(<listen value="[::2]:81 ipv6only=on"/></server></http></nginx.conf>)")));
    // Only the last listen of the WebDAV server changes; an empty address keeps its own.
    ASSERT_TRUE(generator.change_listen("", 9000));
    // Both expected texts share this beginning, which holds the other server and the first listen
    // of the edited one. Only the last listen may differ between them.
    const std::string kept = "http {\r\n\tserver {\r\n\t\tlisten 1;\r\n\t}\r\n\r\n\tserver {\r\n"
                             "\t\tlisten [::1]:80;\r\n\t\tserver_name zeldav;\r\n";
    EXPECT_EQ(kept + "\t\tlisten [::2]:9000 ipv6only=on;\r\n\t}\r\n\r\n}\r\n\r\n",
              rendered(generator));
    // Port 0 keeps the 9000 set just before, and the bare IPv6 address gets the brackets it needs
    // in front of a port. The "ipv6only=on" behind it survives both edits.
    ASSERT_TRUE(generator.change_listen("fd00::1", 0));
    EXPECT_EQ(kept + "\t\tlisten [fd00::1]:9000 ipv6only=on;\r\n\t}\r\n\r\n}\r\n\r\n",
              rendered(generator));

    // The server's "discovery" follows its port. nginx does not get it: it
    // names what the remote-access service announces.
    ASSERT_TRUE(generator.load_template(template_file(
        R"(<nginx.conf version="1.0"><http><server id="zeldav"><listen value="[::1]:80"/>)"
        R"(<discovery value="webdav 80"/><server_name value="z"/></server></http></nginx.conf>)")));
    EXPECT_EQ(std::make_pair(std::string("webdav"), std::uint16_t(80)), generator.discovery());
    ASSERT_TRUE(generator.change_listen("fd00::1", 9000));
    EXPECT_EQ(std::make_pair(std::string("webdav"), std::uint16_t(9000)), generator.discovery());
    ASSERT_TRUE(generator.save_template(folder + "edited.xml"));
    {
        // The saved template still holds the element with the new port, and it renders like any
        // other when asked for by itself. Leaving it out of the nginx text is therefore the work
        // of generate().
        xml_document edited(read(folder + "edited.xml"));
        EXPECT_EQ("discovery webdav 9000;\r\n",
                  render_nginx_directive(0, edited.find("discovery")));
    }
    EXPECT_EQ("http {\r\n\tserver {\r\n\t\tlisten [fd00::1]:9000;\r\n\t\tserver_name z;\r\n"
              "\t}\r\n\r\n}\r\n\r\n",
              rendered(generator));
    // A discovery is exactly a name and a port from 1 to 65535. The rows lack the port, go below
    // or above the range (0, 70000), add a third word, or give a negative number; none of them
    // yields a result.
    for (const char *value : {"webdav", "webdav 0", "webdav 70000", "webdav 80 x", "webdav -1"}) {
        ASSERT_TRUE(generator.load_template(template_file(
            std::string(
                R"(<nginx.conf version="1.0"><http><server id="zeldav"><discovery value=")") +
            value + R"("/></server></http></nginx.conf>)")));
        EXPECT_FALSE(generator.discovery()) << value;
    }

    // Without a listen, a new one comes first; without the server, a failure.
    ASSERT_TRUE(generator.load_template(template_file(
        R"(<nginx.conf version="1.0"><http><server id="zeldav"><server_name value="z"/>)"
        R"(</server></http></nginx.conf>)")));
    ASSERT_TRUE(generator.change_listen("fd00::1", 8000));
    EXPECT_EQ("http {\r\n\tserver {\r\n\t\tlisten [fd00::1]:8000;\r\n\t\tserver_name z;\r\n\t}\r\n"
              "\r\n}\r\n\r\n",
              rendered(generator));
    // The server is found by its id, not by being the only one: without id="zeldav" the three
    // edits below fail.
    ASSERT_TRUE(generator.load_template(
        template_file(R"(<nginx.conf version="1.0"><http><server/></http></nginx.conf>)")));
    EXPECT_FALSE(generator.change_listen("fd00::1", 8000));
    EXPECT_FALSE(generator.change_locations({}, ""));
    EXPECT_FALSE(generator.change_access({}));
    // One line from each of the three failed edits.
    EXPECT_EQ(3,
              static_cast<int>(count_of(log.text(), "1 Failed to locate zeldav server from xml")));
}

TEST_F(nginx_generator, locations)
{
    NginxConfigurationGenerator generator;
    // Without "server_name" the locations come last, in order.
    ASSERT_TRUE(generator.load_template(template_file(
        R"(<nginx.conf version="1.0"><http><dav_ext_lock_zone value="zone=locks:1m"/>)"
        R"(<server id="zeldav"><listen value="8000"/></server></http></nginx.conf>)")));
    // The braces hold the category, the path, whether writing is allowed and whether the folder is
    // hidden; the second argument is the name it has in the address. Both folders are servable, so
    // the result can be dereferenced.
    const nginx_share read_only = *make_nginx_share({"Music", "/srv/Songs", false, false}, "Songs");
    // The blank and the quotes in the category exercise three kinds of escaping: XML entities in
    // the folder list, backslashes in the location, and the COPY and MOVE pattern, where a byte
    // matches as it is or percent-encoded, so the blank is \x20 or %20.
    const nginx_share read_write =
        *make_nginx_share({"Work \"A\"", "/srv/Docs", true, true}, "Docs");
    const std::string folder_list = folder + "folder_config.xml";
    // Besides editing the template, this writes the folder list to the given path; the template
    // holds only a reference to it.
    ASSERT_TRUE(generator.change_locations({read_only, read_write}, folder_list));

    // The template holds the module's directives: "/" serves the folder list
    // the file names.
    ASSERT_TRUE(generator.save_template(folder + "edited.xml"));
    {
        xml_document edited(read(folder + "edited.xml"));
        EXPECT_EQ("\tserver {\r\n"
                  "\t\tlisten 8000;\r\n"
                  "\t\tlocation  / {\r\n"
                  "\t\t\tfolder_config;\r\n"
                  "\t\t}\r\n"
                  "\r\n"
                  "\t\tfolder_config_file \"" +
                      folder_list +
                      "\";\r\n"
                      "\t}\r\n"
                      "\r\n",
                  render_nginx_directive(1, edited.find("server")));
    }
    // In the list "name" is the path on disk and "share" the name in the address. The entries keep
    // the order in which the folders were passed.
    EXPECT_EQ("<?xml version=\"1.0\"?>\n<root version=\"1.0\">\n"
              "  <folder name=\"/srv/Songs\" category=\"Music\" share=\"Songs\" "
              "readWriteAccess=\"false\" hidden=\"false\"/>\n"
              "  <folder name=\"/srv/Docs\" category=\"Work &quot;A&quot;\" share=\"Docs\" "
              "readWriteAccess=\"true\" hidden=\"true\"/>\n</root>\n",
              read(folder_list));

    // nginx gets the folder list laid out: its listing, then each folder.
    // What must exist is refused when only a link reaches it.
    const std::string unreachable_checks =
        "\t\t\tif ( !-e $request_filename ) {\r\n"
        "\t\t\t\tset $zeldav_unreachable $request_method;\r\n"
        "\t\t\t}\r\n"
        "\r\n"
        "\t\t\tif ( $zeldav_unreachable ~ \"^(?:PROPFIND|COPY|MOVE|DELETE)$\" ) {\r\n"
        "\t\t\t\treturn 404;\r\n"
        "\t\t\t}\r\n"
        "\r\n";
    // An nginx "if" takes one condition, so two are joined through a variable. For a missing file
    // $zeldav_unreachable becomes the method: PROPFIND then gets 404, while PUT does not match and
    // may create the file. COPY and MOVE must also name a destination below the same location:
    // "MOVE /Work/x" fails the pattern and gets 403. The read-only folder gets neither that check
    // nor dav_methods, and limit_except denies the writing methods.
    EXPECT_EQ(
        "http {\r\n"
        "\tdav_ext_lock_zone zone=locks:1m;\r\n"
        "\tserver {\r\n"
        "\t\tlisten 8000;\r\n"
        "\t\tlocation  / {\r\n"
        "\t\t\troot \"listing\";\r\n"
        "\t\t\tdav_ext_methods PROPFIND OPTIONS;\r\n"
        "\t\t\tlimit_except GET HEAD OPTIONS PROPFIND {\r\n"
        "\t\t\t\tdeny all;\r\n"
        "\t\t\t}\r\n"
        "\r\n"
        "\t\t}\r\n"
        "\r\n"
        "\t\tlocation  /Music/Songs/ {\r\n"
        "\t\t\talias \"" +
            read_only.link +
            "/\";\r\n"
            "\t\t\tdisable_symlinks on from=$document_root;\r\n"
            "\t\t\tset $zeldav_unreachable \"\";\r\n"
            "" +
            unreachable_checks +
            "\t\t\tdav_ext_methods PROPFIND OPTIONS;\r\n"
            "\t\t\tlimit_except GET HEAD OPTIONS PROPFIND {\r\n"
            "\t\t\t\tdeny all;\r\n"
            "\t\t\t}\r\n"
            "\r\n"
            "\t\t}\r\n"
            "\r\n"
            "\t\tlocation  \"/Work \\\"A\\\"/Docs/\" {\r\n"
            "\t\t\talias \"" +
            read_write.link +
            "/\";\r\n"
            "\t\t\tdisable_symlinks on from=$document_root;\r\n"
            "\t\t\tset $zeldav_unreachable \"\";\r\n"
            "\t\t\tset $zeldav_copy_move \"$request_method $http_destination\";\r\n"
            "" +
            unreachable_checks +
            // Each byte of the location as it is or percent-encoded.
            "\t\t\tif ( $zeldav_copy_move ~ \"^(?:COPY|MOVE) "
            "(?!(?:[A-Za-z][A-Za-z0-9+.-]*://[^/]*)?(?:\\\\x2F|%2[Ff])(?:W|%57)(?:o|%6[Ff])"
            "(?:r|%72)(?:k|%6[Bb])(?:\\\\x20|%20)(?:\\\\x22|%22)(?:A|%41)(?:\\\\x22|%22)"
            "(?:\\\\x2F|%2[Ff])(?:D|%44)(?:o|%6[Ff])(?:c|%63)(?:s|%73)(?:\\\\x2F|%2[Ff]))\" ) {\r\n"
            "\t\t\t\treturn 403;\r\n"
            "\t\t\t}\r\n"
            "\r\n"
            "\t\t\tdav_ext_methods PROPFIND OPTIONS LOCK UNLOCK;\r\n"
            "\t\t\tdav_ext_lock zone=locks;\r\n"
            "\t\t\tdav_methods PUT DELETE MKCOL COPY MOVE;\r\n"
            "\t\t}\r\n"
            "\r\n"
            "\t}\r\n"
            "\r\n"
            "}\r\n"
            "\r\n",
        rendered(generator));

    // What nginx serves is what the folder list names when the text is made:
    // a folder taken out of it (and one that cannot be served) is not served.
    write(folder_list, "<root version=\"1.0\"><folder name=\"/srv/Docs\" category=\"Work\" "
                       "share=\"Docs\" readWriteAccess=\"true\"/><folder name=\"/srv/x\" "
                       "category=\"a/b\" share=\"x\"/><other/></root>");
    // The list is read again on each generate(), so rewriting the file is enough; the template has
    // not been edited in between.
    std::string text = rendered(generator);
    EXPECT_EQ(std::string::npos, text.find("/Music/Songs/"));
    // The category is now plain "Work", so the location needs no quotes. The link is the same as
    // before, because it depends on the path alone.
    EXPECT_NE(std::string::npos, text.find("\t\tlocation  /Work/Docs/ {\r\n\t\t\talias \"" +
                                           read_write.link + "/\";\r\n"))
        << text;
    // The slash in "a/b" would add a level to the address, so that folder is left out and the
    // others are still served.
    EXPECT_EQ(std::string::npos, text.find("a/b"));
    // One line, for that folder; the "other" element is passed over without such a line.
    EXPECT_EQ(1u, count_of(log.text(),
                           "1 Skipped a folder of folder_config xml file that cannot be served"));
    // No folder list, or none of its kind: nothing is generated.
    for (const char *broken : {"", "<folders version=\"1.0\"/>", "<root version=\"2.0\"/>"}) {
        write(folder_list, broken);
        // The old text shows that the folder list is checked before the output is touched: a
        // broken list keeps the previous configuration.
        write(folder + "nginx.conf", "old");
        EXPECT_FALSE(generator.generate(folder + "nginx.conf")) << broken;
        EXPECT_EQ("old", read(folder + "nginx.conf"));
    }
    EXPECT_EQ(3u,
              count_of(log.text(), "1 Failed to read folder_config xml file: \"" + folder_list));

    // With "server_name" they follow it; without a lock zone no locks.
    ASSERT_TRUE(generator.load_template(template_file(
        R"(<nginx.conf version="1.0"><http><server id="zeldav"><server_name value="z"/>)"
        R"(<deny value="all"/></server></http></nginx.conf>)")));
    // This template has no dav_ext_lock_zone, and a lock directive would have no zone to name. So
    // LOCK and UNLOCK are missing from the methods expected below, and dav_ext_lock is missing as
    // well.
    ASSERT_TRUE(generator.change_locations({read_write}, folder_list));
    text = rendered(generator);
    // Position 0 means that the text begins like this: the locations come directly behind
    // server_name.
    EXPECT_EQ(0u, text.find("http {\r\n\tserver {\r\n\t\tserver_name z;\r\n\t\tlocation  / {\r\n"));
    // What followed server_name in the template, here the deny, ends up behind the last location.
    EXPECT_NE(std::string::npos, text.find("\t\t}\r\n\r\n\t\tdeny all;\r\n\t}\r\n"));
    EXPECT_NE(std::string::npos, text.find("return 403;\r\n\t\t\t}\r\n\r\n\t\t\tdav_ext_methods "
                                           "PROPFIND OPTIONS;\r\n\t\t\tdav_methods"));
}

TEST_F(nginx_generator, access)
{
    NginxConfigurationGenerator generator;
    ASSERT_TRUE(generator.load_template(template_file(
        R"(<nginx.conf version="1.0"><http><server id="zeldav"><server_name value="z"/>)"
        R"(<allow value="::9"/><location value="/"/><deny value="all"/></server></http></nginx.conf>)")));
    // Bad entries are dropped one by one and the call still succeeds with the rest. The second
    // entry begins with a real address but must be refused as a whole, or its "; deny none" would
    // end up in the configuration.
    ASSERT_TRUE(
        generator.change_access({"fd00::2", "fd00::2 ; deny none", "127.0.0.1", "nonsense"}));
    EXPECT_EQ(2u, count_of(log.text(), "1 Refused an access address that is not one"));
    // The old "allow ::9" is gone and the new rules stand before the location, with "deny all"
    // last. nginx applies the first rule that matches, so a deny placed earlier would shut out the
    // allowed addresses too.
    const std::string expected = "http {\r\n\tserver {\r\n\t\tserver_name z;\r\n"
                                 "\t\tallow fd00::2;\r\n\t\tallow 127.0.0.1;\r\n\t\tdeny all;\r\n"
                                 "\t\tlocation /;\r\n\t}\r\n\r\n}\r\n\r\n";
    EXPECT_EQ(expected, rendered(generator));
    // Applied again, the rules are replaced, not added to.
    ASSERT_TRUE(generator.change_access({"fd00::2", "127.0.0.1"}));
    EXPECT_EQ(expected, rendered(generator));
    // An empty list closes the server: only "deny all" is left, and not a server without rules.
    ASSERT_TRUE(generator.change_access({}));
    EXPECT_EQ("http {\r\n\tserver {\r\n\t\tserver_name z;\r\n\t\tdeny all;\r\n"
              "\t\tlocation /;\r\n\t}\r\n\r\n}\r\n\r\n",
              rendered(generator));
}

TEST_F(nginx_generator, saving_and_generating)
{
    NginxConfigurationGenerator generator;
    // The template itself is valid, but a comment is no directive, so there is nothing to write.
    // generate() then fails and keeps the old output; it does not leave an empty configuration.
    ASSERT_TRUE(generator.load_template(
        template_file(R"(<nginx.conf version="1.0"><!-- nothing --></nginx.conf>)")));
    write(folder + "out.conf", "old");
    EXPECT_FALSE(generator.generate(folder + "out.conf"));
    EXPECT_EQ("old", read(folder + "out.conf"));
    EXPECT_NE(std::string::npos,
              log.text().find("1 Failed to generate nginx config file. No config nodes could be "
                              "loaded from template"));

    // A read-only output is replaced; an output that cannot be opened is reported.
    ASSERT_TRUE(generator.load_template(
        template_file(R"(<nginx.conf version="1.0"><daemon value="off"/></nginx.conf>)")));
    ::chmod((folder + "out.conf").c_str(), 0444);
    EXPECT_TRUE(generator.generate(folder + "out.conf"));
    EXPECT_EQ("daemon off;\r\n", read(folder + "out.conf"));
    // A missing folder is not created for the output.
    EXPECT_FALSE(generator.generate(folder + "missing/out.conf"));
    EXPECT_NE(std::string::npos,
              log.text().find("1 Failed to open nginx config file for writing: " + folder));

    ASSERT_TRUE(generator.save_template(folder + "saved.xml"));
    // Both private, whatever the umask.
    for (const char *file : {"out.conf", "saved.xml"}) {
        struct stat st;
        ASSERT_EQ(0, ::stat((folder + file).c_str(), &st));
        // The mask cuts the file type out of st_mode and leaves the permission bits. out.conf was
        // 0444 before generating, so 0600 also shows that its old permissions were not carried
        // over.
        EXPECT_EQ(0600u, st.st_mode & 07777) << file;
    }
    NginxConfigurationGenerator again;
    // A second generator reads the saved template and gives the same text, so saving loses nothing
    // that generating needs.
    ASSERT_TRUE(again.load_template(folder + "saved.xml"));
    EXPECT_TRUE(again.generate(folder + "again.conf"));
    EXPECT_EQ("daemon off;\r\n", read(folder + "again.conf"));
    generator.release();
    // After release() the generator is back to having no template, and generating fails as it does
    // after a failed load.
    EXPECT_FALSE(generator.generate(folder + "out.conf"));
}

TEST_F(nginx_generator, preparing_the_template)
{
    // Stands in for the folder of the program, which holds the default template. It starts empty
    // so that the missing default can be tried first.
    const std::string application = fresh_folder("application");
    const std::string target = folder + "nginx_conf.xml";

    // Missing default, missing folder.
    EXPECT_EQ("", prepare_nginx_template(folder, true, application));
    EXPECT_NE(std::string::npos,
              log.text().find("1 Default template file missing: " + application));
    EXPECT_EQ("", prepare_nginx_template(folder + "none", true, application));
    EXPECT_NE(std::string::npos,
              log.text().find("1 Failed to create default template file as directory doesn't "
                              "exist: " +
                              folder + "none"));

    write(application + "nginx_conf.xml", "default");
    // With false the default is copied only because there is no template yet.
    EXPECT_EQ(target, prepare_nginx_template(folder, false, application));
    EXPECT_EQ("default", read(target));
    write(target, "edited");
    ::chmod(target.c_str(), 0444);
    // Now that one exists, false keeps the edited text.
    EXPECT_EQ(target, prepare_nginx_template(folder, false, application));
    EXPECT_EQ("edited", read(target));
    // True puts the default back over it, although the file was made read-only above.
    EXPECT_EQ(target, prepare_nginx_template(folder, true, application));
    EXPECT_EQ("default", read(target));

    // A folder in the template's place is replaced.
    boost::filesystem::remove(target);
    // The inner folder makes it a non-empty one, which a plain remove would not delete.
    boost::filesystem::create_directories(target + "/inner");
    EXPECT_EQ(target, prepare_nginx_template(folder, false, application));
    EXPECT_EQ("default", read(target));

    // The default template ships beside the program.
    EXPECT_EQ(target, prepare_nginx_template(folder, true));
    // Loading the shipped template checks that its root element and version are ones the generator
    // accepts.
    NginxConfigurationGenerator generator;
    EXPECT_TRUE(generator.load_template(target));
    // The application folder is the one the program's module lies in.
    EXPECT_EQ(du::get_module_folder(), get_application_folder());
}

TEST(nginx_files, clear_read_only_attribute)
{
    const std::string folder = fresh_folder("read_only");
    const std::string file = folder + "f";
    write(file, "x");
    ::chmod(file.c_str(), 0444);
    clear_read_only_attribute(file);
    struct stat st;
    ASSERT_EQ(0, ::stat(file.c_str(), &st));
    // From 0444 to 0644: write permission is added for the owner alone.
    EXPECT_EQ(0644u, st.st_mode & 07777);
    ::chmod(file.c_str(), 0600);
    // The owner can already write, so 0600 stays as it is and is not widened to 0644.
    clear_read_only_attribute(file);
    ASSERT_EQ(0, ::stat(file.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    clear_read_only_attribute(folder + "missing"); // nothing happens
}

// ---- shares ----

TEST(nginx_shares, naming)
{
    log_capture log;
    // The first six folders can be served. After them come four with a bad category (line break,
    // slash, empty, "..") and four whose path gives no usable name (invalid UTF-8, line break, "/"
    // and empty).
    const std::vector<served_folder> folders = {
        {"Music", "/srv/Songs", true, false},
        {"Music", "/other/Songs/", false, true},
        {"Music", "/srv/./Live/.", false, false},
        {"Photos", "/srv/Songs", false, false},
        {"a\"b;{c}$d\\e #f", "/srv/'x", false, false},
        {"Müsik", "/srv/\"quoted", false, false},
        {"a\nb", "/srv/x", false, false},
        {"a/b", "/srv/x", false, false},
        {"", "/srv/x", false, false},
        {"..", "/srv/x", false, false},
        {"Music", "/srv/bad\xff", false, false},
        {"Music", "/srv/new\nline", false, false},
        {"Music", "/", false, false},
        {"Music", "", false, false},
    };
    const auto shares = plan_nginx_shares(folders);
    std::vector<std::string> uris;
    for (const auto &share : shares)
        uris.push_back(share.uri);
    // The name is the last part of the path, with "." parts and a closing slash ignored, so
    // "/srv/./Live/." gives "Live". A second "Songs" in the same category becomes "Songs (2)", but
    // the one under "Photos" stays plain, since names need to differ only within a category. The
    // uris are unescaped here; quoting comes later, when the location is composed.
    EXPECT_EQ(
        (std::vector<std::string>{"/Music/Songs/", "/Music/Songs (2)/", "/Music/Live/",
                                  "/Photos/Songs/", "/a\"b;{c}$d\\e #f/'x/", "/Müsik/\"quoted/"}),
        uris);
    EXPECT_EQ(4u, count_of(log.text(), "Refused to serve shared folder: unusable category name"));
    EXPECT_EQ(4u, count_of(log.text(), "Refused to serve shared folder: unusable folder name"));
    // The line break is shown as \x0a, so a category name cannot break the log line in two.
    EXPECT_NE(std::string::npos, log.text().find("unusable category name \"a\\x0ab\""));

    // A link name follows from the folder's path alone.
    ASSERT_EQ(6u, shares.size());
    // Entries 0 and 3 are the same path under two categories and share a link; entry 1 has the
    // same folder name but another path and gets its own.
    EXPECT_EQ(shares[0].link, shares[3].link);
    EXPECT_NE(shares[0].link, shares[1].link);
    EXPECT_EQ(0u, shares[0].link.find("shares/"));
    // "shares/" takes 7 of the 23 characters, which leaves 16 for the name of the link.
    EXPECT_EQ(23u, shares[0].link.size());
    // Planned alone, the folder gets the same link as in the full list, so adding or removing
    // other folders does not rename it.
    EXPECT_EQ(shares[0].link, plan_nginx_shares({folders[0]})[0].link);
    EXPECT_TRUE(shares[0].read_write_access);
    EXPECT_TRUE(shares[1].hidden);
    EXPECT_EQ("Songs (2)", shares[1].name);
    // The path is kept as given, closing slash included; only the name is derived from it.
    EXPECT_EQ("/other/Songs/", shares[1].path);
}

TEST(nginx_shares, links_and_listing)
{
    const std::string folder = fresh_folder("shares");
    const std::string nginx = folder + "nginx";
    for (const char *name : {"Songs", "Camera", "Secret"})
        boost::filesystem::create_directories(folder + name);
    // Three real folders, the last of them hidden, so that links and listing can be told apart.
    auto shares = plan_nginx_shares({{"Music", folder + "Songs", false, false},
                                     {"Photos", folder + "Camera", false, false},
                                     {"Photos", folder + "Secret", false, true}});
    ASSERT_TRUE(write_nginx_shares(nginx, shares));
    // All three have a link, the hidden one too: it can be reached by its address even though the
    // listing leaves it out.
    for (const auto &share : shares)
        EXPECT_EQ(share.path, boost::filesystem::read_symlink(nginx + "/" + share.link).string());
    auto listing = [&] {
        std::set<std::string> paths;
        for (boost::filesystem::recursive_directory_iterator it(nginx + "/listing"), end; it != end;
             ++it)
            paths.insert(it->path().string().substr(nginx.size() + 9));
        return paths;
    };
    // Collected in a set, because a directory iterator gives no fixed order.
    EXPECT_EQ((std::set<std::string>{"Music", "Music/Songs", "Photos", "Photos/Camera"}),
              listing());

    // Folders no longer shared lose their links; the others keep theirs.
    const auto kept = shares[1];
    // The second call gets the complete new list and not a change to the old one: what is missing
    // from it is removed.
    ASSERT_TRUE(write_nginx_shares(nginx, {kept}));
    std::set<std::string> links;
    for (boost::filesystem::directory_iterator it(nginx + "/shares"), end; it != end; ++it)
        links.insert("shares/" + it->path().filename().string());
    EXPECT_EQ(std::set<std::string>{kept.link}, links);
    // The category "Music" disappears with its last folder, so no empty category stays in the
    // listing.
    EXPECT_EQ((std::set<std::string>{"Photos", "Photos/Camera"}), listing());
}

TEST(nginx_shares, links_leading_out)
{
    namespace fs = boost::filesystem;
    const std::string folder = fresh_folder("leading_out");
    fs::create_directories(folder + "share/inner/deep");
    fs::create_directories(folder + "share2");
    fs::create_directories(folder + "elsewhere");
    du::write_file(folder + "share/inner/file.txt", "x");
    du::write_file(folder + "elsewhere/file.txt", "x");
    // A link name, its target; whether it leads out of "share".
    struct
    {
        const char *link;
        const char *target;
        bool out;
    } cases[] = {
        {"inner/here.txt", "file.txt", false},
        {"up", "..", true},
        {"self", ".", false},
        {"inner/deep/back", "../../inner", false},
        {"absolute_in", "share/inner", false},
        {"sibling", "../share2", true},
        {"absolute_out", "elsewhere/file.txt", true},
        {"dangling_in", "nothing/there", false},
        {"dangling_out", "../nowhere/there", true},
        {"inner/deep/out_link", "../../../elsewhere", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.link);
        const std::string link = folder + "share/" + c.link;
        // Targets that begin with "share" or "elsewhere" are made absolute. The others stay
        // relative and count from the folder of the link: "../../inner" in share/inner/deep leads
        // to share/inner, which is inside.
        const std::string target = std::string(c.target).compare(0, 5, "share") == 0 ||
                                           std::string(c.target).compare(0, 9, "elsewhere") == 0
                                       ? folder + c.target
                                       : c.target;
        fs::create_symlink(target, link);
        // The result is the path of the link that leads out, or empty when there is none. "share2"
        // begins with the text "share" yet lies outside, so comparing path prefixes as plain text
        // would not do. A dangling link is judged by where its target would lie.
        EXPECT_EQ(c.out ? link : std::string(), find_link_leading_out(folder + "share"));
        // Removed so that the next row finds its own link or none.
        fs::remove(link);
    }
    // The shared folder may itself be reached through a link.
    fs::create_symlink(folder + "share", folder + "share_link");
    // The link at the top is followed; what counts is where links below it lead.
    EXPECT_EQ("", find_link_leading_out(folder + "share_link"));
    // A folder that is not there is reported by its own path, so a caller that refuses on any
    // non-empty result refuses it as well.
    EXPECT_EQ(folder + "missing", find_link_leading_out(folder + "missing"));

    // Refused only when asked to.
    fs::create_symlink(folder + "elsewhere", folder + "share/away");
    const std::vector<served_folder> folders = {{"Work", folder + "share", true, false},
                                                {"Work", folder + "share2", true, false}};
    // Without the second argument the links are not held against a folder, and both are planned
    // although "away" leads to elsewhere.
    EXPECT_EQ(2u, plan_nginx_shares(folders).size());
    const auto refused = plan_nginx_shares(folders, true);
    // Only the folder with the outward link is dropped, so one such link does not take the other
    // shares down with it.
    ASSERT_EQ(1u, refused.size());
    EXPECT_EQ(folder + "share2", refused[0].path);
}

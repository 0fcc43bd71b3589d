/*
 * Edits an nginx configuration held as an XML tree and turns it into the text nginx reads.
 * load_template parses the tree into document_, which the object owns, and sets loaded_ once root
 * and version are accepted; the change_ methods then edit nodes in place and do nothing,
 * successfully, while nothing is loaded. save_template writes the tree back as XML for a later
 * load, while generate works on a copy, replaces Meshkeeper's own directives with ones nginx knows
 * and renders the result. The list of shares travels separately in a small XML file, written by
 * change_locations and read again during generate.
 */
#include "remote_access/nginx_configuration_generator.h"

#include "devedaz_utility/devedaz_utility.h"

#include <boost/filesystem.hpp>
#include <libxml/parser.h>

#include <arpa/inet.h>
#include <cctype>
#include <exception>
#include <sys/stat.h>

namespace fs = boost::filesystem;
namespace du = zel::devedaz_utility;

namespace NginxConfiguration {

namespace {

const char template_root[] = "nginx.conf";
const char template_file[] = "nginx_conf.xml";
// Value of the id attribute that marks the one server block these methods edit; other server
// blocks in the template are left alone.
const char server_id[] = "zeldav";
// An nginx "if" tests one variable against a pattern, so method and Destination are first joined
// in this variable and then matched together.
const char copy_move_variable[] = "$zeldav_copy_move";
// Marks the location that shows the folder list. The directive stays in the saved template and is
// replaced by real nginx directives in the copy that generate renders.
const char folder_config_directive[] = "folder_config";
const char folder_config_file[] = "folder_config_file";
// Holds a service name and the port, such as "webdav 8080". change_listen keeps the port in step
// with the listen directive, and discovery reads both back.
const char discovery_directive[] = "discovery";
const char folder_list_root[] = "root";
// Empty for a request whose file can be reached, else the request method; see the two "if" blocks
// built in add_location.
const char unreachable_variable[] = "$zeldav_unreachable";

const xmlChar *x(const char *text)
{
    return reinterpret_cast<const xmlChar *>(text);
}

// Accepts null, so the result of root() or a sibling pointer can be tested without a check of its
// own. Text and comment nodes never match.
bool named(xmlNode *node, const char *name)
{
    return node && node->type == XML_ELEMENT_NODE &&
           xmlStrcmp(node->name, reinterpret_cast<const xmlChar *>(name)) == 0;
}

std::string node_name(xmlNode *node)
{
    return node && node->name ? reinterpret_cast<const char *>(node->name) : std::string();
}

// A regular expression (for nginx's PCRE, not in UTF mode) of a COPY or MOVE
// request line "<method> <Destination>" whose Destination is not beneath uri:
// either a path or an absolute URL (nginx itself checks the host), each byte of
// uri as it is or percent-encoded, as nginx decodes the Destination before use.
std::string foreign_destination_pattern(const std::string &uri)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string prefix;
    for (const char c : uri) {
        const auto byte = static_cast<unsigned char>(c);
        const char high = hex[byte >> 4], low = hex[byte & 15];
        // Percent-encoding may use either case for its hexadecimal letters, so F becomes "[Ff]"
        // while a decimal digit stays as it is.
        auto digit = [](char d) {
            return std::isalpha(static_cast<unsigned char>(d))
                       ? std::string("[") + d + static_cast<char>(std::tolower(d)) + "]"
                       : std::string(1, d);
        };
        prefix += "(?:";
        // Letters and digits stand for themselves in a pattern. Any other byte is written as \xHH,
        // so that characters such as "." or "(" in a folder name lose their special meaning and
        // bytes above 7F match singly.
        if (std::isalnum(byte))
            prefix += c;
        else
            prefix += std::string("\\x") + high + low;
        prefix += "|%" + digit(high) + digit(low) + ")";
    }
    return "^(?:COPY|MOVE) (?!(?:[A-Za-z][A-Za-z0-9+.-]*://[^/]*)?" + prefix + ")";
}

// Writes an XML document (indented) as a private file, atomically.
bool save_private_document(const std::string &path, xmlDoc *document)
{
    xmlChar *text = nullptr;
    int size = 0;
    // libxml2 allocates the text, and leaves the pointer null on failure; it must go back through
    // xmlFree rather than free or delete.
    xmlDocDumpFormatMemory(document, &text, &size, 1);
    if (!text)
        return false;
    const bool saved = du::write_file_atomically(
        path, std::string(reinterpret_cast<const char *>(text), static_cast<std::size_t>(size)),
        0600);
    xmlFree(text);
    return saved;
}

bool is_address(const std::string &text)
{
    unsigned char bytes[16];
    return ::inet_pton(AF_INET6, text.c_str(), bytes) == 1 ||
           ::inet_pton(AF_INET, text.c_str(), bytes) == 1;
}

} // namespace

// Returns a snapshot, so a caller may unlink and free the elements it walks over, or insert
// siblings, without upsetting its loop. Nodes inserted during the loop are not visited. A null
// node gives an empty list.
std::vector<xmlNode *> element_children(xmlNode *node)
{
    std::vector<xmlNode *> elements;
    for (xmlNode *child = node ? node->children : nullptr; child; child = child->next) {
        if (child->type == XML_ELEMENT_NODE)
            elements.push_back(child);
    }
    return elements;
}

NginxConfigurationGenerator::NginxConfigurationGenerator()
    : log_(logging::make_logger(std::string()))
{
}

NginxConfigurationGenerator::~NginxConfigurationGenerator()
{
    release();
}

// Every xmlNode pointer taken from the tree dies here. Clearing both members makes a second call
// harmless and turns the change methods into no-ops until the next successful load.
void NginxConfigurationGenerator::release()
{
    if (document_)
        xmlFreeDoc(document_);
    document_ = nullptr;
    loaded_ = false;
}

xmlNode *NginxConfigurationGenerator::root() const
{
    return document_ ? xmlDocGetRootElement(document_) : nullptr;
}

// Drops the previous tree first, so a failed load leaves nothing of the old configuration to use.
// When the root or version is wrong the parsed document stays allocated, but loaded_ stays false
// and keeps the other methods off it until the next load or the destructor frees it.
bool NginxConfigurationGenerator::load_template(const std::string &path)
{
    try {
        release();
        // XML_PARSE_NONET keeps the parser from fetching anything over the network. The other two
        // flags silence libxml2's own messages, since the failure is logged here.
        document_ = xmlReadFile(path.c_str(), nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
        if (!document_) {
            MK_LOG(log_, logging::error)
                << "Failed to parse nginx config xml file: \"" << path << "\"";
            return false;
        }
        xmlNode *top = root();
        if (!named(top, template_root)) {
            MK_LOG(log_, logging::error)
                << "Failed to read nginx config xml file. Invalid root element: " << node_name(top);
            return false;
        }
        const auto version = xml_attribute(top, "version");
        if (!version || *version != "1.0") {
            MK_LOG(log_, logging::error)
                << "Failed to read nginx config xml file. Unsupported version: "
                << (version ? *version : "<null>");
            return false;
        }
        loaded_ = true;
        return true;
    } catch (const std::exception &) {
        MK_LOG(log_, logging::error) << "Exception caugth while reading nginx config file";
        return false;
    }
}

// For the change methods, where a missing server is an error worth logging. discovery and
// lay_out_folder_config call first_server directly, because to them it is an ordinary case.
xmlNode *NginxConfigurationGenerator::find_server()
{
    if (xmlNode *server = first_server())
        return server;
    MK_LOG(log_, logging::error) << "Failed to locate zeldav server from xml";
    return nullptr;
}

xmlNode *NginxConfigurationGenerator::first_server() const
{
    for (xmlNode *http : element_children(root())) {
        if (!named(http, "http"))
            continue;
        for (xmlNode *server : element_children(http)) {
            // A server without an id gives an empty optional, which never equals the string, so it
            // is passed over.
            if (named(server, "server") && xml_attribute(server, "id") == std::string(server_id))
                return server;
        }
    }
    return nullptr;
}

// The name of the shared memory zone for WebDAV locks, taken from the http block; empty when the
// template declares none, and then add_location offers no LOCK or UNLOCK.
std::string NginxConfigurationGenerator::lock_zone() const
{
    for (xmlNode *http : element_children(root())) {
        if (!named(http, "http"))
            continue;
        for (xmlNode *directive : element_children(http)) {
            if (!named(directive, "dav_ext_lock_zone"))
                continue;
            std::vector<std::string> tokens;
            tokenize_nginx_value(xml_attribute(directive, "value").value_or(""), tokens);
            for (const std::string &token : tokens) {
                // For "zone=locks:10m" the colon is at 10, so five characters from position 5 give
                // "locks". Without a colon the count is huge and substr stops at the end of the
                // token, giving the whole name.
                if (token.compare(0, 5, "zone=") == 0)
                    return token.substr(5, token.find(':') - 5);
            }
        }
    }
    return std::string();
}

// Sets the file and, unless level is 0, the level of the first error_log directly beneath the
// root. Level 0 keeps what the template says.
bool NginxConfigurationGenerator::change_error_log(const std::string &path, int level)
{
    if (!loaded_)
        return true;
    try {
        xmlNode *element = nullptr;
        for (xmlNode *child : element_children(root())) {
            if (named(child, "error_log")) {
                element = child;
                break;
            }
        }
        // A new element stays detached until its value has been composed and saved. On failure it
        // still belongs to this method and is freed here; once added, it belongs to the document.
        const bool created = !element;
        if (created)
            element = xmlNewDocNode(document_, nullptr, x("error_log"), nullptr);

        NginxConfigurationErrorLogNode node;
        node.load_config_node(element);
        if (level != 0)
            node.level = level;
        node.file = path;
        const bool saved = !node.compose_value().empty() && node.save_config_node();
        if (!saved) {
            if (created)
                xmlFreeNode(element);
            MK_LOG(log_, logging::error) << "Failed to save nginx main error log settings";
            return false;
        }
        if (created)
            xmlAddChild(root(), element);
        return true;
    } catch (const std::exception &) {
        MK_LOG(log_, logging::error)
            << "Exception caught while changing nginx main error log settings";
        return false;
    }
}

// An empty address or a port of 0 means "keep the present one", so both together ask for nothing
// and are refused, even when no template is loaded.
bool NginxConfigurationGenerator::change_listen(const std::string &address, std::uint32_t port)
{
    if (address.empty() && port == 0) {
        MK_LOG(log_, logging::error) << "Invalid ivp6Address and port";
        return false;
    }
    if (!loaded_)
        return true;
    try {
        xmlNode *server = find_server();
        if (!server)
            return false;
        xmlNode *element = nullptr;
        xmlNode *discovery = nullptr;
        for (xmlNode *child : element_children(server)) {
            if (named(child, "listen"))
                element = child;
            else if (named(child, discovery_directive))
                discovery = child;
        }
        const bool created = !element;
        if (created)
            element = xmlNewDocNode(document_, nullptr, x("listen"), nullptr);

        NginxConfigurationListenNode node;
        node.load_config_node(element);
        // nginx needs brackets around an IPv6 address to tell its colons from the one before the
        // port: "::1" becomes "[::1]".
        if (!address.empty())
            node.address = "[" + address + "]";
        if (port != 0) {
            node.port = port;
            // The announced port must be the one nginx listens on, so port 8080 is written here as
            // "webdav 8080". An absent discovery directive is not created.
            if (discovery)
                xmlSetProp(discovery, x("value"), x(("webdav " + std::to_string(port)).c_str()));
        }
        if (!node.save_config_node()) {
            if (created)
                xmlFreeNode(element);
            MK_LOG(log_, logging::error) << "Failed to save zeldav server's address and port.";
            return false;
        }
        if (created) {
            // A new listen goes in front of everything else in the server, including whitespace
            // nodes; an empty server has no child to put it before.
            if (server->children)
                xmlAddPrevSibling(server->children, element);
            else
                xmlAddChild(server, element);
        }
        return true;
    } catch (const std::exception &) {
        MK_LOG(log_, logging::error)
            << "Exception caught while changing zel dav server listen info";
        return false;
    }
}

// The shares do not become locations here. The tree gets the location of the folder list and, when
// a path is given, a directive naming the file the shares are written to; generate reads that file
// and expands it. This keeps the saved template independent of the shares.
bool NginxConfigurationGenerator::change_locations(const std::vector<nginx_share> &shares,
                                                   const std::string &folder_config_path)
{
    if (!loaded_)
        return true;
    try {
        xmlNode *server = find_server();
        if (!server)
            return false;
        // Stays null when the server has no server_name, or when that is its last node.
        xmlNode *insertion_point = nullptr;
        for (xmlNode *child : element_children(server)) {
            if (named(child, "server_name")) {
                insertion_point = child->next;
                break;
            }
        }
        NginxConfigurationNode server_node;
        server_node.load_config_node(server);

        // The location "/" serves the folder list, which names the shares.
        add_location(nginx_location(), server_node, insertion_point);
        if (!folder_config_path.empty()) {
            auto list = std::make_shared<NginxConfigurationPathNode>(folder_config_file);
            list->path = folder_config_path;
            if (!server_node.add_child_element(insertion_point, document_, list)) {
                MK_LOG(log_, logging::error) << "Failed to save zeldav server's locations: "
                                                "folder_config_file path couldn't be added";
                return false;
            }
            write_folder_config(folder_config_path, shares);
        }
        return true;
    } catch (const std::exception &) {
        MK_LOG(log_, logging::error)
            << "Exception caught while changing zel dav server location info";
        return false;
    }
}

// Replaces the server's whole access list: the old allow and deny directives go, then come one
// allow per address and a closing "deny all". An empty list therefore shuts everyone out.
bool NginxConfigurationGenerator::change_access(const std::vector<std::string> &addresses)
{
    if (!loaded_)
        return true;
    try {
        xmlNode *server = find_server();
        if (!server)
            return false;
        xmlNode *insertion_point = nullptr;
        for (xmlNode *child : element_children(server)) {
            if (named(child, "allow") || named(child, "deny")) {
                xmlUnlinkNode(child);
                xmlFreeNode(child);
            } else if (!insertion_point && named(child, "location")) {
                // Only a location is remembered, never an allow or deny, so the insertion point
                // cannot be a node this loop has freed.
                insertion_point = child;
            }
        }
        NginxConfigurationNode server_node;
        server_node.load_config_node(server);
        for (const std::string &address : addresses) {
            // A bad entry is skipped rather than failing the call. That can only narrow the
            // access, since the closing deny still covers whoever the entry was meant for.
            if (!is_address(address)) {
                MK_LOG(log_, logging::error) << "Refused an access address that is not one";
                continue;
            }
            auto allow = std::make_shared<NginxConfigurationNode>("allow", true, false);
            allow->value = address;
            if (!server_node.add_child_element(insertion_point, document_, allow))
                return false;
        }
        // nginx takes the first rule that matches, so this must come after every allow; in front
        // of them it would refuse all clients.
        auto deny = std::make_shared<NginxConfigurationNode>("deny", true, false);
        deny->value = "all";
        if (!server_node.add_child_element(insertion_point, document_, deny)) {
            MK_LOG(log_, logging::error) << "Failed to save zeldav server's access rules";
            return false;
        }
        return true;
    } catch (const std::exception &) {
        MK_LOG(log_, logging::error) << "Exception caught while changing zel dav server access";
        return false;
    }
}

bool NginxConfigurationGenerator::change_user(const std::string &user, const std::string &group)
{
    if (!loaded_)
        return true;
    try {
        std::string value;
        // Both names are checked and quoted before the tree is touched, so a refused name leaves
        // the present user directive in place.
        if (!append_quoted_token(value, user) || !append_quoted_token(value, group)) {
            MK_LOG(log_, logging::error) << "Refused an nginx user that is not a name";
            return false;
        }
        // nginx accepts the user directive once, so the old ones are removed before the new one is
        // added.
        for (xmlNode *child : element_children(root())) {
            if (named(child, "user")) {
                xmlUnlinkNode(child);
                xmlFreeNode(child);
            }
        }
        NginxConfigurationNode top;
        top.load_config_node(root());
        auto node = std::make_shared<NginxConfigurationNode>("user", false, false);
        node->value = value;
        // Fetched again after the removal, because an earlier list could still hold the user
        // elements just freed.
        const auto children = element_children(root());
        if (!top.add_child_element(children.empty() ? nullptr : children.front(), document_,
                                   node)) {
            MK_LOG(log_, logging::error) << "Failed to save nginx user";
            return false;
        }
        return true;
    } catch (const std::exception &) {
        MK_LOG(log_, logging::error) << "Exception caught while changing nginx user";
        return false;
    }
}

// Adds one directive to parent, with block telling whether it takes a body. A limit_except is
// given its "deny all" at once, so a caller cannot leave it without a rule; the recursion ends
// there, as "deny" is not limit_except.
bool NginxConfigurationGenerator::add_directive(NginxConfigurationNode &parent,
                                                const std::string &name, const std::string &value,
                                                bool block)
{
    auto node = std::make_shared<NginxConfigurationNode>(name, true, block);
    node->value = value;
    if (!parent.add_child_element(nullptr, document_, node))
        return false;
    if (name == "limit_except")
        return add_directive(*node, "deny", "all");
    return true;
}

// Builds one location in one of two forms: a placeholder for the folder list, or a served folder
// with its path, link, WebDAV and access rules. The location is attached to the server before it
// is filled, so a failure further down leaves a partial one in the tree; generate runs this on a
// copy and discards that copy.
bool NginxConfigurationGenerator::add_location(const nginx_location &location,
                                               NginxConfigurationNode &server,
                                               xmlNode *insertion_point)
{
    auto node = std::make_shared<NginxConfigurationLocationNode>();
    node->match = location.match;
    node->uri = location.uri;
    if (node->compose_value().empty() ||
        !server.add_child_element(insertion_point, document_, node)) {
        MK_LOG(log_, logging::error)
            << "Failed to save zeldav server's locations: location couldn't be added";
        return false;
    }

    if (location.folder_config && !location.alias) {
        // What the folder list names is laid out when the text is generated.
        auto list = std::make_shared<NginxConfigurationNode>(folder_config_directive, true, true);
        if (!node->add_child_element(nullptr, document_, list)) {
            MK_LOG(log_, logging::error)
                << "Failed to save zeldav server's locations: location path couldn't be added";
            return false;
        }
        if (location.autoindex && !add_directive(*node, "autoindex", "on")) {
            MK_LOG(log_, logging::error)
                << "Failed to save zeldav server's locations: location autoindex couldn't be set";
            return false;
        }
        return true;
    }
    std::shared_ptr<NginxConfigurationPathNode> content;
    if (location.alias) {
        content = std::make_shared<NginxConfigurationAliasNode>();
        content->path = location.path;
        // A location ending in "/" maps the rest of the request onto the alias.
        if (!location.uri.empty() && location.uri.back() == '/' &&
            (content->path.empty() || content->path.back() != '/'))
            content->path += '/';
    } else {
        content = std::make_shared<NginxConfigurationRootNode>();
        content->path = location.path;
        boost::system::error_code error;
        // The overload with an error code does not throw, so a path that cannot be examined is
        // simply kept without the slash.
        if (!content->path.empty() && content->path.back() != '/' &&
            fs::is_directory(content->path, error))
            content->path += '/';
    }
    bool ok =
        !content->compose_value().empty() && node->add_child_element(nullptr, document_, content);
    // Links inside a share are not followed; the share's own link is. The
    // WebDAV modules follow them all the same (the kernel's confinement keeps
    // them inside the shares) and PROPFIND reports what they lead to: requests
    // on something that must exist are refused when it cannot be reached
    // without a link.
    if (ok && location.alias)
        ok = add_directive(*node, "disable_symlinks", "on from=$document_root") &&
             add_directive(*node, "set", std::string(unreachable_variable) + " \"\"");
    if (ok && location.alias) {
        // nginx cannot combine two conditions in one "if", so the first block records the method
        // when the file is not there and the second judges it. PROPFIND on a missing file sets
        // "PROPFIND" and gets 404. PUT or MKCOL of a new name sets a method that is not in the
        // list and goes on, since these create what is missing.
        auto missing = std::make_shared<NginxConfigurationNode>("if", true, true);
        missing->value = "( !-e $request_filename )";
        auto refused = std::make_shared<NginxConfigurationNode>("if", true, true);
        refused->value =
            std::string("( ") + unreachable_variable + " ~ \"^(?:PROPFIND|COPY|MOVE|DELETE)$\" )";
        ok = node->add_child_element(nullptr, document_, missing) &&
             add_directive(*missing, "set",
                           std::string(unreachable_variable) + " $request_method") &&
             node->add_child_element(nullptr, document_, refused) &&
             add_directive(*refused, "return", "404");
    }
    if (!ok) {
        MK_LOG(log_, logging::error)
            << "Failed to save zeldav server's locations: location path couldn't be added";
        return false;
    }
    if (location.autoindex && !add_directive(*node, "autoindex", "on")) {
        MK_LOG(log_, logging::error)
            << "Failed to save zeldav server's locations: location autoindex couldn't be set";
        return false;
    }
    if (!location.skip_dav_ext_methods) {
        // Locks are offered only where clients may write and the template declares a zone. A
        // read-only location gets PROPFIND and OPTIONS alone.
        const std::string zone = location.read_write_access ? lock_zone() : std::string();
        ok = add_directive(*node, "dav_ext_methods",
                           zone.empty() ? "PROPFIND OPTIONS" : "PROPFIND OPTIONS LOCK UNLOCK");
        if (ok && !zone.empty())
            ok = add_directive(*node, "dav_ext_lock", "zone=" + zone);
        if (!ok) {
            MK_LOG(log_, logging::error) << "Failed to save zeldav server's locations: location "
                                            "dav_ext_methods couldn't be set";
            return false;
        }
    }
    // nginx maps a COPY or MOVE Destination onto the source's own folder
    // whatever location it names: one outside the share is refused first.
    if (location.read_write_access && !location.uri.empty()) {
        const auto pattern = quote_nginx_token(foreign_destination_pattern(location.uri));
        auto check = std::make_shared<NginxConfigurationNode>("if", true, true);
        // Nothing is added when the pattern cannot be quoted as an nginx token; the location then
        // fails rather than being served without its check.
        ok = pattern.has_value() && add_directive(*node, "set",
                                                  std::string(copy_move_variable) +
                                                      " \"$request_method $http_destination\"");
        if (ok) {
            check->value = std::string("( ") + copy_move_variable + " ~ " + *pattern + " )";
            ok = node->add_child_element(nullptr, document_, check) &&
                 add_directive(*check, "return", "403");
        }
        if (!ok) {
            MK_LOG(log_, logging::error) << "Failed to save zeldav server's locations: location "
                                            "destination check couldn't be added";
            return false;
        }
    }
    // A writable location enables the changing WebDAV methods. A read-only one instead denies
    // every method outside the listed four, so a PUT is refused there.
    ok = location.read_write_access
             ? add_directive(*node, "dav_methods", "PUT DELETE MKCOL COPY MOVE")
             : add_directive(*node, "limit_except", "GET HEAD OPTIONS PROPFIND", true);
    if (!ok) {
        MK_LOG(log_, logging::error)
            << "Failed to save zeldav server's locations: location access couldn't be set";
        return false;
    }
    return true;
}

// Returns the number of shares written, so 0 is a success for an empty list, or -1 on failure.
// read_folder_config expects exactly this layout, so attribute names and version must change in
// both together.
int NginxConfigurationGenerator::write_folder_config(const std::string &path,
                                                     const std::vector<nginx_share> &shares)
{
    xmlDoc *document = nullptr;
    try {
        document = xmlNewDoc(x("1.0"));
        xmlNode *top = xmlNewDocNode(document, nullptr, x(folder_list_root), nullptr);
        xmlDocSetRootElement(document, top);
        if (!xmlSetProp(top, x("version"), x("1.0")))
            MK_LOG(log_, logging::warning) << "Failed to set folder_config xml version";
        for (const nginx_share &share : shares) {
            xmlNode *entry = xmlNewChild(top, nullptr, x("folder"), nullptr);
            // Values are passed as plain text; libxml2 escapes characters such as "&" and quotes
            // when the document is written out.
            xmlSetProp(entry, x("name"), x(share.path.c_str()));
            xmlSetProp(entry, x("category"), x(share.category.c_str()));
            xmlSetProp(entry, x("share"), x(share.name.c_str()));
            xmlSetProp(entry, x("readWriteAccess"), x(share.read_write_access ? "true" : "false"));
            xmlSetProp(entry, x("hidden"), x(share.hidden ? "true" : "false"));
        }
        const bool written = save_private_document(path, document);
        xmlFreeDoc(document);
        if (!written) {
            MK_LOG(log_, logging::error) << "Failed to save folder_conf.xml file: " << path;
            return -1;
        }
        return static_cast<int>(shares.size());
    } catch (const std::exception &) {
        if (document)
            xmlFreeDoc(document);
        MK_LOG(log_, logging::error) << "Exception caugth while saving settings xml";
        return -1;
    }
}

// The result is replaced, not extended, and is empty after a failure. A folder that cannot be
// turned into a share is logged and skipped, so one bad entry does not hide the others.
bool NginxConfigurationGenerator::read_folder_config(const std::string &path,
                                                     std::vector<nginx_share> &shares)
{
    shares.clear();
    xmlDoc *document = xmlReadFile(path.c_str(), nullptr,
                                   XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    xmlNode *top = document ? xmlDocGetRootElement(document) : nullptr;
    const auto version = top ? xml_attribute(top, "version") : std::nullopt;
    if (!named(top, folder_list_root) || !version || *version != "1.0") {
        MK_LOG(log_, logging::error) << "Failed to read folder_config xml file: \"" << path << "\"";
        if (document)
            xmlFreeDoc(document);
        return false;
    }
    for (xmlNode *entry : element_children(top)) {
        if (!named(entry, "folder"))
            continue;
        served_folder folder;
        folder.path = xml_attribute(entry, "name").value_or("");
        folder.category = xml_attribute(entry, "category").value_or("");
        // Only the exact text "true" grants write access. A missing attribute or another spelling
        // such as "True" leaves the share read-only.
        folder.read_write_access = xml_attribute(entry, "readWriteAccess") == std::string("true");
        folder.hidden = xml_attribute(entry, "hidden") == std::string("true");
        // The uri and link of a share are not stored in the file; make_nginx_share works them out
        // again from the folder and its stored share name.
        auto share = make_nginx_share(folder, xml_attribute(entry, "share").value_or(""));
        if (!share) {
            MK_LOG(log_, logging::error)
                << "Skipped a folder of folder_config xml file that cannot be served";
            continue;
        }
        shares.push_back(std::move(*share));
    }
    xmlFreeDoc(document);
    return true;
}

// Gives the service name and port, or nothing when no template is loaded or the directive is
// absent or malformed. "webdav 8080" gives "webdav" and 8080. With several discovery directives
// the last one counts.
std::optional<std::pair<std::string, std::uint16_t>> NginxConfigurationGenerator::discovery()
{
    xmlNode *server = loaded_ ? first_server() : nullptr;
    xmlNode *element = nullptr;
    for (xmlNode *child : element_children(server)) {
        if (named(child, discovery_directive))
            element = child;
    }
    std::vector<std::string> tokens;
    if (!element || !tokenize_nginx_value(xml_attribute(element, "value").value_or(""), tokens) ||
        tokens.size() != 2 || tokens[1].empty() || tokens[1].size() > 5 ||
        tokens[1].find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    const unsigned long port = std::stoul(tokens[1]);
    if (port == 0 || port > 65535)
        return std::nullopt;
    return std::make_pair(tokens[0], static_cast<std::uint16_t>(port));
}

// Runs on the copy that generate has put into document_, and rewrites it for nginx in two passes:
// the first reads the share list and removes Meshkeeper's own directives, the second expands the
// folder-list location into the shares. A template without the marked server needs no work and
// succeeds. An unreadable share list fails the whole generation.
bool NginxConfigurationGenerator::lay_out_folder_config()
{
    xmlNode *server = first_server();
    if (!server)
        return true;
    std::vector<nginx_share> shares;
    for (xmlNode *child : element_children(server)) {
        if (named(child, folder_config_file)) {
            NginxConfigurationPathNode list(folder_config_file);
            list.load_config_node(child);
            if (!read_folder_config(list.path, shares))
                return false;
        }
        // Meshkeeper carries these out; nginx knows none of them.
        if (named(child, folder_config_file) || named(child, discovery_directive)) {
            xmlUnlinkNode(child);
            xmlFreeNode(child);
        }
    }
    NginxConfigurationNode server_node;
    server_node.load_config_node(server);
    // The list is taken after the first pass, so it holds none of the freed nodes, and the share
    // locations added below are not visited themselves.
    for (xmlNode *location : element_children(server)) {
        xmlNode *directive = nullptr;
        for (xmlNode *child : element_children(location)) {
            if (named(child, folder_config_directive))
                directive = child;
        }
        if (!named(location, "location") || !directive)
            continue;
        // The folder list as a read-only tree of its folders, each folder a
        // location of its own after it.
        xmlUnlinkNode(directive);
        xmlFreeNode(directive);
        NginxConfigurationNode location_node;
        location_node.load_config_node(location);
        auto root_node = std::make_shared<NginxConfigurationRootNode>();
        root_node->path = nginx_listing_folder;
        if (!location_node.add_child_element(nullptr, document_, root_node) ||
            !add_directive(location_node, "dav_ext_methods", "PROPFIND OPTIONS") ||
            !add_directive(location_node, "limit_except", "GET HEAD OPTIONS PROPFIND", true))
            return false;
        // Taken before anything is added, so each share is inserted at the same place; null when
        // the location is the server's last node.
        xmlNode *after = location->next;
        for (const nginx_share &share : shares) {
            nginx_location served;
            served.uri = share.uri;
            served.path = share.link;
            // With alias set, add_location takes the served-folder form and not the folder-list
            // placeholder.
            served.alias = true;
            served.skip_dav_ext_methods = false;
            served.folder_config = false;
            served.read_write_access = share.read_write_access;
            if (!add_location(served, server_node, after))
                return false;
        }
        // The shares are laid out for the first folder-list location only. Adding them for a
        // second would repeat the same locations in one server, which nginx rejects.
        shares.clear();
    }
    return true;
}

// Writes the tree as edited, with Meshkeeper's directives still in it, so that load_template can
// read it again. Unlike the change methods it fails when nothing is loaded.
bool NginxConfigurationGenerator::save_template(const std::string &path)
{
    if (!loaded_)
        return false;
    try {
        return save_private_document(path, document_);
    } catch (const std::exception &) {
        MK_LOG(log_, logging::error) << "Exception caught while generating nginx config file";
        return false;
    }
}

// Writes the nginx text as the last step and atomically, so any earlier failure leaves the
// previous configuration file as it was. The tree being edited is not changed and can be edited
// and generated again.
bool NginxConfigurationGenerator::generate(const std::string &path)
{
    if (!loaded_)
        return false;
    try {
        xmlNode *top = root();
        if (!named(top, template_root)) {
            MK_LOG(log_, logging::error)
                << "Failed to read nginx config xml file. Invalid root element: " << node_name(top);
            return false;
        }
        // The module's directives laid out in a copy, which is what nginx reads.
        xmlDoc *edited = document_;
        xmlDoc *laid_out = xmlCopyDoc(document_, 1);
        if (!laid_out)
            return false;
        document_ = laid_out;
        bool ok = false;
        try {
            ok = lay_out_folder_config();
        } catch (...) {
            // The edited tree must be back in place before the exception leaves, or the object
            // would go on holding a freed document.
            document_ = edited;
            xmlFreeDoc(laid_out);
            throw;
        }
        document_ = edited;
        std::string text;
        // The root element only wraps the directives and has no counterpart in nginx's syntax, so
        // rendering starts with its children at level 0.
        for (xmlNode *child : element_children(xmlDocGetRootElement(laid_out)))
            text += render_nginx_directive(0, child);
        xmlFreeDoc(laid_out);
        if (!ok) {
            MK_LOG(log_, logging::error)
                << "Failed to generate nginx config file. The folder list could not be laid out";
            return false;
        }
        if (text.empty()) {
            MK_LOG(log_, logging::error) << "Failed to generate nginx config file. No config "
                                            "nodes could be loaded from template";
            return false;
        }
        if (!du::write_file_atomically(path, text, 0600)) {
            MK_LOG(log_, logging::error)
                << "Failed to open nginx config file for writing: " << path;
            return false;
        }
        return true;
    } catch (const std::exception &) {
        MK_LOG(log_, logging::error) << "Exception caught while generating nginx config file";
        return false;
    }
}

// An element becomes "name value;" or, when it has child elements, "name value { ... }" with the
// children one tab deeper. A listen at level 2 with value "[::1]:8080" gives two tabs and "listen
// [::1]:8080;". Values go out exactly as stored, so whatever sets one must already have quoted it
// for nginx.
std::string render_nginx_directive(int level, xmlNode *element)
{
    if (!element || element->type != XML_ELEMENT_NODE)
        return std::string();
    const std::string indent(static_cast<std::size_t>(level), '\t');
    std::string text = indent + node_name(element);
    const std::string value = xml_attribute(element, "value").value_or("");
    if (!value.empty())
        text += " " + value;
    const auto children = element_children(element);
    if (children.empty())
        return text + ";\r\n";
    text += " {\r\n";
    for (xmlNode *child : children)
        text += render_nginx_directive(level + 1, child);
    return text + indent + "}\r\n\r\n";
}

std::string get_application_folder()
{
    const std::string folder = du::get_module_folder();
    if (!folder.empty())
        return folder;
    MK_LOG(logging::global_logger(), logging::error)
        << "Failed to determine application path. Use current path";
    boost::system::error_code error;
    // This overload returns an empty path instead of throwing, so the result can be empty.
    return fs::current_path(error).string();
}

// Adds write permission for the owner and changes nothing else: mode 0444 becomes 0644. The mask
// 07777 strips the file type from st_mode before chmod. A path that does not exist is left alone.
void clear_read_only_attribute(const std::string &path)
{
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && !(st.st_mode & S_IWUSR))
        ::chmod(path.c_str(), (st.st_mode & 07777) | S_IWUSR);
}

std::string prepare_nginx_template(const std::string &folder, bool overwrite)
{
    return prepare_nginx_template(folder, overwrite, get_application_folder());
}

// Returns the path of the template in folder, or an empty string on any failure. With overwrite
// false an existing file is returned untouched, so earlier edits survive; a directory of that name
// is removed and replaced in either case.
std::string prepare_nginx_template(const std::string &folder, bool overwrite,
                                   const std::string &application_folder)
{
    auto &log = logging::global_logger();
    try {
        if (!fs::is_directory(folder)) {
            MK_LOG(log, logging::error)
                << "Failed to create default template file as directory doesn't exist: " << folder;
            return std::string();
        }
        const std::string target = du::join_path(folder, template_file);
        if (fs::exists(target)) {
            if (!overwrite && !fs::is_directory(target))
                return target;
            clear_read_only_attribute(target);
            // remove_all returns how many entries it deleted, so 0 means the directory is still
            // there; other failures throw and are caught below.
            if (fs::is_directory(target) && fs::remove_all(target) == 0) {
                MK_LOG(log, logging::error) << "Failed to remove existing directory: " << target;
                return std::string();
            }
        }
        const std::string source = du::join_path(application_folder, template_file);
        if (!fs::exists(source)) {
            MK_LOG(log, logging::error) << "Default template file missing: " << source;
            return std::string();
        }
        MK_LOG(log, logging::debug)
            << "Copying default template file from \"" << source << "\" to \"" << target << "\"";
        const std::string text = du::read_file(source);
        // Reading and writing the text, instead of copying the file, gives the target mode 0600
        // whatever the source has. An empty source counts as a failure, so it never replaces an
        // existing template.
        if (text.empty() || !du::write_file_atomically(target, text, 0600)) {
            MK_LOG(log, logging::error) << "Failed to write template file: " << target;
            return std::string();
        }
        return target;
    } catch (const std::exception &) {
        MK_LOG(log, logging::error) << "Failed to create default template file. Exception caugth.";
        return std::string();
    }
}

} // namespace NginxConfiguration

/*
 * Turns nginx directives held as XML elements into typed nodes and writes edits back into the same
 * elements. Loading takes a directive's "value" text, splits it into tokens and fills the fields
 * of the listen, location, error_log, root or alias node; separate attributes such as "port" or
 * "uri" are read afterwards and win over the text. Saving runs the other way: compose_value builds
 * the text from the fields and save_config_node stores it in "value". A node needs its element
 * pointer, set by load_config_node or add_child_element, before it can be saved. The tokenizing
 * and quoting helpers are shared by both directions, so what one writes the other can split again.
 */
#include "remote_access/nginx_configuration_node.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/trim.hpp>

#include <cctype>
#include <cstring>

namespace NginxConfiguration {

namespace {

// The order is the numbering: a level is the index here plus one, so "debug" is 1 and "error" is
// 5. Inserting a name anywhere but at the end shifts the levels after it and breaks the fallback
// to 5 in error_log_level.
const char *const level_names[] = {
    "debug", "info",       "notice",      "warn",        "error",       "crit",       "alert",
    "emerg", "debug_core", "debug_alloc", "debug_mutex", "debug_event", "debug_http", "debug_imap"};
constexpr int level_count = sizeof level_names / sizeof level_names[0];

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(const std::string &text)
{
    const auto *s = reinterpret_cast<const unsigned char *>(text.data());
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        const unsigned char c = s[i];
        std::size_t length;
        std::uint32_t code;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xe0) == 0xc0) {
            length = 2;
            code = c & 0x1f;
        } else if ((c & 0xf0) == 0xe0) {
            length = 3;
            code = c & 0x0f;
        } else if ((c & 0xf8) == 0xf0) {
            length = 4;
            code = c & 0x07;
        } else {
            return false;
        }
        // Checked before the continuation bytes are read, so a sequence cut off at the end of the
        // text fails instead of running past it. The subtraction cannot wrap, as i is below n
        // here.
        if (n - i < length)
            return false;
        for (std::size_t k = 1; k < length; ++k) {
            if ((s[i + k] & 0xc0) != 0x80)
                return false;
            code = code << 6 | (s[i + k] & 0x3f);
        }
        // Indexed by sequence length: the smallest code that really needs that many bytes. The
        // bytes C0 AF decode to 0x2F, below 0x80, and are refused as overlong; E2 82 AC gives
        // 0x20AC, above 0x800, and passes.
        static const std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < smallest[length] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
            return false;
        i += length;
    }
    return true;
}

// Leading decimal digits as a number (0 without any), saturating.
std::uint32_t leading_number(const std::string &text, std::size_t from = 0)
{
    // 64 bits wide so that one more digit on a number up to 0xffffffff cannot overflow before the
    // check below caps it.
    std::uint64_t number = 0;
    for (std::size_t i = from; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]));
         ++i) {
        number = number * 10 + static_cast<unsigned>(text[i] - '0');
        if (number > 0xffffffffu)
            return 0xffffffffu;
    }
    return static_cast<std::uint32_t>(number);
}

// Picks the node class by exact, case-sensitive element name. A directive without a class of its
// own gets the base node, which carries its value through as plain text.
node_ptr make_node_for(const std::string &name)
{
    if (name == "error_log")
        return std::make_shared<NginxConfigurationErrorLogNode>();
    if (name == "listen")
        return std::make_shared<NginxConfigurationListenNode>();
    if (name == "location")
        return std::make_shared<NginxConfigurationLocationNode>();
    if (name == "root")
        return std::make_shared<NginxConfigurationRootNode>();
    if (name == "alias")
        return std::make_shared<NginxConfigurationAliasNode>();
    return std::make_shared<NginxConfigurationNode>(name);
}

// The text of a whole parameter, unquoted when it is one quoted token.
std::string unquoted(const std::string &text)
{
    if (text.empty() || (text[0] != '"' && text[0] != '\''))
        return text;
    // Only a text that is one quoted token loses its quotes: "a b" in quotes becomes a b, while a
    // quoted token followed by another word stays as it is. An unclosed quote comes back from the
    // tokenizer still equal to the text, so it is kept too.
    std::vector<std::string> tokens;
    if (tokenize_nginx_value(text, tokens) && tokens.size() == 1 && tokens[0] != text)
        return tokens[0];
    return text;
}

} // namespace

// Tells a missing attribute (no value) from an empty one (an empty string); the read_value methods
// rely on this to override a field only when the attribute exists. xmlGetProp returns a copy that
// the caller owns, hence the xmlFree once it is in the string.
std::optional<std::string> xml_attribute(xmlNode *element, const char *name)
{
    if (!element)
        return std::nullopt;
    xmlChar *value = xmlGetProp(element, reinterpret_cast<const xmlChar *>(name));
    if (!value)
        return std::nullopt;
    std::string text(reinterpret_cast<const char *>(value));
    xmlFree(value);
    return text;
}

std::string trim_nginx_text(const std::string &text)
{
    return boost::algorithm::trim_copy(text);
}

// Splits at spaces, replacing whatever tokens held; false means no token was found. Tokens are
// trimmed and empty ones dropped, so repeated spaces do no harm, but an empty quoted token
// vanishes as well. Quotes count only at the start of a token: a"b c" gives a"b and c".
bool tokenize_nginx_value(const std::string &text, std::vector<std::string> &tokens)
{
    tokens.clear();
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::string token;
        const char first = text[pos];
        if (first == '"' || first == '\'') {
            // A closing quote is one followed by a space or the end of the text;
            // a backslash takes the quote or backslash after it literally.
            std::string inner;
            std::size_t i = pos + 1;
            bool closed = false;
            for (; i < text.size(); ++i) {
                const char c = text[i];
                if (c == '\\' && i + 1 < text.size() &&
                    (text[i + 1] == first || text[i + 1] == '\\')) {
                    inner += text[++i];
                } else if (c == first && (i + 1 == text.size() || text[i + 1] == ' ')) {
                    closed = true;
                    break;
                } else {
                    inner += c;
                }
            }
            if (closed) {
                token = inner;
                pos = i + 2; // past the quote and the space after it
            } else {
                // Without a closing quote the rest of the text becomes one token, opening quote
                // and backslashes included.
                token = text.substr(pos);
                pos = text.size();
            }
        } else {
            const std::size_t space = text.find(' ', pos);
            if (space == std::string::npos) {
                token = text.substr(pos);
                pos = text.size();
            } else {
                token = text.substr(pos, space - pos);
                pos = space + 1;
            }
        }
        token = trim_nginx_text(token);
        if (!token.empty())
            tokens.push_back(token);
    }
    return !tokens.empty();
}

// Decides whether a token can be written without quotes. The test is a short list of allowed
// characters, so spaces, semicolons, braces, quotes, "$" and non-ASCII bytes all lead to quoting.
bool is_plain_nginx_token(const std::string &text)
{
    if (text.empty())
        return false;
    for (const char c : text) {
        // strchr also finds the terminating zero of its list, so a zero byte inside the text has
        // to be turned down separately.
        if (!std::isalnum(static_cast<unsigned char>(c)) &&
            (c == '\0' || !std::strchr("/._-~:@+,=[]", c)))
            return false;
    }
    return true;
}

// Puts the text in double quotes with a backslash before each quote or backslash, the escapes
// tokenize_nginx_value undoes. Gives nothing for invalid UTF-8 or control characters, line breaks
// included; callers must treat that as a refusal.
std::optional<std::string> quote_nginx_token(const std::string &text)
{
    if (!is_valid_utf8(text))
        return std::nullopt;
    std::string quoted = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f)
            return std::nullopt;
        if (c == '"' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

// Adds one token to a space-separated list, quoting it only when needed. On false, for an empty or
// unquotable token, out is left unchanged.
bool append_quoted_token(std::string &out, const std::string &token)
{
    if (token.empty())
        return false;
    std::string text = token;
    if (!is_plain_nginx_token(token)) {
        const auto quoted = quote_nginx_token(token);
        if (!quoted)
            return false;
        text = *quoted;
    }
    if (!out.empty())
        out += ' ';
    out += text;
    return true;
}

// Ignores case and returns a level counted from 1, "warn" being 4. An unknown name gives 5,
// "error", the same fallback error_log_level_name uses for a number out of range.
int error_log_level(const std::string &name)
{
    for (int i = 0; i < level_count; ++i) {
        if (boost::algorithm::iequals(name, level_names[i]))
            return i + 1;
    }
    return 5;
}

std::string error_log_level_name(int level)
{
    return level >= 1 && level <= level_count ? level_names[level - 1] : "error";
}

// ---- NginxConfigurationNode ----

NginxConfigurationNode::NginxConfigurationNode(std::string name, bool multiple, bool block)
    : log(logging::make_logger(std::string())), multiple(multiple), block(block),
      name(std::move(name))
{
}

std::string NginxConfigurationNode::read_value(xmlNode *from)
{
    // A missing attribute leaves the value the node already had.
    if (const auto text = xml_attribute(from, "value"))
        value = *text;
    return value;
}

std::string NginxConfigurationNode::compose_value()
{
    return value;
}

// Fills this node from its element and, for a block, builds the subtree recursively. The element
// is remembered, not copied, so the XML document has to outlive the node for as long as it may be
// saved.
bool NginxConfigurationNode::load_config_node(xmlNode *from)
{
    if (!from)
        return false;
    name = reinterpret_cast<const char *>(from->name);
    read_value(from);
    if (block) {
        for (xmlNode *child = from->children; child; child = child->next) {
            // Text between the tags and XML comments are children as well, but not directives.
            if (child->type != XML_ELEMENT_NODE)
                continue;
            auto node = make_node_for(reinterpret_cast<const char *>(child->name));
            node->load_config_node(child);
            add_child(node);
        }
    }
    element = from;
    return true;
}

bool NginxConfigurationNode::save_config_node()
{
    if (!element)
        return false;
    const std::string text = compose_value();
    // An empty text leaves the attribute as it was. The compose_value methods return an empty
    // string to refuse something that cannot be quoted, so a refused edit keeps the old value in
    // the document.
    if (!text.empty())
        xmlSetProp(element, reinterpret_cast<const xmlChar *>("value"),
                   reinterpret_cast<const xmlChar *>(text.c_str()));
    for (const auto &entry : children) {
        for (const auto &child : entry.second)
            child->save_config_node();
    }
    return true;
}

// Children are grouped by name. A second child of the same name is kept only if its node allows
// multiples; otherwise the first one stays and a warning is logged.
void NginxConfigurationNode::add_child(const node_ptr &child)
{
    auto &list = children[child->name];
    if (child->multiple || list.empty()) {
        list.push_back(child);
        return;
    }
    MK_LOG(log, logging::warning) << "Failed to load duplicated config node: \"" << child->name
                                  << "\"";
}

// Creates the XML element for child, writes its value, and places it before insertion_point if
// given, else after the last element of the same name, else at the end. This node must already
// have an element.
bool NginxConfigurationNode::add_child_element(xmlNode *insertion_point, xmlDoc *document,
                                               const node_ptr &child)
{
    if (!element)
        return false;
    xmlNode *added = xmlNewDocNode(document, nullptr,
                                   reinterpret_cast<const xmlChar *>(child->name.c_str()), nullptr);
    if (!added)
        return false;
    // Has to come before saving, which does nothing for a node without an element.
    child->element = added;
    child->save_config_node();

    xmlNode *last_same = nullptr;
    for (xmlNode *n = element->children; n; n = n->next) {
        if (n->type == XML_ELEMENT_NODE && child->name == reinterpret_cast<const char *>(n->name))
            last_same = n;
    }
    if (insertion_point)
        xmlAddPrevSibling(insertion_point, added);
    else if (last_same)
        xmlAddNextSibling(last_same, added);
    else
        xmlAddChild(element, added);
    add_child(child);
    return true;
}

// ---- listen ----

std::string NginxConfigurationListenNode::read_value(xmlNode *from)
{
    value = trim_nginx_text(NginxConfigurationNode::read_value(from));
    std::vector<std::string> tokens;
    if (tokenize_nginx_value(value, tokens)) {
        const std::string &first = tokens[0];
        // Splits at the last colon, so the colons inside a bracketed IPv6 address stay in the
        // address: [::1]:8000 gives [::1] and 8000. Without a colon, 8000 is taken as the port,
        // and localhost, having no leading digits, as the address.
        const std::size_t colon = first.rfind(':');
        if (colon == std::string::npos) {
            port = leading_number(first);
            if (port == 0)
                address = first;
        } else {
            address = first.substr(0, colon);
            port = leading_number(first, colon + 1);
        }
        // From here on value holds only the options after the address, so compose_value can put a
        // changed address or port in front. They are quoted again because the tokenizer removed
        // their quotes.
        std::string rest;
        for (std::size_t i = 1; i < tokens.size(); ++i)
            append_quoted_token(rest, tokens[i]);
        value = trim_nginx_text(rest);
    }
    // A port attribute that is 0 or has no leading digits is ignored.
    if (const auto text = xml_attribute(from, "port")) {
        if (const std::uint32_t number = leading_number(*text))
            port = number;
    }
    return value;
}

std::string NginxConfigurationListenNode::compose_value()
{
    std::string text;
    if (!address.empty() || port != 0) {
        text = address;
        if (!address.empty() && port != 0)
            text += ':';
        if (port != 0)
            text += std::to_string(port);
    } else {
        text = "localhost";
    }
    if (!value.empty())
        text += ' ' + value;
    return text;
}

// ---- location ----

std::string NginxConfigurationLocationNode::read_value(xmlNode *from)
{
    value = trim_nginx_text(NginxConfigurationNode::read_value(from));
    std::vector<std::string> tokens;
    if (tokenize_nginx_value(value, tokens)) {
        // With two or more tokens the first is the modifier and the second the URI, as in "=
        // /status"; a single token is the URI, and match keeps what it had.
        if (tokens.size() >= 2) {
            match = tokens[0];
            uri = tokens[1];
        } else {
            uri = tokens[0];
        }
    }
    if (const auto text = xml_attribute(from, "match"))
        match = trim_nginx_text(*text);
    if (const auto text = xml_attribute(from, "uri"))
        uri = trim_nginx_text(*text);
    return value;
}

// With an empty match the text begins with a space, which read_value trims off again. The modifier
// is written as it is; only the URI is quoted, when it is not plain.
std::string NginxConfigurationLocationNode::compose_value()
{
    if (uri.empty() || is_plain_nginx_token(uri))
        return match + " " + uri;
    const auto quoted = quote_nginx_token(uri);
    if (!quoted) {
        MK_LOG(log, logging::error) << "Refused a location that cannot be quoted";
        return std::string();
    }
    return match + " " + *quoted;
}

// ---- error_log ----

std::string NginxConfigurationErrorLogNode::read_value(xmlNode *from)
{
    value = trim_nginx_text(NginxConfigurationNode::read_value(from));
    std::vector<std::string> tokens;
    if (tokenize_nginx_value(value, tokens)) {
        file = tokens[0];
        // A value with just a file name leaves the level as it was.
        if (tokens.size() > 1)
            level = error_log_level(tokens[1]);
    }
    if (const auto text = xml_attribute(from, "file"))
        file = *text;
    if (const auto text = xml_attribute(from, "level"))
        level = error_log_level(*text);
    return value;
}

// An empty file stands for stderr, so with level 5 the text is "stderr error".
std::string NginxConfigurationErrorLogNode::compose_value()
{
    std::string text;
    if (file.empty()) {
        text = "stderr";
    } else if (!append_quoted_token(text, file)) {
        MK_LOG(log, logging::error) << "Refused an error log path that cannot be quoted";
        return std::string();
    }
    return text + " " + error_log_level_name(level);
}

// ---- root, alias ----

std::string NginxConfigurationPathNode::read_value(xmlNode *from)
{
    value = trim_nginx_text(NginxConfigurationNode::read_value(from));
    // The whole value is the path, so an unquoted path containing spaces is kept in one piece
    // instead of being cut at the first space.
    path = unquoted(value);
    if (const auto text = xml_attribute(from, "path"))
        path = trim_nginx_text(*text);
    return value;
}

// Quotes even a plain path, so /srv/a is written with quotes around it; read_value takes them off
// again. An empty path becomes ".".
std::string NginxConfigurationPathNode::compose_value()
{
    if (path.empty())
        return ".";
    const auto quoted = quote_nginx_token(path);
    if (!quoted) {
        MK_LOG(log, logging::error) << "Refused a " << name << " path that cannot be quoted";
        return std::string();
    }
    return *quoted;
}

} // namespace NginxConfiguration

// The remote-access web server's configuration is an XML document in which each
// element is one nginx directive: the element's name is the directive's, its
// "value" attribute the directive's parameters as nginx text, and child elements
// make it a block. These nodes are views of single directive elements: they parse
// the parameters of the directives Meshkeeper edits into fields and write them
// back, quoting every text that is not plain so that it stays one inert parameter.
#pragma once

#include "logging/logging.h"

#include <libxml/tree.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace NginxConfiguration {

class NginxConfigurationNode;
using node_ptr = std::shared_ptr<NginxConfigurationNode>;

class NginxConfigurationNode
{
public:
    // multiple: a parent may hold several directives of this name; block: the
    // element's child elements are loaded as child nodes.
    explicit NginxConfigurationNode(std::string name = std::string(), bool multiple = true,
                                    bool block = true);
    virtual ~NginxConfigurationNode() = default;

    // Takes the parameters from the element; the base keeps the "value" attribute.
    virtual std::string read_value(xmlNode *element);
    // The parameter text to write; empty leaves the element's value as it is.
    virtual std::string compose_value();

    // Loads the node (and, for a block, its children) from the element; false for
    // no element.
    bool load_config_node(xmlNode *element);
    // Writes the composed value into the element, then saves every child; false
    // when the node has no element.
    bool save_config_node();
    // Records a child; a second child of a single-instance name is dropped.
    void add_child(const node_ptr &child);
    // Makes an element for the child in this node's element: before the insertion
    // point when one is given, else after the last element of the child's name,
    // else last. False when this node has no element.
    bool add_child_element(xmlNode *insertion_point, xmlDoc *document, const node_ptr &child);

    logging::logger_type log;
    bool multiple;
    bool block;
    std::string name;
    std::string value;
    xmlNode *element = nullptr; // not owned
    std::map<std::string, std::vector<node_ptr>> children;
};

// A directive whose parameters are kept as they are ("autoindex", "deny", ...).
class NginxConfigurationGeneralNode : public NginxConfigurationNode
{
public:
    explicit NginxConfigurationGeneralNode(std::string name)
        : NginxConfigurationNode(std::move(name), false, false)
    {
    }
};

// "listen": address and port, further parameters kept in value.
class NginxConfigurationListenNode : public NginxConfigurationNode
{
public:
    NginxConfigurationListenNode() : NginxConfigurationNode("listen", true, false) {}
    std::string read_value(xmlNode *element) override;
    std::string compose_value() override;

    std::string address;
    std::uint32_t port = 0; // 0: none
};

// "location": the modifier and the URI.
class NginxConfigurationLocationNode : public NginxConfigurationNode
{
public:
    NginxConfigurationLocationNode() : NginxConfigurationNode("location", true, true) {}
    std::string read_value(xmlNode *element) override;
    std::string compose_value() override;

    std::string match;
    std::string uri;
};

// "error_log": the file and the level (1 debug ... 5 error ... 14 debug_imap).
class NginxConfigurationErrorLogNode : public NginxConfigurationNode
{
public:
    NginxConfigurationErrorLogNode() : NginxConfigurationNode("error_log", false, false) {}
    std::string read_value(xmlNode *element) override;
    std::string compose_value() override;

    std::string file;
    int level = 5;
};

// A directive of one path ("root", "alias"), always written in double quotes.
// nginx still expands variables inside quotes in these two, so a path given
// here must not hold "$".
class NginxConfigurationPathNode : public NginxConfigurationNode
{
public:
    explicit NginxConfigurationPathNode(std::string name)
        : NginxConfigurationNode(std::move(name), true, false)
    {
    }
    std::string read_value(xmlNode *element) override;
    std::string compose_value() override;

    std::string path;
};

class NginxConfigurationRootNode : public NginxConfigurationPathNode
{
public:
    NginxConfigurationRootNode() : NginxConfigurationPathNode("root") {}
};

class NginxConfigurationAliasNode : public NginxConfigurationPathNode
{
public:
    NginxConfigurationAliasNode() : NginxConfigurationPathNode("alias") {}
};

// Splits parameter text at spaces; a parameter in double or single quotes is one
// token without its quotes and escapes (a quote never closed stays part of its
// token). True when at least one token results.
bool tokenize_nginx_value(const std::string &text, std::vector<std::string> &tokens);

// Appends one parameter, after a space when out is not empty: as it is when it is
// plain (letters, digits and "/._-~:@+,=[]"), else through quote_nginx_token.
// False, with nothing appended, for an empty token or one that cannot be quoted.
bool append_quoted_token(std::string &out, const std::string &token);

// The one quoting of outside text: double quotes around it, a backslash before
// every '"' and '\'. Control characters (NUL included) and text that is not valid
// UTF-8 are refused: empty result.
std::optional<std::string> quote_nginx_token(const std::string &text);

// Whether text is one plain parameter that needs no quotes.
bool is_plain_nginx_token(const std::string &text);

// Removes white space (as the process's locale classes it) from both ends.
std::string trim_nginx_text(const std::string &text);

// Error-log level by name, ignoring case; 5 ("error") for an unknown name.
int error_log_level(const std::string &name);
// The name of a level; "error" outside 1..14.
std::string error_log_level_name(int level);

// The attribute's text, or nothing when the element has no such attribute.
std::optional<std::string> xml_attribute(xmlNode *element, const char *name);

} // namespace NginxConfiguration

/*
 * Turns the remote-access configuration XML into the map of shared folders and back, and keeps
 * such a text in a settings file beside an auto-start flag. Applying a text merges it into
 * shared_folders, and serializing writes the map out in the same form. Saving and loading treat
 * the text as opaque and never touch the map, so a loaded text takes effect only once it is
 * applied. The lists of served folders are worked out from the map and the disk at each call. Map
 * and disk may disagree: a configured folder that is missing stays in the map.
 */
#include "remote_access/workstation_remote_access_service_base.h"

#include "devedaz_utility/devedaz_utility.h"
#include "remote_access/nginx_configuration_node.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem.hpp>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>

namespace fs = boost::filesystem;
using NginxConfiguration::xml_attribute;

namespace {

// Nothing is fetched over the network while parsing, and libxml2 prints no messages of its own; a
// failure shows only as a null document, which the callers must check.
const int parse_options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

// Freeing the document frees its whole tree, so an xmlNode pointer is valid only while the
// document_ptr it came from lives.
struct document_deleter
{
    void operator()(xmlDoc *document) const { xmlFreeDoc(document); }
};
using document_ptr = std::unique_ptr<xmlDoc, document_deleter>;

// Only the pointer type changes: nothing is copied or converted, and the result lives no longer
// than text does.
const xmlChar *x(const char *text)
{
    return reinterpret_cast<const xmlChar *>(text);
}

// Accepts null, so an absent root fails like a wrong one. The type test passes over the whitespace
// and comments that sit between elements as sibling nodes.
bool named(xmlNode *node, const char *name)
{
    return node && node->type == XML_ELEMENT_NODE && xmlStrcmp(node->name, x(name)) == 0;
}

std::string node_name(xmlNode *node)
{
    return node && node->name ? reinterpret_cast<const char *>(node->name) : std::string();
}

std::string text_content(xmlNode *node)
{
    // libxml2 returns a fresh copy with the escapes already resolved, which has to be released
    // with xmlFree.
    xmlChar *content = xmlNodeGetContent(node);
    if (!content)
        return std::string();
    std::string text(reinterpret_cast<const char *>(content));
    xmlFree(content);
    return text;
}

// "true" or "1" in any letter case is true; any other value false; a missing or
// empty attribute keeps the default (false).
bool flag_attribute(xmlNode *element, const char *name)
{
    const auto value = xml_attribute(element, name);
    return value && (boost::algorithm::iequals(*value, "true") || *value == "1");
}

// A path as written into XML and served: its generic form. Here the native
// form already is, and a backslash is part of a name.
std::string to_generic_utf8_path(const std::string &path)
{
    return path;
}

bool is_served_category(const std::string &name)
{
    // The empty test is needed on its own: an empty name does not begin with a dot and would
    // otherwise count as served.
    return !name.empty() && name[0] != '.';
}

bool exists_now(const std::string &path)
{
    boost::system::error_code error;
    // The overload with an error code does not throw: a folder that cannot be examined counts as
    // missing, and the rest of the listing goes on.
    return !path.empty() && fs::exists(path, error);
}

} // namespace

workstation_remote_access_service_base::workstation_remote_access_service_base(
    const std::string &channel)
    : log_(logging::make_logger(channel)), executor_(1)
{
}

workstation_remote_access_service_base::~workstation_remote_access_service_base() = default;

// Works in three steps: check the document, collect its categories in a map of their own, then
// merge that into a copy of shared_folders. Each refusal returns before the member is touched.
bool workstation_remote_access_service_base::apply_remote_access_config(const std::string &xml)
{
    auto &global = logging::global_logger();
    try {
        // The text ends at its first NUL, as a C string does.
        const std::size_t length = std::strlen(xml.c_str());
        // The parser takes its size as an int; a longer text is not parsed at all and ends in the
        // same refusal as malformed XML.
        document_ptr document(length > INT_MAX
                                  ? nullptr
                                  : xmlReadMemory(xml.c_str(), static_cast<int>(length),
                                                  "RemoteAccess.xml", nullptr, parse_options));
        if (!document) {
            MK_LOG(log_, logging::error) << "Failed to parse remote access config xml";
            return false;
        }
        xmlNode *root = xmlDocGetRootElement(document.get());
        if (!named(root, "RemoteAccess")) {
            MK_LOG(log_, logging::error)
                << "Failed to read remote access config xml. Invalid root element: "
                << node_name(root);
            return false;
        }
        // The version is compared as text, so "1" or "1.00" is refused just as a missing attribute
        // is.
        const auto version = xml_attribute(root, "version");
        if (!version || *version != "1.0") {
            MK_LOG(log_, logging::error)
                << "Failed to read remote access config xml. Unsupported version: "
                << (version ? *version : "<null>");
            return false;
        }

        category_map parsed;
        // Several SharedFolders elements are allowed; their categories gather in the same map.
        for (xmlNode *folders = root->children; folders; folders = folders->next) {
            if (!named(folders, "SharedFolders"))
                continue;
            for (xmlNode *category = folders->children; category; category = category->next) {
                if (!named(category, "Category"))
                    continue;
                const std::string name = xml_attribute(category, "name").value_or("");
                if (name.empty())
                    MK_LOG(global, logging::error) << "Failed to get category name from xml";
                // The lookup creates the entry even when no Folder follows, which is how an empty
                // Category clears its list later. Two Category elements of one name add up: Music
                // with a, then Music with b, gives a and b. A nameless category is kept under the
                // empty name, which is not served.
                auto &list = parsed[name];
                for (xmlNode *entry = category->children; entry; entry = entry->next) {
                    if (!named(entry, "Folder"))
                        continue;
                    shared_folder folder;
                    // A Folder without a path is kept with an empty one; the check below passes
                    // over it, and exists_now keeps it from being served.
                    folder.path = xml_attribute(entry, "path").value_or("");
                    // A folder missing now (an unplugged drive) stays configured; it
                    // is only left out of what is served while it is missing. Any
                    // other failure to look (no access, a bad name) throws.
                    if (!folder.path.empty() && !fs::exists(fs::status(folder.path)))
                        MK_LOG(global, logging::error)
                            << "Failed to find shared folder: " << folder.path;
                    folder.read_write_access = flag_attribute(entry, "readWriteAccess");
                    folder.hidden = flag_attribute(entry, "hidden");
                    list.push_back(folder);
                }
            }
        }

        // Merged into a copy, so that a failure part-way changes nothing.
        category_map merged = shared_folders;
        // Lists are replaced whole, not joined. With Music holding a and Video holding b, a text
        // that has only an empty Music leaves Music empty and Video still holding b.
        for (const auto &category : parsed) {
            const std::string &name = category.first;
            MK_LOG(log_, logging::info)
                << (merged.count(name) ? "Updating existing remote access category configuration: "
                                       : "Adding new remote access category configuration: ")
                << name;
            merged[name] = category.second;
            if (category.second.empty())
                MK_LOG(log_, logging::info) << "Clearing remote access category: " << name;
            for (const shared_folder &folder : category.second)
                MK_LOG(log_, logging::info)
                    << "Category: " << name << " Folder: \"" << folder.path
                    << "\" ReadWrite: " << folder.read_write_access << " Hidden: " << folder.hidden;
        }
        // The swap comes last because it cannot throw: whatever can fail, the logging included, is
        // done by now.
        shared_folders.swap(merged);
        return true;
    } catch (const std::exception &) {
        MK_LOG(log_, logging::error) << "Exception caught while parsing remote access config xml";
        return false;
    }
}

void workstation_remote_access_service_base::serialize_shared_folders(std::string &out)
{
    try {
        document_ptr document(xmlNewDoc(x("1.0")));
        xmlNode *root = xmlNewDocNode(document.get(), nullptr, x("RemoteAccess"), nullptr);
        // From here the document owns the root and all that is added below it, so freeing the
        // document is the only cleanup needed.
        xmlDocSetRootElement(document.get(), root);
        if (!xmlSetProp(root, x("version"), x("1.0")))
            MK_LOG(log_, logging::warning) << "Failed to set settings xml version";
        xmlNode *folders = xmlNewChild(root, nullptr, x("SharedFolders"), nullptr);
        for (const auto &category : shared_folders) {
            // An emptied category is not written. Applying the text to an empty map therefore
            // serves the same folders, but applying it to a map that still has folders in that
            // category does not clear them.
            if (category.second.empty())
                continue;
            xmlNode *element = xmlNewChild(folders, nullptr, x("Category"), nullptr);
            xmlSetProp(element, x("name"), x(category.first.c_str()));
            for (const shared_folder &folder : category.second) {
                xmlNode *entry = xmlNewChild(element, nullptr, x("Folder"), nullptr);
                // The value is copied and is escaped when the document is dumped, so a path with
                // an ampersand or a quote goes in as it is, and the temporary string may end with
                // this statement.
                xmlSetProp(entry, x("path"), x(to_generic_utf8_path(folder.path).c_str()));
                xmlSetProp(entry, x("readWriteAccess"),
                           x(folder.read_write_access ? "true" : "false"));
                xmlSetProp(entry, x("hidden"), x(folder.hidden ? "true" : "false"));
            }
        }
        xmlChar *text = nullptr;
        int size = 0;
        xmlDocDumpMemory(document.get(), &text, &size);
        // Throwing leads to the handler below, with out not yet assigned.
        if (!text)
            throw std::runtime_error("no memory");
        out.assign(reinterpret_cast<const char *>(text), static_cast<std::size_t>(size));
        xmlFree(text);
    } catch (const std::exception &) {
        MK_LOG(log_, logging::error) << "Exception caught while serializing settings xml to string";
    }
}

bool workstation_remote_access_service_base::save_settings(bool auto_startup,
                                                           const std::string &configuration)
{
    try {
        const std::string path = settings_file_path();
        document_ptr document(xmlNewDoc(x("1.0")));
        xmlNode *root = xmlNewDocNode(document.get(), nullptr, x("RemoteAccess"), nullptr);
        xmlDocSetRootElement(document.get(), root);
        if (!xmlSetProp(root, x("version"), x("1.0")))
            MK_LOG(log_, logging::warning) << "Failed to set settings xml version";
        xmlNewTextChild(root, nullptr, x("AutoStartup"), x(auto_startup ? "1" : "0"));
        // The configuration goes in as text, not as nested elements: its angle brackets and
        // ampersands are escaped on writing, and load_settings gets the same text back.
        // xmlNewChild would instead read an ampersand as the start of an entity.
        xmlNewTextChild(root, nullptr, x("ConfigData"), x(configuration.c_str()));

        xmlChar *text = nullptr;
        int size = 0;
        xmlDocDumpFormatMemory(document.get(), &text, &size, 1);
        // Stays false when the dump yields no text, so that case and a failed write share one
        // message and one result.
        bool saved = false;
        if (text) {
            // Written through a temporary file: a reader never meets half a file,
            // and a read-only file is replaced all the same.
            saved = zel::devedaz_utility::write_file_atomically(
                path,
                std::string(reinterpret_cast<const char *>(text), static_cast<std::size_t>(size)),
                0600);
            xmlFree(text);
        }
        if (!saved) {
            MK_LOG(log_, logging::error) << "Failed to save remote access setting file: " << path;
            return false;
        }
        return true;
    } catch (const std::exception &) {
        MK_LOG(log_, logging::error) << "Exception caugth while saving settings xml";
        return false;
    }
}

bool workstation_remote_access_service_base::load_settings(bool &auto_startup,
                                                           std::string &configuration)
{
    try {
        const std::string path = settings_file_path();
        // A missing file and a malformed one both give a null document, which the root test below
        // turns into false.
        document_ptr document(xmlReadFile(path.c_str(), nullptr, parse_options));
        xmlNode *root = document ? xmlDocGetRootElement(document.get()) : nullptr;
        if (!named(root, "RemoteAccess")) {
            MK_LOG(log_, logging::debug) << "Failed to read settings xml. Invalid root element";
            return false;
        }
        const auto version = xml_attribute(root, "version");
        if (!version || *version != "1.0") {
            MK_LOG(log_, logging::error) << "Failed to read settings xml. Unsupported version: "
                                         << (version ? *version : "<null>");
            return false;
        }
        for (xmlNode *child = root->children; child; child = child->next) {
            if (named(child, "AutoStartup")) {
                const std::string text = text_content(child);
                // The text is not trimmed: " 1 " reads as false, as does anything else but "1" or
                // "true". Where the element occurs twice, the last one counts.
                auto_startup = text == "1" || boost::algorithm::iequals(text, "true");
            } else if (named(child, "ConfigData")) {
                configuration = text_content(child);
            }
        }
        return true;
    } catch (const std::exception &) {
        MK_LOG(log_, logging::error) << "Exception caugth while loading settings xml";
        return false;
    }
}

// Built on get_served_folders, so both give the same folders in the same order; a folder listed in
// two categories appears twice.
void workstation_remote_access_service_base::get_shared_folder_paths(
    std::vector<std::string> &paths)
{
    std::vector<served_folder> folders;
    get_served_folders(folders);
    for (const served_folder &folder : folders)
        paths.push_back(to_generic_utf8_path(folder.path));
}

// Appends in the order of the category names and, within a category, as configured. Existence is
// tested at each call, so a drive plugged in again is back at the next call without a new
// configuration.
void workstation_remote_access_service_base::get_served_folders(std::vector<served_folder> &folders)
{
    for (const auto &category : shared_folders) {
        if (!is_served_category(category.first))
            continue;
        for (const shared_folder &folder : category.second) {
            if (!exists_now(folder.path))
                continue;
            served_folder served;
            served.category = category.first;
            served.path = folder.path;
            served.read_write_access = folder.read_write_access;
            served.hidden = folder.hidden;
            folders.push_back(served);
        }
    }
}

// Being static, it has no object whose log_ it could use and writes to the global log.
void workstation_remote_access_service_base::firewall_logging(const char *format, ...)
{
    char buffer[2048];
    va_list arguments;
    va_start(arguments, format);
    // The size given bounds the write, terminator included: of 3000 characters the first 2047 are
    // logged.
    std::vsnprintf(buffer, sizeof buffer, format, arguments);
    va_end(arguments);
    MK_LOG(logging::global_logger(), logging::info)
        << "[workstation_remote_access_service::logging] " << buffer;
}

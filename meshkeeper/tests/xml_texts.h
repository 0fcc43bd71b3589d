// A parsed XML text whose elements the tests read by name.
#pragma once

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <string>
#include <vector>

// Owns one libxml2 document for its whole life. Copying is deleted because two owners would free
// the same tree. Text that does not parse leaves a null document, and both lookups then return
// empty lists.
class xml_texts
{
public:
    // XML_PARSE_NONET bars network fetches during parsing; "test.xml" only serves as the
    // document's name in messages and as its base address.
    explicit xml_texts(const std::string &text)
        : document_(xmlReadMemory(text.data(), static_cast<int>(text.size()), "test.xml", nullptr,
                                  XML_PARSE_NONET))
    {
    }
    // xmlFreeDoc accepts null, so a failed parse needs no check.
    ~xml_texts() { xmlFreeDoc(document_); }
    xml_texts(const xml_texts &) = delete;
    xml_texts &operator=(const xml_texts &) = delete;

    bool parsed() const { return document_ != nullptr; }
    // The text of every element of that name, in document order.
    std::vector<std::string> texts(const std::string &name) const
    {
        std::vector<std::string> out;
        if (document_)
            collect(xmlDocGetRootElement(document_), name, out);
        return out;
    }
    // The names of the child elements of the first element of that name.
    std::vector<std::string> children(const std::string &name) const
    {
        // Stays empty both when no element has the name and when the element has no child
        // elements. Text between the children, such as indentation, is skipped.
        std::vector<std::string> out;
        if (const xmlNode *parent =
                document_ ? find(xmlDocGetRootElement(document_), name) : nullptr)
            for (const xmlNode *child = parent->children; child; child = child->next)
                if (child->type == XML_ELEMENT_NODE)
                    out.emplace_back(reinterpret_cast<const char *>(child->name));
        return out;
    }

private:
    // Searches each element, then its subtree, then its next sibling. In <a><b><c/></b><c/></a> a
    // search for c finds the one inside b.
    static const xmlNode *find(const xmlNode *node, const std::string &name)
    {
        for (; node; node = node->next) {
            if (node->type != XML_ELEMENT_NODE)
                continue;
            if (name == reinterpret_cast<const char *>(node->name))
                return node;
            if (const xmlNode *found = find(node->children, name))
                return found;
        }
        return nullptr;
    }
    // Goes on into elements that matched, so nested ones of the same name are listed too:
    // <a>1<a>2</a></a> gives "12" and then "2", since an element's content includes its
    // descendants' text.
    static void collect(xmlNode *node, const std::string &name, std::vector<std::string> &out)
    {
        for (; node; node = node->next) {
            if (node->type != XML_ELEMENT_NODE)
                continue;
            if (name == reinterpret_cast<const char *>(node->name)) {
                // libxml2 returns an allocated copy, which is copied into the string and then
                // released with xmlFree.
                xmlChar *content = xmlNodeGetContent(node);
                out.emplace_back(reinterpret_cast<const char *>(content));
                xmlFree(content);
            }
            collect(node->children, name, out);
        }
    }

    xmlDoc *document_;
};

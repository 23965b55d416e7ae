// Small, bounded XML reader for the search results: parses a whole document
// into a tree and walks it with a main position among siblings and a child
// position below it, the navigation the discovery code is written against.
#ifndef MINTARO_XML_READER_H
#define MINTARO_XML_READER_H

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

class XmlReader {
public:
    // Limits on what a search result may hold; larger documents are refused.
    static constexpr size_t kMaxDocumentBytes = 64 * 1024;
    static constexpr int kMaxDepth = 32;
    static constexpr size_t kMaxElements = 4096;

    XmlReader();
    ~XmlReader();
    XmlReader(const XmlReader&) = delete;
    XmlReader& operator=(const XmlReader&) = delete;

    // Parses text (UTF-8 or ASCII). False when it is not one well-formed
    // element tree; the reader is then empty and every find fails.
    bool SetDoc(const char* text);

    // Next element named name among the siblings after the main position
    // (from the first sibling after ResetMainPos); it becomes the main position.
    bool FindElem(const char* name);
    // Next child named name of the main element after the child position.
    bool FindChildElem(const char* name);
    // The main element becomes the parent level; its children become the siblings.
    bool IntoElem();
    // Back up one level: the old parent becomes the main position.
    bool OutOfElem();
    void ResetMainPos();
    void ResetChildPos();

    // Character data directly inside the main (child) element, entities decoded.
    std::string GetData() const;
    std::string GetChildData() const;

    struct Element;  // one parsed element; opaque outside the reader

private:
    std::unique_ptr<Element> root_;  // synthetic holder of the document element
    Element* parent_ = nullptr;
    Element* main_ = nullptr;
    Element* child_ = nullptr;
};

#endif

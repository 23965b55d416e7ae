/*
 * Parses a whole UTF-8 or ASCII text into a tree of elements under a synthetic holder, then walks
 * it with three cursors: the parent level being searched, the main element at that level, and a
 * child of the main element. Parser makes one recursive pass within the depth and element limits,
 * decoding entities into each element's text and skipping attributes, comments and processing
 * instructions. SetDoc keeps the tree only when the whole text parses, and the navigation methods
 * move the cursors forward, or one level up or down.
 */
#include "xml_reader.h"

#include <cstring>

struct XmlReader::Element {
    std::string name;
    // Character data and CDATA of this element only: the runs before, between and after its child
    // elements, joined with nothing between them.
    std::string text;
    // Parent element, used by OutOfElem; only the holder has none, which stops OutOfElem at the
    // document element's level.
    Element* up = nullptr;
    std::vector<std::unique_ptr<Element>> children;
};

namespace {

class Parser {
public:
    Parser(const char* text, size_t size) : p_(text), end_(text + size) {}

    bool ParseDocument(XmlReader::Element* holder);

private:
    bool StartsWith(const char* s) const {
        size_t n = std::strlen(s);
        return static_cast<size_t>(end_ - p_) >= n && std::memcmp(p_, s, n) == 0;
    }
    bool SkipPast(const char* s) {
        size_t n = std::strlen(s);
        for (const char* q = p_; static_cast<size_t>(end_ - q) >= n; ++q) {
            if (std::memcmp(q, s, n) == 0) {
                p_ = q + n;
                return true;
            }
        }
        return false;
    }
    void SkipSpace() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\r' || *p_ == '\n')) ++p_;
    }
    // Any byte except whitespace, '>', '/', '=', '<' and quotes counts, so UTF-8 names pass and no
    // stricter naming rule is checked.
    static bool NameChar(char c) {
        return c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '>' && c != '/' && c != '=' &&
               c != '<' && c != '"' && c != '\'';
    }
    bool ParseName(std::string* name) {
        const char* start = p_;
        while (p_ < end_ && NameChar(*p_)) ++p_;
        if (p_ == start) return false;
        name->assign(start, p_);
        return true;
    }
    bool SkipMisc();  // comments, processing instructions, doctype
    bool ParseElement(XmlReader::Element* up, int depth);
    bool AppendText(const char* from, const char* to, std::string* out);

    const char* p_;
    const char* end_;
    size_t elements_ = 0;
};

// Encodes one code point; for example, 0xE9 gives 0xC0 | (0xE9 >> 6) = 0xC3, then 0x80 | (0xE9 &
// 0x3F) = 0xA9.
void AppendUtf8(unsigned long code, std::string* out) {
    if (code < 0x80) {
        out->push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out->push_back(static_cast<char>(0xC0 | (code >> 6)));
        out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out->push_back(static_cast<char>(0xE0 | (code >> 12)));
        out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out->push_back(static_cast<char>(0xF0 | (code >> 18)));
        out->push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

bool Parser::AppendText(const char* from, const char* to, std::string* out) {
    while (from < to) {
        if (*from != '&') {
            out->push_back(*from++);
            continue;
        }
        const char* semi = static_cast<const char*>(std::memchr(from, ';', static_cast<size_t>(to - from)));
        // The entity, from '&' to ';', may span at most 11 bytes, so "&#x10FFFF;" fits; an unknown
        // or unterminated entity fails the whole document.
        if (!semi || semi - from > 10) return false;
        std::string entity(from + 1, semi);
        if (entity == "lt") out->push_back('<');
        else if (entity == "gt") out->push_back('>');
        else if (entity == "amp") out->push_back('&');
        else if (entity == "quot") out->push_back('"');
        else if (entity == "apos") out->push_back('\'');
        else if (entity.size() > 1 && entity[0] == '#') {
            bool hex = entity[1] == 'x' || entity[1] == 'X';
            const char* digits = entity.c_str() + (hex ? 2 : 1);
            if (*digits == '\0') return false;
            unsigned long code = 0;
            for (const char* d = digits; *d; ++d) {
                int v;
                if (*d >= '0' && *d <= '9') v = *d - '0';
                else if (hex && *d >= 'a' && *d <= 'f') v = *d - 'a' + 10;
                else if (hex && *d >= 'A' && *d <= 'F') v = *d - 'A' + 10;
                else return false;
                code = code * (hex ? 16 : 10) + static_cast<unsigned long>(v);
                // Checked after each digit, so code never grows past 0x10FFFF * 16 + 15 and cannot
                // overflow.
                if (code > 0x10FFFF) return false;
            }
            if (code == 0) return false;
            AppendUtf8(code, out);
        } else {
            return false;
        }
        from = semi + 1;
    }
    return true;
}

bool Parser::SkipMisc() {
    for (;;) {
        SkipSpace();
        if (StartsWith("<?")) {
            if (!SkipPast("?>")) return false;
        } else if (StartsWith("<!--")) {
            if (!SkipPast("-->")) return false;
        } else if (StartsWith("<!DOCTYPE")) {
            if (!SkipPast(">")) return false;
        } else {
            return true;
        }
    }
}

bool Parser::ParseElement(XmlReader::Element* up, int depth) {
    // The document element comes in at depth 1, so up to kMaxDepth levels may nest.
    if (depth > XmlReader::kMaxDepth || ++elements_ > XmlReader::kMaxElements) return false;
    ++p_;  // '<'
    auto element = std::make_unique<XmlReader::Element>();
    element->up = up;
    if (!ParseName(&element->name)) return false;

    // Attributes are not used by any reader of this document; skip them whole.
    for (;;) {
        SkipSpace();
        if (p_ >= end_) return false;
        if (*p_ == '>' || *p_ == '/') break;
        std::string attribute;
        if (!ParseName(&attribute)) return false;
        SkipSpace();
        if (p_ >= end_ || *p_ != '=') return false;
        ++p_;
        SkipSpace();
        if (p_ >= end_ || (*p_ != '"' && *p_ != '\'')) return false;
        char quote = *p_++;
        const char* close = static_cast<const char*>(std::memchr(p_, quote, static_cast<size_t>(end_ - p_)));
        if (!close) return false;
        p_ = close + 1;
    }

    XmlReader::Element* self = element.get();
    // The element joins its parent before its content is read; if parsing fails later, SetDoc
    // drops the whole partial tree along with the holder.
    up->children.push_back(std::move(element));
    if (*p_ == '/') {
        ++p_;
        if (p_ >= end_ || *p_ != '>') return false;
        ++p_;
        return true;
    }
    ++p_;  // '>'

    for (;;) {
        const char* textStart = p_;
        while (p_ < end_ && *p_ != '<') ++p_;
        if (!AppendText(textStart, p_, &self->text)) return false;
        if (p_ >= end_) return false;
        if (StartsWith("</")) {
            p_ += 2;
            std::string closing;
            if (!ParseName(&closing) || closing != self->name) return false;
            SkipSpace();
            if (p_ >= end_ || *p_ != '>') return false;
            ++p_;
            return true;
        }
        if (StartsWith("<!--")) {
            if (!SkipPast("-->")) return false;
        } else if (StartsWith("<![CDATA[")) {
            // Nine bytes is the length of "<![CDATA["; after SkipPast, p_ - 3 excludes "]]>", and
            // the content is kept raw, with no entity decoding.
            const char* start = p_ + 9;
            p_ = start;
            if (!SkipPast("]]>")) return false;
            self->text.append(start, p_ - 3);
        } else if (StartsWith("<?")) {
            if (!SkipPast("?>")) return false;
        } else if (!ParseElement(self, depth + 1)) {
            return false;
        }
    }
}

bool Parser::ParseDocument(XmlReader::Element* holder) {
    if (!SkipMisc() || p_ >= end_ || *p_ != '<') return false;
    if (!ParseElement(holder, 1)) return false;
    // Only comments, processing instructions, doctypes and whitespace may follow, so a second
    // top-level element fails.
    return SkipMisc() && p_ == end_;
}

XmlReader::Element* NextNamed(const std::vector<std::unique_ptr<XmlReader::Element>>& list,
                              XmlReader::Element* after, const char* name) {
    // With after null, the search starts at the first element; otherwise only elements after it
    // count, and if it is not in the list nothing is found.
    bool seen = after == nullptr;
    for (const auto& e : list) {
        if (!seen) {
            seen = e.get() == after;
            continue;
        }
        if (e->name == name) return e.get();
    }
    return nullptr;
}

}  // namespace

XmlReader::XmlReader() = default;
XmlReader::~XmlReader() = default;

bool XmlReader::SetDoc(const char* text) {
    root_.reset();
    // The cursors and the tree are cleared first, so after a failed parse every find fails.
    parent_ = main_ = child_ = nullptr;
    if (!text) return false;
    // strnlen reads at most one byte past the limit: a text of exactly kMaxDocumentBytes is
    // accepted, and one byte more is refused.
    size_t size = strnlen(text, kMaxDocumentBytes + 1);
    if (size > kMaxDocumentBytes) return false;
    auto holder = std::make_unique<Element>();
    Parser parser(text, size);
    if (!parser.ParseDocument(holder.get())) return false;
    root_ = std::move(holder);
    // The holder becomes the parent level, so the first FindElem finds the document element.
    parent_ = root_.get();
    return true;
}

bool XmlReader::FindElem(const char* name) {
    if (!parent_) return false;
    Element* found = NextNamed(parent_->children, main_, name);
    if (!found) return false;
    main_ = found;
    child_ = nullptr;
    return true;
}

bool XmlReader::FindChildElem(const char* name) {
    if (!main_) return false;
    Element* found = NextNamed(main_->children, child_, name);
    if (!found) return false;
    child_ = found;
    return true;
}

bool XmlReader::IntoElem() {
    if (!main_) return false;
    parent_ = main_;
    // child_ may be null, and then the next FindElem starts at the first child; for example, after
    // FindElem("a"), FindChildElem("b") and IntoElem, FindElem continues after b.
    main_ = child_;
    child_ = nullptr;
    return true;
}

bool XmlReader::OutOfElem() {
    if (!parent_ || !parent_->up) return false;
    // Reverses IntoElem: the old main element becomes the child position again, so FindChildElem
    // continues after it.
    child_ = main_;
    main_ = parent_;
    parent_ = parent_->up;
    return true;
}

void XmlReader::ResetMainPos() {
    main_ = nullptr;
    child_ = nullptr;
}

void XmlReader::ResetChildPos() { child_ = nullptr; }

std::string XmlReader::GetData() const { return main_ ? main_->text : std::string(); }

std::string XmlReader::GetChildData() const { return child_ ? child_->text : std::string(); }

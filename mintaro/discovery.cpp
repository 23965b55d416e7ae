/*
 * Turns the search library's XML results into heap records posted to the main window, and builds a
 * device row's MAC and version texts. HandleSearchResult runs OpenResult to check the root element
 * and the product series. It then posts either a zeroed MAC buffer for a gone device or a
 * SEARCH_DEVICE_INFO filled by FillRecord. The receiver owns whatever is posted, and it is freed
 * here only when the post fails. Each lookup rewinds the current level, and each section
 * FillRecord enters is left again before the next lookup.
 */
#include "discovery.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "xml_reader.h"

namespace {

const char kRoot[] = "multicastSearchResult";
const char kSeries[] = "ZYL";

// Replaces every non-overlapping match from left to right. The search resumes after each match in
// text, not in out, so a replacement that contains from is not matched again: "1.0beta" with
// "beta" → "(7)beta" gives "1.0(7)beta".
std::string ReplaceAll(const std::string& text, const std::string& from, const std::string& to) {
    std::string out;
    size_t pos = 0;
    for (size_t hit; (hit = text.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
        out.append(text, pos, hit - pos);
        out += to;
    }
    out.append(text, pos, std::string::npos);
    return out;
}

// Finds name among the children of the current level from the first one on,
// so sections and elements may stand in any order.
bool FindAnywhere(XmlReader& xml, const char* name) {
    xml.ResetMainPos();
    return xml.FindElem(name);
}

template <size_t N>
void ReadText(XmlReader& xml, const char* name, char (&field)[N]) {
    if (FindAnywhere(xml, name)) CopyFieldText(field, N, xml.GetData());
}

// Only a missing element yields fallback; a present element without leading digits yields 0.
int ReadNumber(XmlReader& xml, const char* name, int fallback) {
    return FindAnywhere(xml, name) ? ParseDecimal(xml.GetData()) : fallback;
}

// One tcpIp/ipAddr/item: its ip and mask children, in either order.
void ReadAddressItem(XmlReader& xml, char (&ip)[20], char (&mask)[20]) {
    xml.ResetChildPos();
    if (xml.FindChildElem("ip")) CopyFieldText(ip, sizeof(ip), xml.GetChildData());
    xml.ResetChildPos();
    if (xml.FindChildElem("mask")) CopyFieldText(mask, sizeof(mask), xml.GetChildData());
}

// Parses the document up to the product-series filter. Leaves the reader
// inside the root element. False when the result is to be dropped.
bool OpenResult(XmlReader& xml, const char* text, bool* hasProductInfo) {
    if (!xml.SetDoc(text) || !xml.FindElem(kRoot)) return false;
    xml.IntoElem();
    *hasProductInfo = FindAnywhere(xml, "productInfo");
    if (*hasProductInfo) {
        xml.IntoElem();
        bool pass = true;
        // This is a substring test, so any series text containing kSeries passes. A productInfo
        // without productSeries also passes, and a document without productInfo is never filtered.
        if (FindAnywhere(xml, "productSeries")) pass = xml.GetData().find(kSeries) != std::string::npos;
        xml.OutOfElem();
        if (!pass) return false;
    }
    return true;
}

void FillRecord(XmlReader& xml, bool hasProductInfo, SEARCH_DEVICE_INFO* info) {
    if (FindAnywhere(xml, "tcpIp")) {
        xml.IntoElem();
        if (FindAnywhere(xml, "ipAddr")) {
            xml.IntoElem();
            xml.ResetMainPos();
            // FindElem goes on after the first item instead of rewinding, so the second call finds
            // the next item sibling; any further items are ignored.
            if (xml.FindElem("item")) {
                ReadAddressItem(xml, info->ip1, info->mask1);
                if (xml.FindElem("item")) ReadAddressItem(xml, info->ip2, info->mask2);
            }
            xml.OutOfElem();
        }
        xml.OutOfElem();
    }
    if (FindAnywhere(xml, "port")) {
        xml.IntoElem();
        info->dataPort = ReadNumber(xml, "dataPort", 0);
        info->httpPort = ReadNumber(xml, "httpPort", 0);
        xml.OutOfElem();
    }
    if (hasProductInfo && FindAnywhere(xml, "productInfo")) {
        xml.IntoElem();
        ReadText(xml, "devName", info->devName);
        ReadText(xml, "productModel", info->productModel);
        ReadText(xml, "softwareVer", info->softwareVer);
        // info was value-initialised, so build stays 0 without productInfo and becomes -1 when
        // productInfo lacks build.
        info->build = ReadNumber(xml, "build", -1);
        xml.OutOfElem();
    }
}

}  // namespace

bool CopyFieldText(char* field, size_t size, const std::string& text) {
    // Only text.size() bytes are written. Any terminating NUL comes from the field already being
    // zero.
    if (text.size() > size) return false;
    std::memcpy(field, text.data(), text.size());
    return true;
}

int ParseDecimal(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    long long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        // The cap at INT_MAX + 1 keeps long digit runs from overflowing and lets "-2147483648"
        // negate to INT_MIN. For a positive text the cap is cut to INT_MAX below, so "99999999999"
        // gives 2147483647.
        if (value > static_cast<long long>(INT_MAX) + 1) value = static_cast<long long>(INT_MAX) + 1;
    }
    if (negative) value = -value;
    if (value > INT_MAX) value = INT_MAX;
    return static_cast<int>(value);
}

void HandleSearchResult(const WindowPoster& window, const char* mac, int event, const char* xml) {
    // Event 2 still needs the root and a passing series, so a gone device of another series posts
    // nothing.
    if (event != 1 && event != 2 && event != 3) return;
    XmlReader reader;
    bool hasProductInfo = false;
    if (!OpenResult(reader, xml, &hasProductInfo)) return;
    const std::string macText = mac ? std::string(mac) : std::string();

    if (event == 2) {
        // The buffer is value-initialised, so the MAC is NUL-padded; a 20-byte MAC fills it with
        // no NUL.
        char* gone = new (std::nothrow) char[kMacBufferSize]();
        if (!gone) return;
        CopyFieldText(gone, kMacBufferSize, macText);
        if (!window.Post(WM_SEARCH_RESULT, kSearchGone, reinterpret_cast<intptr_t>(gone))) delete[] gone;
        return;
    }

    auto* info = new (std::nothrow) SEARCH_DEVICE_INFO();
    if (!info) return;
    CopyFieldText(info->mac, sizeof(info->mac), macText);
    FillRecord(reader, hasProductInfo, info);
    if (!window.Post(WM_SEARCH_RESULT, kSearchSeen, reinterpret_cast<intptr_t>(info))) delete info;
}

void SearchCallback(const char* mac, int event, const char* xml, void* user) {
    HandleSearchResult(*static_cast<const WindowPoster*>(user), mac, event, xml);
}

std::string UpperMacText(const char (&mac)[20]) {
    std::string text = FieldText(mac);
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

std::string VersionText(const SEARCH_DEVICE_INFO& info) {
    std::string text = FieldText(info.softwareVer);
    // Every "beta" gets the build inserted before it; without "beta" the build is appended. For
    // example, "3.4.2beta" with build 17 becomes "3.4.2(17)beta".
    if (info.build != -1) {
        const std::string build = "(" + std::to_string(info.build) + ")";
        if (text.find("beta") != std::string::npos)
            text = ReplaceAll(text, "beta", build + "beta");
        else
            text += build;
    }
    // Devices of the 3.4.2 line tell their hardware variant in the second mask.
    if (text.compare(0, 5, "3.4.2") == 0) {
        const std::string mask2 = FieldText(info.mask2);
        const size_t dot = mask2.find('.');
        const int variant = dot == std::string::npos ? 0 : ParseDecimal(mask2.substr(0, dot));
        if (variant != 0 && variant != 255) text = ReplaceAll(text, "3.4.2", "3.4.2." + std::to_string(variant));
    }
    return text;
}

bool RunSearchStart(port::Event& stop, bool (*networkAlive)(), bool (*startSearch)()) {
    for (;;) {
        // The zero-wait check comes first, so a stop that is already set returns before
        // networkAlive is ever called.
        if (stop.Wait(0)) return false;
        if (networkAlive()) break;
        if (stop.Wait(500)) return false;
    }
    // The result of startSearch is ignored; true only means that the stop did not come first.
    startSearch();
    return true;
}

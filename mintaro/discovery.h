// Device discovery: search results from the search library become device
// records posted to the main window, and the window turns them into rows.
#ifndef MINTARO_DISCOVERY_H
#define MINTARO_DISCOVERY_H

#include <cstddef>
#include <string>

#include "window_message.h"
#include "zv_port.h"

// One found device. Text fields hold the element's bytes unconverted; a text
// of exactly the field's size has no NUL, so every read is bounded by the field.
struct SEARCH_DEVICE_INFO {
    int dataPort;
    int httpPort;
    char ip1[20];
    char ip2[20];
    char mask1[20];
    char mask2[20];
    char mac[20];
    char productModel[24];
    char devName[64];
    char softwareVer[20];
    int build;  // -1: productInfo without build; 0: no productInfo
};

// wParam of WM_SEARCH_RESULT.
constexpr unsigned kSearchSeen = 0;  // lParam: SEARCH_DEVICE_INFO* (receiver frees)
constexpr unsigned kSearchGone = 1;  // lParam: char[20] MAC text (receiver frees)
constexpr size_t kMacBufferSize = 20;

// Text of a fixed field, bounded by its size.
template <size_t N>
std::string FieldText(const char (&field)[N]) {
    size_t n = 0;
    while (n < N && field[n] != '\0') ++n;
    return std::string(field, n);
}

// Copies text with its NUL into a zeroed field when it fits in size bytes
// (a text of exactly size bytes is stored without NUL); a longer text leaves
// the field zero. Returns whether it was copied.
bool CopyFieldText(char* field, size_t size, const std::string& text);

// Decimal text as the device writes it: optional blanks and sign, then the
// leading digits; no digits gives 0, values beyond int saturate.
int ParseDecimal(const std::string& text);

// Parses one search result and posts it to the window (events 1 and 3: a new
// record; event 2: the MAC of a device gone). Documents without the root
// element, of another product series, and other events post nothing. When the
// post fails the record is freed here.
void HandleSearchResult(const WindowPoster& window, const char* mac, int event, const char* xml);

// Callback registered with the search library; user is a WindowPoster that
// outlives the search (the library calls back only until it has quit).
void SearchCallback(const char* mac, int event, const char* xml, void* user);

// The texts of a device's row.
std::string UpperMacText(const char (&mac)[20]);
std::string VersionText(const SEARCH_DEVICE_INFO& info);

// The start-up thread's body: until networkAlive() reports a network, waits
// 500 ms for the stop request and asks again; then starts the automatic
// search. Returns false, without starting it, when stop was set first.
bool RunSearchStart(port::Event& stop, bool (*networkAlive)(), bool (*startSearch)());

#endif

// Device-search library (Lanseek_Search.dll): finds the maker's cameras on the LAN.
//
// Transport: UDP. The library sends the query datagram
//     "LANSEEK-QUERY 1\n"
// to the search target (default the multicast group 239.255.76.83, port 17688;
// the environment variable LANSEEK_SEARCH_TARGET="a.b.c.d:port" replaces it,
// which the tests use to stay on the loopback address). A camera answers to the
// sender's address with one datagram
//     "LANSEEK-RESULT <kind> <mac>\n<multicastSearchResult document>"
// where kind 1 means "here I am" and kind 2 "I am leaving".
//
// Events handed to the callback: 1 device seen for the first time, 3 device
// seen again with a changed document, 2 device gone (it said so, or it missed
// LANSEEK_MISSED_ROUNDS query rounds of the automatic search). The callback
// runs on the library's own thread; the texts are valid during the call only.
#ifndef LANSEEK_SEARCH_H
#define LANSEEK_SEARCH_H

#ifdef _WIN32
#ifdef LANSEEK_BUILDING
#define LANSEEK_API __declspec(dllexport)
#else
#define LANSEEK_API __declspec(dllimport)
#endif
#else
#define LANSEEK_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*LANSEEK_SEARCH_CALLBACK)(const char* mac, int event, const char* xml, void* user);

// Registers the callback. maxDevices bounds the table of known devices
// (answers of further devices are ignored). False when the sockets layer
// cannot start or the library is already initialised.
LANSEEK_API bool LANSEEK_SEARCH_Initial(LANSEEK_SEARCH_CALLBACK callback, void* user, int maxDevices);

// Starts the search thread: mode 1 repeats the query every interval
// (LANSEEK_SEARCH_INTERVAL_MS, default 3000) and reports devices that went
// silent; any other mode sends one query and only listens afterwards.
LANSEEK_API bool LANSEEK_SEARCH_StartAuto(int mode);

// Stops the search; no callback runs after it returns.
LANSEEK_API void LANSEEK_SEARCH_Quit(void);

#ifdef __cplusplus
}
#endif

#define LANSEEK_QUERY_TEXT "LANSEEK-QUERY 1\n"
#define LANSEEK_RESULT_PREFIX "LANSEEK-RESULT "
#define LANSEEK_DEFAULT_GROUP "239.255.76.83"
#define LANSEEK_DEFAULT_PORT 17688
#define LANSEEK_MISSED_ROUNDS 3

#endif

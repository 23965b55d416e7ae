// The HTTP answers that both roads of the push (libcurl natively, WinINet
// under Wine) must judge alike, each run against a simulated camera. Delays
// are in tenths of the receive time-out, so each run scales them to its own.
#ifndef TESTS_MINTARO_HTTP_CASES_H
#define TESTS_MINTARO_HTTP_CASES_H

#include "push.h"

// An answer that never ends: header lines, or "100 Continue" answers.
enum class HttpTrickle { kNone, kHeaderLines, kContinues };

struct HttpCase {
    const char* what;
    int status;
    int headerDelayTenths;  // before the answer's header
    int bodyStallTenths;    // between the header and the body
    bool success;
    int statusByteGapTenths = 0;  // the status line comes a byte at a time
    // An answer that never ends, a piece every trickleGapTenths: only the
    // attempt's deadline ends it.
    HttpTrickle trickle = HttpTrickle::kNone;
    int trickleGapTenths = 0;
};

// The limits both roads run the table with: the receive time-out wide around
// the table's delays, and a deadline of four of them.
inline PushTimeouts HttpCaseTimeouts() {
    PushTimeouts t;
    t.httpReceive = 1000;
    t.httpExchange = 4 * t.httpReceive;
    return t;
}

constexpr HttpCase kHttpCases[] = {
    {"200 at once", 200, 0, 0, true},
    {"500 at once", 500, 0, 0, false},
    {"200 just in time", 200, 5, 0, true},
    {"200 too late", 200, 15, 0, false},
    {"200, then the body stalls past the time-out", 200, 0, 30, true},
    {"404, then the body stalls", 404, 0, 30, false},
    // Two receive time-outs for the whole status line, but never one between
    // two of its bytes: the receive clock counts from the last byte.
    {"200 whose status line comes a byte a tenth", 200, 0, 0, true, 1},
    {"header lines without end", 200, 0, 0, false, 0, HttpTrickle::kHeaderLines, 4},
    {"100 Continue without end", 200, 0, 0, false, 0, HttpTrickle::kContinues, 4},
};
constexpr int kHttpCaseCount = sizeof(kHttpCases) / sizeof(kHttpCases[0]);

#endif

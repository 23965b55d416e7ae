// The HTTP answers that both roads of the push (libcurl natively, WinINet
// under Wine) must judge alike, each run against a simulated camera. Delays
// are in tenths of the receive time-out, so each run scales them to its own.
#ifndef TESTS_MINTARO_HTTP_CASES_H
#define TESTS_MINTARO_HTTP_CASES_H

struct HttpCase {
    const char* what;
    int status;
    int headerDelayTenths;  // before the answer's header
    int bodyStallTenths;    // between the header and the body
    bool success;
};

constexpr HttpCase kHttpCases[] = {
    {"200 at once", 200, 0, 0, true},
    {"500 at once", 500, 0, 0, false},
    {"200 just in time", 200, 5, 0, true},
    {"200 too late", 200, 15, 0, false},
    {"200, then the body stalls past the time-out", 200, 0, 30, true},
    {"404, then the body stalls", 404, 0, 30, false},
};
constexpr int kHttpCaseCount = sizeof(kHttpCases) / sizeof(kHttpCases[0]);

#endif

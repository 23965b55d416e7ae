// Console checks of the Windows-only code of Mintaro, run under Wine: string
// lookup by language, the resources, Winsock start-up and the WinINet road.
//   console_test [accepting-port refusing-port [package test data dir [case ports]]]
// (HTTP cameras on 127.0.0.6 and 127.0.0.4; the encrypted fixtures of the
// package tests; "p0,p1,...": the cameras of the shared HTTP cases on
// 127.0.0.10 onwards)
// Prints one line per failed check and ends with "N passed, N failed".
#include <winsock2.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Common/WRB_Public.h"
#include "FacCrypto.h"
#include "discovery.h"
#include "http_cases.h"
#include "push.h"
#include "res/resource.h"
#include "res_strings.h"

namespace {

// Counters shared by every check; main prints both at the end and turns g_failed into the exit
// code.
int g_passed = 0;
int g_failed = 0;

// Counts one result and prints a failure with the number it is given. Table-driven callers pass a
// string id, a LANGID or a case index instead of a source line, so the printed "line" is not
// always one.
void Check(bool ok, const char* what, int line) {
    if (ok) {
        ++g_passed;
    } else {
        ++g_failed;
        std::printf("FAILED line %d: %s\n", line, what);
    }
}
// The expression is stringized, so a failure prints the exact code that failed.
#define CHECK(expr) Check((expr), #expr, __LINE__)

void StringTables() {
    struct Case {
        UINT id;
        LANGID language;
        const wchar_t* text;
    } const cases[] = {
        {1028, MINTARO_LANG_ENGLISH, L"The Import Profiles tool"},
        {1028, MINTARO_LANG_CHINESE, L"\x5BFC\x5165\x914D\x7F6E\x6587\x4EF6\x5DE5\x5177"},
        {1001, MINTARO_LANG_ENGLISH, L"Select All"},
        {1001, MINTARO_LANG_CHINESE, L"\x5168\x9009"},
        {1016, MINTARO_LANG_CHINESE, L"\x914D\x7F6E\x5931\x8D25\xFF01"},
        {1007, MINTARO_LANG_ENGLISH, L"Being configured, please wait. . . . . ."},
        {1020, MINTARO_LANG_ENGLISH, L"Product Type"},
        {1020, MINTARO_LANG_CHINESE, L"\x8BBE\x5907\x7C7B\x578B"},
        {1011, 0x0411, L"Success!"},  // a language without a table falls back to English
        {1017, MINTARO_LANG_ENGLISH, L""},  // no such entry
    };
    for (const Case& c : cases) Check(LoadResStringIn(c.id, c.language) == c.text, "string table entry", c.id);

    struct Language {
        LANGID system;
        LANGID ui;
    } const languages[] = {{0x0404, MINTARO_LANG_CHINESE}, {0x0804, MINTARO_LANG_CHINESE},
                           {0x0C04, MINTARO_LANG_CHINESE}, {0x1004, MINTARO_LANG_ENGLISH},
                           {0x0411, MINTARO_LANG_ENGLISH}, {0x0409, MINTARO_LANG_ENGLISH}};
    // A failure reports the system LANGID in decimal. The table expects 0x0404, 0x0804 and 0x0C04
    // to give Chinese, and 0x1004, 0x0411 and 0x0409 to give English.
    for (const Language& l : languages) Check(ChooseUiLanguage(l.system) == l.ui, "interface language", l.system);

    // LoadResString without a language follows the last SetUiLanguage, so switching both ways
    // shows the setting takes effect each time.
    SetUiLanguage(MINTARO_LANG_CHINESE);
    CHECK(LoadResString(1004) == L"\x6D4F\x89C8");
    SetUiLanguage(MINTARO_LANG_ENGLISH);
    CHECK(LoadResString(1004) == L"Browse");
}

void Resources() {
    HMODULE self = ::GetModuleHandleW(nullptr);
    // A null module name gives the running executable, so these checks look in the test program's
    // own resources.
    CHECK(::FindResourceW(self, MAKEINTRESOURCEW(IDD_MINTARO_DIALOG), RT_DIALOG) != nullptr);
    HRSRC gif = ::FindResourceW(self, MAKEINTRESOURCEW(IDR_SPINNER_GIF), L"GIF");
    CHECK(gif != nullptr);
    if (gif) {
        const char* data = static_cast<const char*>(::LockResource(::LoadResource(self, gif)));
        // The size test comes before memcmp, so a resource shorter than the six-byte signature is
        // never read past its end.
        CHECK(data && ::SizeofResource(self, gif) > 6 && std::memcmp(data, "GIF89a", 6) == 0);
    }
    wchar_t path[MAX_PATH];
    ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    DWORD ignored = 0;
    // The size is queried first; zero means no version resource, and the block read is skipped.
    const DWORD size = ::GetFileVersionInfoSizeW(path, &ignored);
    CHECK(size > 0);
    if (size > 0) {
        std::string block(size, '\0');
        VS_FIXEDFILEINFO* info = nullptr;
        UINT length = 0;
        CHECK(::GetFileVersionInfoW(path, 0, size, &block[0]) &&
              ::VerQueryValueW(&block[0], L"\\", reinterpret_cast<void**>(&info), &length) && info);
        // info stays null if either call failed, so the version words are read only after a
        // successful query.
        if (info) CHECK(info->dwFileVersionMS == 0x00030002 && info->dwFileVersionLS == 0x00000007);
    }
}

void Winsock(int acceptingPort, int refusingPort) {
    // The process-wide reference: two users, the socket library stays up until the last lets go.
    WinsockStartup();
    WinsockStartup();
    WinsockCleanup();
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    CHECK(s != INVALID_SOCKET);
    if (s != INVALID_SOCKET) ::closesocket(s);
    WinsockCleanup();
    s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // After two startups and two cleanups no user is left, so socket must fail with
    // WSANOTINITIALISED.
    CHECK(s == INVALID_SOCKET && ::WSAGetLastError() == WSANOTINITIALISED);
    WinsockCleanup();  // one more than taken: nothing happens

    WinsockStartup();
    const uint8_t payload[] = {'f', 'a', 'c', 0, 1};
    // Port 0 and a host that does not parse must both give RESULT_FAILED.
    CHECK(PushConfigByHttp(payload, sizeof(payload), "127.0.0.1", 0) == RESULT_FAILED);
    CHECK(PushConfigByHttp(payload, sizeof(payload), "not an address", 80) == RESULT_FAILED);
    if (acceptingPort > 0) CHECK(PushConfigByHttp(payload, sizeof(payload), "127.0.0.6", acceptingPort) == RESULT_OK);
    // An answer with status 500 is a failed push.
    if (refusingPort > 0) CHECK(PushConfigByHttp(payload, sizeof(payload), "127.0.0.4", refusingPort) == RESULT_FAILED);
    // Releases the reference taken before the pushes, leaving the count at zero again.
    WinsockCleanup();
}

// The WinINet road against the answers the native road is tested with, under
// the same limits: the same results, and an answer without end stops at the
// deadline.
void SharedHttpCases(const char* ports) {
    const uint8_t payload[] = {'f', 'a', 'c', 0, 2};
    const PushTimeouts timeouts = HttpCaseTimeouts();
    const char* p = ports;
    for (int i = 0; i < kHttpCaseCount; ++i) {
        char* end = nullptr;
        // If strtol finds no digits, end equals p; the missing port is reported with the case
        // index as its number, and the remaining cases are skipped.
        const long port = std::strtol(p, &end, 10);
        if (end == p) {
            Check(false, "a port for every shared HTTP case", i);
            return;
        }
        // Steps over one comma; at the end of the text p stays on the terminator. For example,
        // "8001,8002" with three cases: case 2 finds no digits and reports 2.
        p = *end == ',' ? end + 1 : end;
        // Case i talks to 127.0.0.(10+i), e.g. case 3 to 127.0.0.13.
        const std::string address = "127.0.0." + std::to_string(10 + i);
        const int expected = kHttpCases[i].success ? RESULT_OK : RESULT_FAILED;
        const DWORD start = ::GetTickCount();
        Check(PushConfigByHttp(payload, sizeof(payload), address.c_str(), static_cast<int>(port), timeouts) == expected,
              kHttpCases[i].what, __LINE__);
        // Unsigned subtraction keeps the duration right even if the tick count wraps.
        const DWORD took = ::GetTickCount() - start;
        std::printf("shared HTTP case \"%s\" ended after %lu ms\n", kHttpCases[i].what,
                    static_cast<unsigned long>(took));
        // A trickling answer must have run up to the exchange limit; the 20 ms allows for the
        // coarse resolution of GetTickCount.
        if (kHttpCases[i].trickle != HttpTrickle::kNone)
            Check(took + 20 >= timeouts.httpExchange, kHttpCases[i].what, __LINE__);
        // Every case, trickling or not, must end within 600 ms past the exchange limit.
        Check(took < timeouts.httpExchange + 600, kHttpCases[i].what, __LINE__);
    }
}

void Discovery() {
    SEARCH_DEVICE_INFO info{};
    // memcpy copies only the characters; the bytes after them come from the value-initialised
    // struct.
    std::memcpy(info.softwareVer, "3.4.2", 5);
    std::memcpy(info.mask2, "10.1.0.0", 8);
    info.build = 5;
    // Expected: 3.4.2 from softwareVer, then 10, matching the first field of mask2, then build 5
    // in parentheses.
    CHECK(VersionText(info) == "3.4.2.10(5)");
}

std::vector<unsigned char> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A missing file gives an empty vector, which the caller's first CHECK catches.
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The system's DES against blocks made by an independent tool.
void Decryption(const std::string& dataDir) {
    const FAC_CIPHER_SETTINGS cipher;
    for (const char* name : {"common", "model_b", "header_only"}) {
        const std::vector<unsigned char> encrypted = ReadFile(dataDir + "\\" + name + ".enc");
        const std::vector<unsigned char> plain = ReadFile(dataDir + "\\" + name + ".txt");
        CHECK(!encrypted.empty() && !plain.empty());
        // One extra byte, pre-filled with 0xEE, lets the last check see that DecryptBlock itself
        // wrote a zero just past the plain text.
        std::vector<unsigned char> out(encrypted.size() + 1, 0xEE);
        // length starts at -1, so a length left untouched fails the checks.
        int length = -1;
        const unsigned char* got =
            DecryptBlock(&length, encrypted.data(), out.data(), static_cast<int>(encrypted.size()), cipher);
        // On success the returned pointer is the caller's own output buffer.
        CHECK(got == out.data());
        CHECK(length == static_cast<int>(plain.size()) && std::memcmp(out.data(), plain.data(), plain.size()) == 0);
        CHECK(length >= 0 && out[static_cast<size_t>(length)] == 0);
    }
    std::vector<unsigned char> encrypted = ReadFile(dataDir + "\\common.enc");
    struct Bad {
        const char* what;
        int size;
        FAC_CIPHER_SETTINGS cipher;
    } const bad[] = {
        {"not whole blocks", static_cast<int>(encrypted.size()) - 3, FAC_CIPHER_SETTINGS()},
        {"empty", 0, FAC_CIPHER_SETTINGS()},
        {"another key", static_cast<int>(encrypted.size()), FAC_CIPHER_SETTINGS{"zzzzzzzzzzzzzzzz", "mfoyzelgwtrucnvi"}},
    };
    for (const Bad& b : bad) {
        std::vector<unsigned char> out(encrypted.size() + 1);
        int length = -1;
        const bool refused = DecryptBlock(&length, encrypted.data(), out.data(), b.size, b.cipher) == nullptr;
        Check(refused && length == 0, b.what, __LINE__);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Both ports are taken only when both arguments are present; otherwise they are 0, and so is
    // an argument atoi cannot parse, which skips the live pushes.
    const int acceptingPort = argc > 2 ? std::atoi(argv[1]) : 0;
    const int refusingPort = argc > 2 ? std::atoi(argv[2]) : 0;
    StringTables();
    Resources();
    Winsock(acceptingPort, refusingPort);
    Discovery();
    // The test data directory and the case ports are optional and positional, so passing the ports
    // also requires the directory.
    if (argc > 3) Decryption(argv[3]);
    if (argc > 4) {
        // The shared cases take their own Winsock reference, because Winsock() released all of its
        // references.
        WinsockStartup();
        SharedHttpCases(argv[4]);
        WinsockCleanup();
    }
    std::printf("%d passed, %d failed\n", g_passed, g_failed);
    // Any failed check makes the exit code 1.
    return g_failed == 0 ? 0 : 1;
}

/*
 * Tests the port layer. Text is converted from the system code page or UTF-8 to wide strings and
 * from wide strings back to the OEM page, with bad bytes becoming U+FFFD. port::Event waits are
 * checked for manual-reset and auto-reset behaviour and for timeouts. IPv4 text is parsed strictly
 * and formatted back.
 */
#include "zv_port.h"
#include "zv_port_testing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

TEST(PortText, CodePageConversions)
{
    // Bytes that cannot start a character and a lead byte cut off at the end both become U+FFFD;
    // the long case puts the bad byte about 100000 characters in.
    const struct {
        const char* what;
        std::string ansi;
        std::wstring wide;
    } cases[] = {
        {"ASCII", "key=value", L"key=value"},
        {"GBK", "\xc3\xfb\xb3\xc6", L"\u540d\u79f0"},
        {"the page's single-byte euro sign", "a\x80z", L"a\u20acz"},
        {"a byte no character starts with", "a\xffz", L"a\ufffdz"},
        {"a lead byte cut off at the end", "ab\xc3", L"ab\ufffd"},
        {"empty", "", L""},
        {"a bad byte far into a long text", std::string(100000, 'a') + "\xff" + std::string(100000, 'z'),
         std::wstring(100000, L'a') + L"\ufffd" + std::wstring(100000, L'z')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The size is passed explicitly, so conversion does not depend on a terminating NUL.
        EXPECT_EQ(port::AnsiToWide(c.ansi.data(), c.ansi.size()), c.wide);
    }
    EXPECT_EQ(port::Utf8ToWide("\xe6\x91\x84\xe5\x83\x8f\xe6\x9c\xba cam"), L"\u6444\u50cf\u673a cam");
    EXPECT_EQ(port::WideToOemText(L"\u540d=1"), "\xc3\xfb=1");
    // A character missing from the OEM page comes out as '?'.
    EXPECT_EQ(port::WideToOemText(L"\u0e01\u540d"), "?\xc3\xfb") << "a character the page lacks";
}

TEST(PortEvent, ManualResetReleasesEveryWaiterAutoResetOne)
{
    // The arguments are manual-reset and initially-signalled, so this event starts unset and a 10
    // ms wait times out.
    port::Event manual(true, false);
    EXPECT_FALSE(manual.Wait(10));
    manual.Set();
    EXPECT_TRUE(manual.Wait(0));
    EXPECT_TRUE(manual.Wait(0)) << "stays set";
    manual.Reset();
    EXPECT_FALSE(manual.Wait(0));

    // Auto-reset and initially set: the first wait consumes the signal.
    port::Event automatic(false, true);
    EXPECT_TRUE(automatic.Wait(0));
    EXPECT_FALSE(automatic.Wait(0)) << "taken by the first waiter";

    // The thread sets the event after 50 ms; a wait that returns well inside 1500 ms shows it woke
    // on Set and not at its 2000 ms timeout.
    std::thread setter([&automatic] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        automatic.Set();
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(automatic.Wait(2000));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
    setter.join();
}

// Only four decimal octets of 0–255 are accepted, with no leading zeros and no trailing text.
TEST(PortAddress, StrictDottedQuads)
{
    const struct {
        const char* text;
        bool ok;
        uint32_t bytes; // in network order, first octet lowest
    } cases[] = {
        {"192.168.1.20", true, 0x1401A8C0}, {"0.0.0.0", true, 0},
        {"256.1.1.1", false, 0},            {"1.2.3", false, 0},
        {"1.2.3.4 ", false, 0},             {"01.2.3.4", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Pre-filled with all ones so a parse that never writes would show up.
        uint32_t addr = 0xFFFFFFFF;
        EXPECT_EQ(port::ParseIPv4(c.text, &addr), c.ok);
        if (c.ok) {
            EXPECT_EQ(addr, c.bytes);
            // Sixteen bytes hold the longest dotted quad plus its NUL.
            char back[16];
            port::FormatIPv4(addr, back);
            EXPECT_STREQ(back, c.text);
        }
    }
}

} // namespace

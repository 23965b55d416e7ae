#ifndef ZV_PORT_TESTING_H
#define ZV_PORT_TESTING_H

// Test hooks of the POSIX portability layer: where message boxes and debugger
// output go, and which code pages stand for the system's ANSI and OEM pages.

#include <functional>
#include <string>

namespace port_testing {

// Receives the text of every message box / debugger line (null: default).
void SetMessageBoxSink(std::function<void(const std::wstring&)> sink);
void SetDebugSink(std::function<void(const std::wstring&)> sink);
// iconv names of the ANSI and OEM code pages (default "CP936" for both, the
// pages of the systems the tool is used on).
void SetCodePages(const std::string& ansi, const std::string& oem);

} // namespace port_testing

#endif // ZV_PORT_TESTING_H

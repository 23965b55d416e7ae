// How worker threads reach the main window: a message posted to the window's
// handle. Posting never touches a C++ object of the window, so a late post to
// a window that is gone simply fails, and the sender keeps (and frees) what it
// meant to hand over.
#ifndef MINTARO_WINDOW_MESSAGE_H
#define MINTARO_WINDOW_MESSAGE_H

#include <cstdint>

constexpr unsigned kWmUser = 0x0400;
constexpr unsigned WM_SEARCH_RESULT = kWmUser + 1002;
constexpr unsigned WM_CONFIG_RESULT = kWmUser + 1003;

struct WindowPoster {
    // PostMessage on Windows; a message queue in the native tests.
    using PostFunction = bool (*)(void* window, unsigned message, uintptr_t wParam, intptr_t lParam);

    PostFunction post = nullptr;
    void* window = nullptr;  // the window handle, opaque here

    bool Post(unsigned message, uintptr_t wParam, intptr_t lParam) const {
        return post != nullptr && post(window, message, wParam, lParam);
    }
};

#endif

// Drives a running Mintaro.exe through its controls, as an operator would:
// waits for the window and the discovered rows, presses Set too early (no row
// ticked, then no package), ticks every row, loads a package through the
// open-file dialog, picks the first device type, presses Set and waits for the
// results. Prints (UTF-8) the rows before and after and the refusals:
//   FOUND|RESULT <mac>|<name>|<type>|<version>|<result>
//   MESSAGE <text of the message box>
// and writes screenshots of the window while it pushes and at the end. Last it
// presses F1 and prints what the system's help program says of the missing
// help file, with a screenshot of it:
//   HELP <text of the help program's message>
//   driver <window title> <rows expected> <package path (Windows form)> <screenshot.png> <busy.png> <help.png>
#include <windows.h>
#include <commctrl.h>
#include <objidl.h>
#include <gdiplus.h>

#include <cstdio>
#include <cwchar>
#include <functional>
#include <string>
#include <vector>

namespace {

const int kListId = 1000, kSelectAllId = 1001, kBrowseId = 1004, kSetId = 1005, kSpinnerId = 1006,
          kBusyTextId = 1007, kTypeId = 1010;

[[noreturn]] void Fail(const char* what) {
    std::printf("DRIVER FAILED: %s\n", what);
    std::fflush(stdout);
    std::exit(1);
}

template <typename Predicate>
bool WaitFor(Predicate ready, DWORD ms) {
    for (DWORD waited = 0; waited < ms; waited += 50) {
        if (ready()) return true;
        ::Sleep(50);
    }
    return ready();
}

std::string Utf8(const std::wstring& text) {
    if (text.empty()) return std::string();
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0,
                                           nullptr, nullptr);
    std::string out(static_cast<size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), &out[0], size, nullptr, nullptr);
    return out;
}

// List-view texts live in the other process: the request goes through memory there.
class RemoteList {
public:
    explicit RemoteList(HWND list) : list_(list) {
        DWORD pid = 0;
        ::GetWindowThreadProcessId(list, &pid);
        process_ = ::OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE, pid);
        if (!process_) Fail("OpenProcess");
        remote_ = ::VirtualAllocEx(process_, nullptr, 4096, MEM_COMMIT, PAGE_READWRITE);
        if (!remote_) Fail("VirtualAllocEx");
    }
    ~RemoteList() {
        ::VirtualFreeEx(process_, remote_, 0, MEM_RELEASE);
        ::CloseHandle(process_);
    }
    int Count() const { return static_cast<int>(::SendMessageW(list_, LVM_GETITEMCOUNT, 0, 0)); }
    std::wstring Text(int row, int column) const {
        auto* base = static_cast<char*>(remote_);
        LVITEMW item = {};
        item.iSubItem = column;
        item.cchTextMax = 1000;
        item.pszText = reinterpret_cast<LPWSTR>(base + 1024);
        SIZE_T moved = 0;
        ::WriteProcessMemory(process_, base, &item, sizeof(item), &moved);
        const LRESULT length = ::SendMessageW(list_, LVM_GETITEMTEXTW, row, reinterpret_cast<LPARAM>(base));
        std::wstring text(static_cast<size_t>(length > 0 ? length : 0), L'\0');
        if (length > 0) ::ReadProcessMemory(process_, base + 1024, &text[0], text.size() * sizeof(wchar_t), &moved);
        return text;
    }
    void PrintRows(const char* label) const {
        for (int row = 0; row < Count(); ++row) {
            std::string line;
            for (int column = 1; column <= 5; ++column) line += (column > 1 ? "|" : "") + Utf8(Text(row, column));
            std::printf("%s %s\n", label, line.c_str());
        }
        std::fflush(stdout);
    }

private:
    HWND list_;
    HANDLE process_ = nullptr;
    void* remote_ = nullptr;
};

int PngEncoder(CLSID* clsid) {
    UINT count = 0, size = 0;
    Gdiplus::GetImageEncodersSize(&count, &size);
    std::vector<BYTE> buffer(size);
    auto* codecs = reinterpret_cast<Gdiplus::ImageCodecInfo*>(buffer.data());
    Gdiplus::GetImageEncoders(count, size, codecs);
    for (UINT i = 0; i < count; ++i) {
        if (std::wcscmp(codecs[i].MimeType, L"image/png") == 0) {
            *clsid = codecs[i].Clsid;
            return 0;
        }
    }
    return -1;
}

void Screenshot(HWND window, const wchar_t* path) {
    RECT r;
    ::GetWindowRect(window, &r);
    const int w = r.right - r.left, h = r.bottom - r.top;
    HDC screen = ::GetDC(nullptr);
    HDC memory = ::CreateCompatibleDC(screen);
    HBITMAP bitmap = ::CreateCompatibleBitmap(screen, w, h);
    HGDIOBJ old = ::SelectObject(memory, bitmap);
    ::BitBlt(memory, 0, 0, w, h, screen, r.left, r.top, SRCCOPY);
    ::SelectObject(memory, old);
    {
        Gdiplus::Bitmap picture(bitmap, nullptr);
        CLSID png;
        if (PngEncoder(&png) != 0 || picture.Save(path, &png, nullptr) != Gdiplus::Ok) Fail("saving the screenshot");
    }
    ::DeleteObject(bitmap);
    ::DeleteDC(memory);
    ::ReleaseDC(nullptr, screen);
}

// The first visible top-level dialog that accept takes.
HWND FindVisibleDialog(const std::function<bool(HWND)>& accept) {
    struct Search {
        const std::function<bool(HWND)>* accept;
        HWND found;
    } search{&accept, nullptr};
    ::EnumWindows(
        [](HWND hwnd, LPARAM p) -> BOOL {
            auto* s = reinterpret_cast<Search*>(p);
            wchar_t cls[16] = L"";
            ::GetClassNameW(hwnd, cls, 16);
            if (std::wcscmp(cls, L"#32770") == 0 && ::IsWindowVisible(hwnd) && (*s->accept)(hwnd)) {
                s->found = hwnd;
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// A dialog that the window shows (the open-file dialog, a message box): a
// visible dialog of the same thread as Mintaro's window.
HWND FindShownDialog(HWND owner) {
    const DWORD thread = ::GetWindowThreadProcessId(owner, nullptr);
    return FindVisibleDialog(
        [=](HWND hwnd) { return hwnd != owner && ::GetWindowThreadProcessId(hwnd, nullptr) == thread; });
}

// A dialog of another program than Mintaro and the driver: what the system's
// help program shows.
HWND FindForeignDialog(HWND window) {
    DWORD mintaro = 0;
    ::GetWindowThreadProcessId(window, &mintaro);
    return FindVisibleDialog([=](HWND hwnd) {
        DWORD pid = 0;
        ::GetWindowThreadProcessId(hwnd, &pid);
        return pid != mintaro && pid != ::GetCurrentProcessId();
    });
}

// Presses Set while it must refuse: prints the message box text and closes the box.
void SetExpectingMessage(HWND window) {
    ::PostMessageW(::GetDlgItem(window, kSetId), BM_CLICK, 0, 0);
    HWND box = nullptr;
    if (!WaitFor([&] { return (box = FindShownDialog(window)) != nullptr; }, 10000)) Fail("no message box");
    wchar_t text[256] = L"";
    ::GetDlgItemTextW(box, 0xFFFF, text, 256);  // the text of a message box
    std::printf("MESSAGE %s\n", Utf8(text).c_str());
    std::fflush(stdout);
    ::PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    if (!WaitFor([&] { return FindShownDialog(window) == nullptr; }, 10000)) Fail("the message box stayed");
}

// Presses a key on the keyboard.
void PressKey(WORD key) {
    INPUT keys[2] = {};
    keys[0].type = keys[1].type = INPUT_KEYBOARD;
    keys[0].ki.wVk = keys[1].ki.wVk = key;
    keys[1].ki.dwFlags = KEYEVENTF_KEYUP;
    if (::SendInput(2, keys, sizeof(INPUT)) != 2) Fail("SendInput");
}

// F1 from the keyboard, as an operator presses it: the window in front, a
// click into the empty part of the device list for the focus (the push left
// none: its focused button was disabled), then the key. A posted WM_KEYDOWN
// would not do: the system makes help of a real keystroke on a focused window.
void PressF1(HWND window) {
    ::SetForegroundWindow(window);
    if (!WaitFor([&] { return ::GetForegroundWindow() == window; }, 5000)) Fail("the window did not come to the front");
    HWND list = ::GetDlgItem(window, kListId);
    RECT r;
    ::GetWindowRect(list, &r);
    ::SetCursorPos(r.right - 40, r.bottom - 40);
    INPUT click[2] = {};
    click[0].type = click[1].type = INPUT_MOUSE;
    click[0].mi.dwFlags = MOUSEEVENTF_LEFTDOWN;
    click[1].mi.dwFlags = MOUSEEVENTF_LEFTUP;
    if (::SendInput(2, click, sizeof(INPUT)) != 2) Fail("SendInput");
    const DWORD thread = ::GetWindowThreadProcessId(window, nullptr);
    auto listFocused = [thread, list] {
        GUITHREADINFO info = {};
        info.cbSize = sizeof(info);
        return ::GetGUIThreadInfo(thread, &info) && info.hwndFocus == list;
    };
    if (!WaitFor(listFocused, 5000)) Fail("the device list did not take the focus");
    PressKey(VK_F1);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 7) Fail("usage: driver <title> <rows> <package> <screenshot.png> <busy.png> <help.png>");
    const std::wstring title = argv[1];
    const int rows = _wtoi(argv[2]);
    const std::wstring package = argv[3];
    Gdiplus::GdiplusStartupInput input;
    ULONG_PTR token = 0;
    Gdiplus::GdiplusStartup(&token, &input, nullptr);

    HWND window = nullptr;
    if (!WaitFor([&] { return (window = ::FindWindowW(L"#32770", title.c_str())) != nullptr; }, 30000))
        Fail("the window with the expected title did not open");
    HWND list = ::GetDlgItem(window, kListId);
    RemoteList remote(list);
    if (!WaitFor([&] { return remote.Count() >= rows; }, 20000)) Fail("the discovered rows did not appear");
    ::Sleep(300);  // later answers of the same round update rows in place
    remote.PrintRows("FOUND");
    SetExpectingMessage(window);  // nothing ticked
    ::SendMessageW(::GetDlgItem(window, kSelectAllId), BM_CLICK, 0, 0);
    for (int row = 0; row < remote.Count(); ++row) {
        const UINT state = static_cast<UINT>(::SendMessageW(list, LVM_GETITEMSTATE, row, LVIS_STATEIMAGEMASK));
        if ((state >> 12) != 2) Fail("Select All left a row unticked");
    }

    SetExpectingMessage(window);  // no package yet

    ::PostMessageW(::GetDlgItem(window, kBrowseId), BM_CLICK, 0, 0);
    HWND dialog = nullptr;
    if (!WaitFor([&] { return (dialog = FindShownDialog(window)) != nullptr; }, 15000)) Fail("no open-file dialog");
    ::Sleep(300);
    // The file name box of the explorer-style dialog (a combo box, id 0x47C), or the older edit (0x480).
    HWND name = ::GetDlgItem(dialog, 0x47C);
    if (!name) name = ::GetDlgItem(dialog, 0x480);
    if (!name) Fail("no file name box in the open-file dialog");
    ::SendMessageW(name, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(package.c_str()));
    ::PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    HWND types = ::GetDlgItem(window, kTypeId);
    if (!WaitFor([&] { return ::SendMessageW(types, CB_GETCOUNT, 0, 0) > 0; }, 15000)) Fail("no device types listed");
    ::SendMessageW(types, CB_SETCURSEL, 0, 0);

    HWND set = ::GetDlgItem(window, kSetId);
    ::PostMessageW(set, BM_CLICK, 0, 0);
    if (!WaitFor([&] { return !::IsWindowEnabled(set); }, 10000)) Fail("Set did not start the push");
    ::Sleep(400);  // a few frames of the spinner
    if (!::IsWindowVisible(::GetDlgItem(window, kSpinnerId)) || !::IsWindowVisible(::GetDlgItem(window, kBusyTextId)))
        Fail("the busy spinner and text are not shown");
    Screenshot(window, argv[5]);
    if (!WaitFor([&] { return ::IsWindowEnabled(set) != FALSE; }, 60000)) Fail("the controls did not come back");
    remote.PrintRows("RESULT");
    if (::IsWindowVisible(::GetDlgItem(window, kSpinnerId))) Fail("the spinner stays after the push");
    Screenshot(window, argv[4]);

    PressF1(window);
    HWND help = nullptr;
    if (!WaitFor([&] { return (help = FindForeignDialog(window)) != nullptr; }, 20000)) Fail("F1 brought no help");
    ::Sleep(300);
    wchar_t text[512] = L"";
    ::GetDlgItemTextW(help, 0xFFFF, text, 512);  // the text of a message box
    std::printf("HELP %s\n", Utf8(text).c_str());
    std::fflush(stdout);
    Screenshot(help, argv[6]);
    ::PostMessageW(help, WM_COMMAND, MAKEWPARAM(IDNO, BN_CLICKED), 0);
    if (!WaitFor([&] { return FindForeignDialog(window) == nullptr; }, 10000)) Fail("the help message stayed");
    DWORD_PTR answered = 0;
    if (!::SendMessageTimeoutW(window, WM_NULL, 0, 0, SMTO_ABORTIFHUNG, 10000, &answered))
        Fail("the window does not answer after the help");

    ::PostMessageW(window, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
    if (!WaitFor([&] { return !::IsWindow(window); }, 15000)) Fail("the window did not close");
    Gdiplus::GdiplusShutdown(token);
    std::printf("DRIVER DONE\n");
    return 0;
}

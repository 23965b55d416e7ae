/*
 * Implements the MFC-like layer over Win32: message maps walked from a class's own table up
 * through its bases, a modal dialog whose procedure routes window messages to a C++ object,
 * list-view wrappers that pack messages, GDI+ picture and animated-GIF loading, a file dialog, a
 * message box and the program's entry point. wWinMain takes the CWinApp that registered itself in
 * its constructor, sets the instance handle and the help file path, then runs InitInstance, Run
 * and ExitInstance in that order. DoModal hands the dialog object to DialogProc, which stores it
 * in DWLP_USER on WM_INITDIALOG. Each later message then tries the object's map chain, then the
 * application for plain commands, then help, OK and Cancel. Member controls get their window
 * handles from DDX_Control calls in DoDataExchange, which OnInitDialog runs once the dialog
 * exists.
 */
#include "mfc_lite.h"

#include <objidl.h>
#include <gdiplus.h>

#include <algorithm>
#include <memory>

namespace {

// Set by the CWinApp constructor, so the last object constructed wins; it is null until one
// exists.
CWinApp* g_app = nullptr;

}  // namespace

// ---- command targets -----------------------------------------------------------

const AFX_MSGMAP* CCmdTarget::GetThisMessageMap() {
    static const AFX_MSGMAP_ENTRY entries[] = {{0, 0, 0, nullptr}};
    // The root map: a null base ends DispatchMessageMap's walk.
    static const AFX_MSGMAP map = {nullptr, entries};
    return &map;
}

bool CCmdTarget::DispatchMessageMap(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
    // GetMessageMap is virtual, so the walk starts at the most-derived class's table and follows
    // base() upward; the first match wins, so a derived entry hides a base entry for the same
    // message.
    for (const AFX_MSGMAP* map = GetMessageMap(); map; map = map->base ? map->base() : nullptr) {
        for (const AFX_MSGMAP_ENTRY* e = map->entries; e->handler; ++e) {
            if (e->message != message) continue;
            // WM_COMMAND entries must match both the id and the notification code. BN_CLICKED is
            // 0, so an ON_COMMAND entry for a button id also catches its clicks.
            if (message == WM_COMMAND && (e->id != LOWORD(wParam) || e->code != HIWORD(wParam))) continue;
            *result = e->handler(this, wParam, lParam);
            return true;
        }
    }
    return false;
}

bool CCmdTarget::OnCmdMsg(UINT id, UINT code) {
    // No lParam is passed, the same as a menu or accelerator command.
    LRESULT ignored = 0;
    return DispatchMessageMap(WM_COMMAND, MAKEWPARAM(id, code), 0, &ignored);
}

// ---- windows -----------------------------------------------------------------

const AFX_MSGMAP* CWnd::GetThisMessageMap() {
    static const AFX_MSGMAP_ENTRY entries[] = {{0, 0, 0, nullptr}};
    static const AFX_MSGMAP map = {&CCmdTarget::GetThisMessageMap, entries};
    return &map;
}

std::wstring CWnd::GetWindowText() const {
    // One extra character leaves room for the NUL. Resizing to the count actually copied drops it
    // and turns a failure into an empty string.
    const int length = ::GetWindowTextLengthW(m_hWnd);
    std::wstring text(static_cast<size_t>(length) + 1, L'\0');
    const int got = ::GetWindowTextW(m_hWnd, &text[0], length + 1);
    text.resize(static_cast<size_t>(std::max(got, 0)));
    return text;
}

BOOL CWnd::ModifyStyle(DWORD remove, DWORD add) {
    const LONG_PTR style = ::GetWindowLongPtrW(m_hWnd, GWL_STYLE);
    // For example, removing SS_TYPEMASK and adding SS_BITMAP clears the old control type bits
    // before setting the new ones.
    const LONG_PTR changed = (style & ~static_cast<LONG_PTR>(remove)) | static_cast<LONG_PTR>(add);
    // FALSE means nothing changed, and the style is not written.
    if (changed == style) return FALSE;
    ::SetWindowLongPtrW(m_hWnd, GWL_STYLE, changed);
    return TRUE;
}

void DDX_Control(CDataExchange* pDX, int id, CWnd& control) {
    // Only looks up the handle: no subclassing and no ownership. It yields a valid handle only
    // once the dialog window exists.
    control.m_hWnd = ::GetDlgItem(pDX->m_pDlgWnd->m_hWnd, id);
}

// ---- dialog -----------------------------------------------------------------

const AFX_MSGMAP* CDialog::GetThisMessageMap() {
    static const AFX_MSGMAP_ENTRY entries[] = {{0, 0, 0, nullptr}};
    static const AFX_MSGMAP map = {&CWnd::GetThisMessageMap, entries};
    return &map;
}

INT_PTR CDialog::DoModal() {
    HWND owner = m_parent ? m_parent->m_hWnd : nullptr;
    // Passes this as the creation parameter so DialogProc can find the object. The call blocks
    // until EndDialog and returns its value.
    return ::DialogBoxParamW(AfxGetInstanceHandle(), MAKEINTRESOURCEW(m_templateId), owner, &CDialog::DialogProc,
                             reinterpret_cast<LPARAM>(this));
}

BOOL CDialog::OnHelpInfo(HELPINFO*) {
    // A child dialog returns FALSE, leaving WM_HELP to default processing.
    if (::GetWindowLongPtrW(m_hWnd, GWL_STYLE) & WS_CHILD) return FALSE;
    // GetKeyState is negative while the key is held down.
    if (::GetKeyState(VK_SHIFT) < 0 || ::GetKeyState(VK_CONTROL) < 0 || ::GetKeyState(VK_MENU) < 0) return FALSE;
    CWinApp* app = AfxGetApp();
    // Falls back to this dialog when there is no main window yet or it has no handle.
    CWnd* main = app && app->m_pMainWnd && app->m_pMainWnd->m_hWnd ? app->m_pMainWnd : this;
    // Sent with lParam 0, so the target's DialogProc treats it as a plain command: its own map
    // first, then the application's.
    main->SendMessage(WM_COMMAND, ID_HELP);
    return TRUE;
}

BOOL CDialog::OnInitDialog() {
    CDataExchange exchange(this);
    // This is where member controls get their handles, so a derived OnInitDialog must call this
    // before using them.
    DoDataExchange(&exchange);
    return TRUE;
}

INT_PTR CALLBACK CDialog::DialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_INITDIALOG) {
        auto* self = reinterpret_cast<CDialog*>(lParam);
        ::SetWindowLongPtrW(hwnd, DWLP_USER, lParam);
        self->m_hWnd = hwnd;
        return self->OnInitDialog();
    }
    auto* self = reinterpret_cast<CDialog*>(::GetWindowLongPtrW(hwnd, DWLP_USER));
    if (!self) return FALSE;
    if (message == WM_NCDESTROY) {
        ::SetWindowLongPtrW(hwnd, DWLP_USER, 0);
        self->m_hWnd = nullptr;
        return FALSE;
    }
    LRESULT result = 0;
    if (self->DispatchMessageMap(message, wParam, lParam, &result)) {
        ::SetWindowLongPtrW(hwnd, DWLP_MSGRESULT, result);
        return TRUE;
    }
    // A command that the window does not handle (not a control's
    // notification) goes to the application, as ID_HELP does.
    if (message == WM_COMMAND && lParam == 0) {
        CWinApp* app = AfxGetApp();
        if (app && app->OnCmdMsg(LOWORD(wParam), HIWORD(wParam))) {
            ::SetWindowLongPtrW(hwnd, DWLP_MSGRESULT, 0);
            return TRUE;
        }
    }
    if (message == WM_HELP) return self->OnHelpInfo(reinterpret_cast<HELPINFO*>(lParam));
    // Enter and Esc arrive as IDOK and IDCANCEL with code 0, which equals BN_CLICKED, so they
    // reach OnOK and OnCancel unless a map entry took them first.
    if (message == WM_COMMAND && HIWORD(wParam) == BN_CLICKED) {
        if (LOWORD(wParam) == IDOK) {
            self->OnOK();
            return TRUE;
        }
        if (LOWORD(wParam) == IDCANCEL) {
            self->OnCancel();
            return TRUE;
        }
    }
    // FALSE lets the dialog manager apply its default handling.
    return FALSE;
}

// ---- list view ------------------------------------------------------------------

int CListCtrl::InsertColumn(int column, const std::wstring& heading, int format, int width) {
    LVCOLUMNW c = {};
    // LVCF_SUBITEM ties the new column to the subitem whose index equals its position.
    c.mask = LVCF_FMT | LVCF_TEXT | LVCF_WIDTH | LVCF_SUBITEM;
    c.fmt = format;
    c.cx = width;
    c.pszText = const_cast<LPWSTR>(heading.c_str());
    c.iSubItem = column;
    return static_cast<int>(SendMessage(LVM_INSERTCOLUMNW, column, reinterpret_cast<LPARAM>(&c)));
}

int CListCtrl::InsertItem(int item, const std::wstring& text) {
    LVITEMW i = {};
    i.mask = LVIF_TEXT;
    i.iItem = item;
    i.pszText = const_cast<LPWSTR>(text.c_str());
    return static_cast<int>(SendMessage(LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&i)));
}

BOOL CListCtrl::SetItemText(int item, int subItem, const std::wstring& text) {
    LVITEMW i = {};
    // LVM_SETITEMTEXTW takes the item index in wParam and reads only iSubItem and pszText, so no
    // mask is set.
    i.iSubItem = subItem;
    i.pszText = const_cast<LPWSTR>(text.c_str());
    return static_cast<BOOL>(SendMessage(LVM_SETITEMTEXTW, item, reinterpret_cast<LPARAM>(&i)));
}

std::wstring CListCtrl::GetItemText(int item, int subItem) const {
    // The control copies at most the buffer; grow until the text fits.
    for (size_t size = 256;; size *= 2) {
        std::wstring buffer(size, L'\0');
        LVITEMW i = {};
        i.iSubItem = subItem;
        i.pszText = &buffer[0];
        i.cchTextMax = static_cast<int>(size);
        const int length = static_cast<int>(SendMessage(LVM_GETITEMTEXTW, item, reinterpret_cast<LPARAM>(&i)));
        if (length < static_cast<int>(size) - 1 || size >= 65536) {
            buffer.resize(static_cast<size_t>(std::max(length, 0)));
            return buffer;
        }
    }
}

BOOL CListCtrl::GetCheck(int item) const {
    const UINT state = static_cast<UINT>(SendMessage(LVM_GETITEMSTATE, item, LVIS_STATEIMAGEMASK));
    // The state image index sits in bits 12 to 15: 1 means unchecked and 2 checked. Index 0 wraps
    // around in unsigned arithmetic and reads as unchecked.
    return ((state >> 12) - 1) == 1;
}

BOOL CListCtrl::SetCheck(int item, BOOL check) {
    LVITEMW i = {};
    i.stateMask = LVIS_STATEIMAGEMASK;
    // stateMask limits the change to the state-image bits, so selection and focus are kept.
    i.state = INDEXTOSTATEIMAGEMASK(check ? 2 : 1);
    return static_cast<BOOL>(SendMessage(LVM_SETITEMSTATE, item, reinterpret_cast<LPARAM>(&i)));
}

BOOL CListCtrl::SetItemData(int item, DWORD_PTR data) {
    LVITEMW i = {};
    i.mask = LVIF_PARAM;
    i.iItem = item;
    i.lParam = static_cast<LPARAM>(data);
    return static_cast<BOOL>(SendMessage(LVM_SETITEMW, 0, reinterpret_cast<LPARAM>(&i)));
}

DWORD_PTR CListCtrl::GetItemData(int item) const {
    LVITEMW i = {};
    i.mask = LVIF_PARAM;
    i.iItem = item;
    // Failure also returns 0, the same as stored data of 0.
    if (!SendMessage(LVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&i))) return 0;
    return static_cast<DWORD_PTR>(i.lParam);
}

// ---- pictures -------------------------------------------------------------------

bool AfxEnsureGdiplus() {
    // A static local's initialiser runs once, even under threads. A failure is cached too, so
    // later calls return false without retrying.
    static const bool started = [] {
        Gdiplus::GdiplusStartupInput input;
        ULONG_PTR token = 0;
        // Kept for the life of the process: pictures may be drawn until the end.
        return Gdiplus::GdiplusStartup(&token, &input, nullptr) == Gdiplus::Ok;
    }();
    return started;
}

HRESULT CImage::Load(IStream* stream) {
    // The old bitmap is freed first, so a failed Load leaves the object null.
    Destroy();
    if (!stream || !AfxEnsureGdiplus()) return E_FAIL;
    std::unique_ptr<Gdiplus::Bitmap> bitmap(Gdiplus::Bitmap::FromStream(stream));
    if (!bitmap || bitmap->GetLastStatus() != Gdiplus::Ok) return E_FAIL;
    HBITMAP handle = nullptr;
    // Transparent pixels are composited onto opaque white. Only this HBITMAP is kept; unique_ptr
    // deletes the GDI+ bitmap.
    if (bitmap->GetHBITMAP(Gdiplus::Color(255, 255, 255, 255), &handle) != Gdiplus::Ok) return E_FAIL;
    m_bitmap = handle;
    return S_OK;
}

void CImage::Destroy() {
    if (m_bitmap) ::DeleteObject(m_bitmap);
    m_bitmap = nullptr;
}

BOOL CPictureEx::Load(LPCWSTR resourceName, LPCWSTR resourceType) {
    UnLoad();
    if (!AfxEnsureGdiplus()) return FALSE;
    HINSTANCE module = AfxGetInstanceHandle();
    HRSRC found = ::FindResourceW(module, resourceName, resourceType);
    if (!found) return FALSE;
    const DWORD size = ::SizeofResource(module, found);
    const void* data = ::LockResource(::LoadResource(module, found));
    if (!data || size == 0) return FALSE;
    // The resource is copied into a movable HGLOBAL because CreateStreamOnHGlobal needs one.
    HGLOBAL copy = ::GlobalAlloc(GMEM_MOVEABLE, size);
    if (!copy) return FALSE;
    std::copy_n(static_cast<const BYTE*>(data), size, static_cast<BYTE*>(::GlobalLock(copy)));
    ::GlobalUnlock(copy);
    IStream* stream = nullptr;
    // TRUE makes the stream free the HGLOBAL when it is released; only when stream creation fails
    // is it freed here.
    if (::CreateStreamOnHGlobal(copy, TRUE, &stream) != S_OK) {
        ::GlobalFree(copy);
        return FALSE;
    }
    std::unique_ptr<Gdiplus::Bitmap> gif(Gdiplus::Bitmap::FromStream(stream));
    stream->Release();
    if (!gif || gif->GetLastStatus() != Gdiplus::Ok) return FALSE;

    GUID dimension = Gdiplus::FrameDimensionTime;
    UINT frames = gif->GetFrameCount(&dimension);
    // A picture that reports no frames in the time dimension is treated as a single frame.
    if (frames == 0) frames = 1;
    // The default is 10 hundredths (100 ms) per frame, used where the delay property is missing or
    // short.
    std::vector<LONG> delays(frames, 10);
    const UINT propertySize = gif->GetPropertyItemSize(PropertyTagFrameDelay);
    if (propertySize >= sizeof(Gdiplus::PropertyItem)) {
        std::vector<BYTE> buffer(propertySize);
        auto* item = reinterpret_cast<Gdiplus::PropertyItem*>(buffer.data());
        if (gif->GetPropertyItem(PropertyTagFrameDelay, propertySize, item) == Gdiplus::Ok) {
            // count is clamped to both the frame count and the property's length, so copy_n never
            // writes past delays.
            const UINT count = std::min<UINT>(frames, item->length / sizeof(LONG));
            std::copy_n(static_cast<const LONG*>(item->value), count, delays.begin());
        }
    }
    // Frames are composited onto the button-face colour, so transparent areas match the dialog.
    const COLORREF face = ::GetSysColor(COLOR_BTNFACE);
    const Gdiplus::Color background(255, GetRValue(face), GetGValue(face), GetBValue(face));
    for (UINT i = 0; i < frames; ++i) {
        // A single-frame picture skips SelectActiveFrame. A failure keeps the frames rendered so
        // far.
        if (frames > 1 && gif->SelectActiveFrame(&dimension, i) != Gdiplus::Ok) break;
        HBITMAP bitmap = nullptr;
        if (gif->GetHBITMAP(background, &bitmap) != Gdiplus::Ok) break;
        // GIF delays are in 1/100 s; 0 means "as fast as possible", shown as 100 ms.
        const UINT delay = delays[i] > 0 ? static_cast<UINT>(delays[i]) * 10 : 100;
        m_frames.push_back(Frame{bitmap, delay});
    }
    // FALSE only when not even the first frame could be rendered.
    return m_frames.empty() ? FALSE : TRUE;
}

void CPictureEx::ShowFrame(size_t index) {
    m_current = index;
    SetBitmap(m_frames[index].bitmap);
}

void CALLBACK CPictureEx::OnFrameTimer(HWND hwnd, UINT, UINT_PTR id, DWORD) {
    // The callback is static, so it finds the object through GWLP_USERDATA, which Draw set.
    auto* self = reinterpret_cast<CPictureEx*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    ::KillTimer(hwnd, id);
    // After Stop or UnLoad nothing is re-armed, and the animation ends.
    if (!self || !self->m_running || self->m_frames.empty()) return;
    // Wraps to frame 0 after the last frame.
    self->ShowFrame((self->m_current + 1) % self->m_frames.size());
    ::SetTimer(hwnd, id, self->m_frames[self->m_current].delayMs, &CPictureEx::OnFrameTimer);
}

BOOL CPictureEx::Draw() {
    if (m_frames.empty() || !m_hWnd) return FALSE;
    // SS_TYPEMASK clears the old control type, so the control shows the bitmap set through
    // STM_SETIMAGE, centred.
    ModifyStyle(SS_TYPEMASK, SS_BITMAP | SS_CENTERIMAGE);
    ::SetWindowLongPtrW(m_hWnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    m_running = true;
    ShowFrame(0);
    // A single frame is shown still, with no timer. Timer id 1 is the one Stop kills.
    if (m_frames.size() > 1) ::SetTimer(m_hWnd, 1, m_frames[0].delayMs, &CPictureEx::OnFrameTimer);
    return TRUE;
}

void CPictureEx::Stop() {
    m_running = false;
    if (m_hWnd) ::KillTimer(m_hWnd, 1);
}

void CPictureEx::UnLoad() {
    Stop();
    // The control drops its image before the bitmaps are deleted, so it never holds a deleted
    // handle. This is skipped when the window is already gone.
    if (m_hWnd && ::IsWindow(m_hWnd)) {
        SetBitmap(nullptr);
        ::SetWindowLongPtrW(m_hWnd, GWLP_USERDATA, 0);
    }
    for (Frame& f : m_frames) ::DeleteObject(f.bitmap);
    m_frames.clear();
}

// ---- file dialog and message box ----------------------------------------------

CFileDialog::CFileDialog(BOOL openFileDialog, LPCWSTR defaultExtension, LPCWSTR fileName, DWORD flags,
                         LPCWSTR filter, CWnd* parent)
    : m_open(openFileDialog),
      m_defaultExtension(defaultExtension ? defaultExtension : L""),
      m_filter(filter ? filter : L""),
      m_flags(flags),
      m_parent(parent),
      m_path(fileName ? fileName : L"") {}

INT_PTR CFileDialog::DoModal() {
    // The "|"-separated filter becomes NUL-separated with a final extra NUL: L"Pictures|*.png|"
    // becomes "Pictures\0*.png\0\0".
    std::wstring filter = m_filter;
    std::replace(filter.begin(), filter.end(), L'|', L'\0');
    filter.push_back(L'\0');
    std::vector<wchar_t> file(32768, L'\0');
    // The initial file name fills at most 32767 of the 32768 slots, so a NUL always follows it.
    std::copy_n(m_path.c_str(), std::min(m_path.size(), file.size() - 1), file.begin());
    OPENFILENAMEW ofn = {};
    ofn.lStructSize = sizeof(ofn);
    // With no parent, the dialog is owned by the active window.
    ofn.hwndOwner = m_parent ? m_parent->m_hWnd : ::GetActiveWindow();
    ofn.lpstrFilter = filter.empty() ? nullptr : filter.c_str();
    ofn.lpstrFile = file.data();
    ofn.nMaxFile = static_cast<DWORD>(file.size());
    ofn.lpstrDefExt = m_defaultExtension.empty() ? nullptr : m_defaultExtension.c_str();
    ofn.Flags = m_flags | OFN_EXPLORER | OFN_ENABLESIZING;
    const BOOL ok = m_open ? ::GetOpenFileNameW(&ofn) : ::GetSaveFileNameW(&ofn);
    // A cancel and a dialog error both give IDCANCEL.
    if (!ok) return IDCANCEL;
    m_path = file.data();
    return IDOK;
}

int AfxMessageBox(const std::wstring& text, UINT type) {
    wchar_t path[MAX_PATH] = L"";
    ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring title = path;
    // The title is the program's file name without its directory or extension: "C:\\dir\\tool.exe"
    // gives "tool". With no separator or no dot, that part is left whole.
    title = title.substr(title.find_last_of(L"\\/") + 1);
    title = title.substr(0, title.rfind(L'.'));
    return ::MessageBoxW(::GetActiveWindow(), text.c_str(), title.c_str(), type);
}

// ---- application ------------------------------------------------------------------

CWinApp::CWinApp() { g_app = this; }

const AFX_MSGMAP* CWinApp::GetThisMessageMap() {
    static const AFX_MSGMAP_ENTRY entries[] = {{0, 0, 0, nullptr}};
    static const AFX_MSGMAP map = {&CCmdTarget::GetThisMessageMap, entries};
    return &map;
}

void CWinApp::OnHelp() {
    // A dialog's context is HID_BASE_RESOURCE plus its template id, so template 102 gives 0x20066.
    // A context of 0 opens the help contents with HELP_FINDER instead.
    const DWORD_PTR context = m_pMainWnd ? m_pMainWnd->GetHelpContext() : 0;
    if (context != 0)
        WinHelp(context, HELP_CONTEXT);
    else
        WinHelp(0, HELP_FINDER);
}

void CWinApp::WinHelp(DWORD_PTR data, UINT command) {
    HWND owner = m_pMainWnd ? m_pMainWnd->m_hWnd : nullptr;
    ::WinHelpW(owner, m_helpFilePath.c_str(), command, data);
}

CWinApp* AfxGetApp() { return g_app; }

// Falls back to the executable's module until wWinMain stores the instance.
HINSTANCE AfxGetInstanceHandle() { return g_app && g_app->m_hInstance ? g_app->m_hInstance : ::GetModuleHandleW(nullptr); }

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, LPWSTR, int) {
    CWinApp* app = AfxGetApp();
    // With no application object, the program exits with code 1 and shows nothing.
    if (!app) return 1;
    app->m_hInstance = instance;
    // Help comes from the program's own help file beside it, as the framework has it.
    std::vector<wchar_t> path(MAX_PATH);
    DWORD length;
    // GetModuleFileNameW returns the full buffer size when the path was cut, so the buffer doubles
    // until the path fits.
    while ((length = ::GetModuleFileNameW(instance, path.data(), static_cast<DWORD>(path.size()))) == path.size())
        path.resize(path.size() * 2);
    std::wstring help(path.data(), length);
    // Only a dot after the last separator starts an extension: "C:\\a.b\\tool" keeps its name and
    // gets ".HLP", while "tool.exe" becomes "tool.HLP".
    const size_t dot = help.find_last_of(L".\\/");
    if (dot != std::wstring::npos && help[dot] == L'.') help.resize(dot);
    app->m_helpFilePath = help + L".HLP";
    if (app->m_dwRestartManagerSupportFlags & AFX_RESTART_MANAGER_SUPPORT_RESTART)
        ::RegisterApplicationRestart(nullptr, 0);
    // Run is called only if InitInstance succeeds, but ExitInstance always runs, and its value
    // becomes the exit code.
    if (app->InitInstance()) app->Run();
    return app->ExitInstance();
}

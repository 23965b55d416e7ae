// A small MFC-like layer over plain Win32 for the factory tool: an application
// object, a modal dialog with a message map, and thin wrappers of the common
// controls it uses. Only what the tool needs; names follow MFC so the tool's
// classes read like an MFC program.
#ifndef MFC_LITE_H
#define MFC_LITE_H

#ifndef UNICODE
#define UNICODE
#endif
#ifndef _UNICODE
#define _UNICODE
#endif
#include <windows.h>
#include <commctrl.h>

#include <string>
#include <vector>

class CCmdTarget;

// The framework's command for help (F1), and the base of the help context ids
// of windows made from resources (context = base + resource id).
constexpr UINT ID_HELP = 0xE146;
constexpr DWORD HID_BASE_RESOURCE = 0x00020000;

// ---- message maps ----------------------------------------------------------

struct AFX_MSGMAP_ENTRY {
    UINT message;
    UINT code;  // notification code of WM_COMMAND entries (0 for menus and commands)
    UINT id;    // control or command id of WM_COMMAND entries
    LRESULT (*handler)(CCmdTarget* self, WPARAM wParam, LPARAM lParam);
};

struct AFX_MSGMAP {
    const AFX_MSGMAP* (*base)();
    const AFX_MSGMAP_ENTRY* entries;  // ends with an entry whose handler is null
};

#define DECLARE_MESSAGE_MAP()                       \
public:                                             \
    static const AFX_MSGMAP* GetThisMessageMap();   \
                                                    \
protected:                                          \
    const AFX_MSGMAP* GetMessageMap() const override;

#define BEGIN_MESSAGE_MAP(theClass, baseClass)                                               \
    const AFX_MSGMAP* theClass::GetMessageMap() const { return GetThisMessageMap(); }        \
    const AFX_MSGMAP* theClass::GetThisMessageMap() {                                        \
        using ThisClass = theClass;                                                          \
        using TheBaseClass = baseClass;                                                      \
        static const AFX_MSGMAP_ENTRY entries[] = {
#define END_MESSAGE_MAP()                                                                    \
    {0, 0, 0, nullptr}                                                                       \
    }                                                                                        \
    ;                                                                                        \
    static const AFX_MSGMAP map = {&TheBaseClass::GetThisMessageMap, entries};               \
    return &map;                                                                             \
    }

#define ON_COMMAND_CODE_(code, id, memberFxn)                                                  \
    {WM_COMMAND, (code), (id), [](CCmdTarget* w, WPARAM, LPARAM) -> LRESULT {                  \
         (static_cast<ThisClass*>(w)->*(memberFxn))();                                         \
         return 0;                                                                             \
     }},
#define ON_COMMAND(id, memberFxn) ON_COMMAND_CODE_(0, id, memberFxn)
#define ON_BN_CLICKED(id, memberFxn) ON_COMMAND_CODE_(BN_CLICKED, id, memberFxn)
#define ON_CBN_SELCHANGE(id, memberFxn) ON_COMMAND_CODE_(CBN_SELCHANGE, id, memberFxn)
#define ON_MESSAGE(message, memberFxn)                                                          \
    {(message), 0, 0, [](CCmdTarget* w, WPARAM wp, LPARAM lp) -> LRESULT {                       \
         return (static_cast<ThisClass*>(w)->*(memberFxn))(wp, lp);                              \
     }},
#define ON_WM_DESTROY()                                                                         \
    {WM_DESTROY, 0, 0, [](CCmdTarget* w, WPARAM, LPARAM) -> LRESULT {                            \
         static_cast<ThisClass*>(w)->OnDestroy();                                               \
         return 0;                                                                              \
     }},
// ---- command targets -----------------------------------------------------------

// What has a message map: windows and the application.
class CCmdTarget {
public:
    CCmdTarget() = default;
    virtual ~CCmdTarget() = default;
    CCmdTarget(const CCmdTarget&) = delete;
    CCmdTarget& operator=(const CCmdTarget&) = delete;

    static const AFX_MSGMAP* GetThisMessageMap();
    // Runs the message map's handler of a command (menu, accelerator or a
    // command sent by the program); true when one ran.
    bool OnCmdMsg(UINT id, UINT code);

protected:
    virtual const AFX_MSGMAP* GetMessageMap() const { return GetThisMessageMap(); }
    // Runs the first handler of the message map chain that matches; true when one did.
    bool DispatchMessageMap(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result);
};

// ---- windows -----------------------------------------------------------------

class CWnd : public CCmdTarget {
public:

    HWND GetSafeHwnd() const { return m_hWnd; }
    HWND GetDlgItemHwnd(int id) const { return ::GetDlgItem(m_hWnd, id); }
    BOOL EnableWindow(BOOL enable = TRUE) { return ::EnableWindow(m_hWnd, enable); }
    BOOL ShowWindow(int show) { return ::ShowWindow(m_hWnd, show); }
    void SetWindowText(const std::wstring& text) { ::SetWindowTextW(m_hWnd, text.c_str()); }
    std::wstring GetWindowText() const;
    void SetDlgItemText(int id, const std::wstring& text) { ::SetDlgItemTextW(m_hWnd, id, text.c_str()); }
    LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) const {
        return ::SendMessageW(m_hWnd, message, wParam, lParam);
    }
    BOOL PostMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) const {
        return ::PostMessageW(m_hWnd, message, wParam, lParam);
    }
    BOOL ModifyStyle(DWORD remove, DWORD add);

    static const AFX_MSGMAP* GetThisMessageMap();

    // The help context of the window, 0 when it has none.
    virtual DWORD_PTR GetHelpContext() const { return 0; }

    HWND m_hWnd = nullptr;

protected:
    const AFX_MSGMAP* GetMessageMap() const override { return GetThisMessageMap(); }
    void OnDestroy() {}
};

// Binds a member control to the dialog's control of that id.
class CDataExchange {
public:
    explicit CDataExchange(CWnd* dialog) : m_pDlgWnd(dialog) {}
    CWnd* m_pDlgWnd;
};
void DDX_Control(CDataExchange* pDX, int id, CWnd& control);

class CDialog : public CWnd {
public:
    explicit CDialog(UINT templateId, CWnd* parent = nullptr)
        : m_nIDHelp(templateId), m_templateId(templateId), m_parent(parent) {}
    INT_PTR DoModal();
    void EndDialog(INT_PTR result) { ::EndDialog(m_hWnd, result); }
    DWORD_PTR GetHelpContext() const override { return m_nIDHelp ? HID_BASE_RESOURCE + m_nIDHelp : 0; }

    UINT m_nIDHelp;  // the dialog's help id: its template's

    static const AFX_MSGMAP* GetThisMessageMap();

protected:
    const AFX_MSGMAP* GetMessageMap() const override { return GetThisMessageMap(); }
    virtual BOOL OnInitDialog();
    virtual void DoDataExchange(CDataExchange*) {}
    virtual void OnOK() { EndDialog(IDOK); }
    virtual void OnCancel() { EndDialog(IDCANCEL); }
    // F1 (WM_HELP): a top-level window asks the main window for help with
    // ID_HELP, unless Shift, Ctrl or Alt is held; true when it did.
    BOOL OnHelpInfo(HELPINFO* info);

private:
    static INT_PTR CALLBACK DialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
    UINT m_templateId;
    CWnd* m_parent;
};
using CDialogEx = CDialog;

// ---- controls ----------------------------------------------------------------

class CListCtrl : public CWnd {
public:
    DWORD SetExtendedStyle(DWORD style) {
        return static_cast<DWORD>(SendMessage(LVM_SETEXTENDEDLISTVIEWSTYLE, 0, style));
    }
    int InsertColumn(int column, const std::wstring& heading, int format, int width);
    int GetItemCount() const { return static_cast<int>(SendMessage(LVM_GETITEMCOUNT)); }
    int InsertItem(int item, const std::wstring& text);
    BOOL DeleteItem(int item) { return static_cast<BOOL>(SendMessage(LVM_DELETEITEM, item)); }
    BOOL DeleteAllItems() { return static_cast<BOOL>(SendMessage(LVM_DELETEALLITEMS)); }
    BOOL SetItemText(int item, int subItem, const std::wstring& text);
    std::wstring GetItemText(int item, int subItem) const;
    BOOL GetCheck(int item) const;
    BOOL SetCheck(int item, BOOL check = TRUE);
    BOOL SetItemData(int item, DWORD_PTR data);
    DWORD_PTR GetItemData(int item) const;
};

class CComboBox : public CWnd {
public:
    int AddString(const std::wstring& text) {
        return static_cast<int>(SendMessage(CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text.c_str())));
    }
    int SetItemData(int index, DWORD_PTR data) {
        return static_cast<int>(SendMessage(CB_SETITEMDATA, index, static_cast<LPARAM>(data)));
    }
    DWORD_PTR GetItemData(int index) const { return static_cast<DWORD_PTR>(SendMessage(CB_GETITEMDATA, index)); }
    int GetCurSel() const { return static_cast<int>(SendMessage(CB_GETCURSEL)); }
    int SetCurSel(int index) { return static_cast<int>(SendMessage(CB_SETCURSEL, index)); }
    int GetCount() const { return static_cast<int>(SendMessage(CB_GETCOUNT)); }
    void ResetContent() { SendMessage(CB_RESETCONTENT); }
};

class CButton : public CWnd {};
class CEdit : public CWnd {};

class CStatic : public CWnd {
public:
    // Shows bitmap (the control does not own it); returns the previous one.
    HBITMAP SetBitmap(HBITMAP bitmap) {
        return reinterpret_cast<HBITMAP>(SendMessage(STM_SETIMAGE, IMAGE_BITMAP, reinterpret_cast<LPARAM>(bitmap)));
    }
};

// A picture from memory (JPEG, PNG, GIF, BMP) through GDI+.
class CImage {
public:
    CImage() = default;
    ~CImage() { Destroy(); }
    CImage(const CImage&) = delete;
    CImage& operator=(const CImage&) = delete;
    // Loads from a stream; S_OK or a failure code.
    HRESULT Load(IStream* stream);
    void Destroy();
    bool IsNull() const { return m_bitmap == nullptr; }
    operator HBITMAP() const { return m_bitmap; }
    HBITMAP Detach() {
        HBITMAP b = m_bitmap;
        m_bitmap = nullptr;
        return b;
    }

private:
    HBITMAP m_bitmap = nullptr;
};

// An animated GIF in a static control: frames drawn on a timer of the control.
class CPictureEx : public CStatic {
public:
    ~CPictureEx() override { UnLoad(); }
    // Loads the GIF resource of that id and type from the program's module.
    BOOL Load(LPCWSTR resourceName, LPCWSTR resourceType);
    BOOL Draw();  // starts the animation
    void Stop();
    void UnLoad();
    size_t FrameCount() const { return m_frames.size(); }

private:
    static void CALLBACK OnFrameTimer(HWND hwnd, UINT, UINT_PTR id, DWORD);
    void ShowFrame(size_t index);
    struct Frame {
        HBITMAP bitmap;
        UINT delayMs;
    };
    std::vector<Frame> m_frames;
    size_t m_current = 0;
    bool m_running = false;
};

class CFileDialog {
public:
    CFileDialog(BOOL openFileDialog, LPCWSTR defaultExtension = nullptr, LPCWSTR fileName = nullptr,
                DWORD flags = OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT, LPCWSTR filter = nullptr,
                CWnd* parent = nullptr);
    INT_PTR DoModal();
    std::wstring GetPathName() const { return m_path; }

private:
    BOOL m_open;
    std::wstring m_defaultExtension;
    std::wstring m_filter;  // "|" separated, as MFC takes it
    DWORD m_flags;
    CWnd* m_parent;
    std::wstring m_path;
};

// ---- application ------------------------------------------------------------

// The application. Commands that no window handles (ID_HELP among them)
// reach its message map.
class CWinApp : public CCmdTarget {
public:
    CWinApp();
    virtual BOOL InitInstance() { return TRUE; }
    virtual int Run() { return 0; }  // a dialog program has no message loop of its own
    virtual int ExitInstance() { return 0; }

    // The framework's default help handler: help on the main window's context.
    void OnHelp();
    // Hands data and command to the system's help program for the help file;
    // where the file is missing, that program tells the operator.
    virtual void WinHelp(DWORD_PTR data, UINT command = HELP_CONTEXT);

    static const AFX_MSGMAP* GetThisMessageMap();

    HINSTANCE m_hInstance = nullptr;
    CWnd* m_pMainWnd = nullptr;
    DWORD m_dwRestartManagerSupportFlags = 0;
    std::wstring m_helpFilePath;  // the program's path with the extension .HLP

protected:
    const AFX_MSGMAP* GetMessageMap() const override { return GetThisMessageMap(); }
};
constexpr DWORD AFX_RESTART_MANAGER_SUPPORT_RESTART = 0x01;

CWinApp* AfxGetApp();
HINSTANCE AfxGetInstanceHandle();
// A modal message box over the active window of the program.
int AfxMessageBox(const std::wstring& text, UINT type = MB_OK);
// Starts GDI+ for the process once (pictures of CImage and CPictureEx).
bool AfxEnsureGdiplus();

#endif

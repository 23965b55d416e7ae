// Winsock's headers must come before windows.h.
#include <winsock2.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>
#include <netioapi.h>
#include <sensapi.h>

#include "MintaroDlg.h"

#include <cstdio>
#include <vector>

#include "Common/WRB_Public.h"
#include "discovery.h"
#include "lanseek_search.h"
#include "res_strings.h"

namespace {

// The posting function handed to WindowPoster. It reports whether PostMessageW queued the message.
bool PostToWindow(void* window, unsigned message, uintptr_t wParam, intptr_t lParam) {
    return ::PostMessageW(static_cast<HWND>(window), message, wParam, lParam) != FALSE;
}

bool NetworkAlive() {
    DWORD flags = 0;
    return ::IsNetworkAlive(&flags) != FALSE;
}

bool StartSearch() { return LANSEEK_SEARCH_StartAuto(1); }

// Winsock answers WSANOTINITIALISED when the start-up did not take.
bool WinsockUsable() {
    // A throwaway socket tests Winsock. Any failure other than WSANOTINITIALISED still counts as
    // usable.
    SOCKET probe = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (probe == INVALID_SOCKET) return ::WSAGetLastError() != WSANOTINITIALISED;
    ::closesocket(probe);
    return true;
}

void Report(const wchar_t* text) {
    std::fwprintf(stderr, L"%ls\n", text);
    ::OutputDebugStringW(text);
}

// Routes 169.254.0.0/16 through the first adapter, so cameras that still have a
// link-local address are reachable. Needs administrator rights; a failure is
// reported and otherwise ignored.
void AddLinkLocalRoute() {
    // The first call passes room for one adapter. On ERROR_BUFFER_OVERFLOW, size holds the bytes
    // needed, and the buffer grows for a single retry.
    ULONG size = sizeof(IP_ADAPTER_INFO);
    std::vector<BYTE> buffer(size);
    DWORD status = ::GetAdaptersInfo(reinterpret_cast<IP_ADAPTER_INFO*>(buffer.data()), &size);
    if (status == ERROR_BUFFER_OVERFLOW) {
        buffer.resize(size);
        status = ::GetAdaptersInfo(reinterpret_cast<IP_ADAPTER_INFO*>(buffer.data()), &size);
    }
    if (status != NO_ERROR) {
        Report(L"link-local route: no network adapter");
        return;
    }
    // Only the first adapter in the returned list is used.
    const auto* adapter = reinterpret_cast<const IP_ADAPTER_INFO*>(buffer.data());
    const char* addressText = adapter->IpAddressList.IpAddress.String;
    uint32_t address = 0;
    // An address text that fails to parse, or that parses to 0, ends the attempt without a route.
    if (!port::ParseIPv4(addressText, &address) || address == 0) {
        Report(L"link-local route: the first adapter has no IPv4 address");
        return;
    }
    MIB_IPFORWARDROW route = {};
    route.dwForwardDest = htonl(0xA9FE0000);  // 169.254.0.0
    route.dwForwardMask = htonl(0xFFFF0000);
    route.dwForwardNextHop = address;  // on the adapter's own link
    route.dwForwardIfIndex = adapter->Index;
    route.dwForwardType = MIB_IPROUTE_TYPE_DIRECT;
    route.dwForwardProto = MIB_IPPROTO_NETMGMT;
    route.dwForwardMetric1 = 1;
    MIB_IPINTERFACE_ROW interfaceRow = {};
    interfaceRow.Family = AF_INET;
    interfaceRow.InterfaceIndex = adapter->Index;
    // When the interface query works, the route's metric is one above the interface metric, for
    // example 25 gives 26. Otherwise it stays 1.
    if (::GetIpInterfaceEntry(&interfaceRow) == NO_ERROR) route.dwForwardMetric1 = interfaceRow.Metric + 1;
    status = ::CreateIpForwardEntry(&route);
    // A route that already exists counts as success.
    if (status != NO_ERROR && status != ERROR_OBJECT_ALREADY_EXISTS) {
        wchar_t text[96];
        std::swprintf(text, 96, L"link-local route: not added (error %lu)", static_cast<unsigned long>(status));
        Report(text);
    }
}

}  // namespace

// Both the customer-code and picture-type combo boxes share one selection handler.
BEGIN_MESSAGE_MAP(CMintaroDlg, CDialogEx)
    ON_WM_DESTROY()
    ON_MESSAGE(WM_CONFIG_RESULT, &CMintaroDlg::OnConfigResult)
    ON_MESSAGE(WM_SEARCH_RESULT, &CMintaroDlg::OnSearchResult)
    ON_BN_CLICKED(IDC_SELECT_ALL, &CMintaroDlg::OnBnClickedSelectAll)
    ON_BN_CLICKED(IDC_CLEAR_ALL, &CMintaroDlg::OnBnClickedClearAll)
    ON_BN_CLICKED(IDC_SET, &CMintaroDlg::OnBnClickedSet)
    ON_BN_CLICKED(IDC_BROWSE, &CMintaroDlg::OnBnClickedBrowse)
    ON_CBN_SELCHANGE(IDC_CUSTOMER_CODE, &CMintaroDlg::OnCbnSelchangeLogo)
    ON_CBN_SELCHANGE(IDC_PICTURE_TYPE, &CMintaroDlg::OnCbnSelchangeLogo)
END_MESSAGE_MAP()

CMintaroDlg::CMintaroDlg(CWnd* parent)
    : CDialogEx(IDD, parent),
      m_config(m_package, [this] { return SelectedDeviceType(); }),
      m_logic(*this, m_config, WindowPoster()) {}

// Frees a bitmap still held from ShowLogoPicture.
CMintaroDlg::~CMintaroDlg() {
    if (m_logoBitmap) ::DeleteObject(m_logoBitmap);
}

// Binds the member controls to the dialog's control IDs. The base OnInitDialog runs this, so the
// members are usable only after it.
void CMintaroDlg::DoDataExchange(CDataExchange* pDX) {
    CDialogEx::DoDataExchange(pDX);
    DDX_Control(pDX, IDC_DEVICE_LIST, m_deviceList);
    DDX_Control(pDX, IDC_SPINNER, m_spinner);
    DDX_Control(pDX, IDC_LOGO, m_logo);
    DDX_Control(pDX, IDC_DEVICE_TYPE, m_deviceType);
    DDX_Control(pDX, IDC_CUSTOMER_CODE, m_customerCode);
    DDX_Control(pDX, IDC_PICTURE_TYPE, m_pictureType);
}

BOOL CMintaroDlg::OnInitDialog() {
    CDialogEx::OnInitDialog();
    // m_hWnd exists only from here on. The controller gets the real poster before the search
    // library is given &m_poster as its callback context.
    m_poster = WindowPoster{&PostToWindow, m_hWnd};
    m_logic.SetWindow(m_poster);
    SetWindowText(LoadResString(1028) + L" " MINTARO_VERSION_TEXT_W);

    // Winsock is started before the probe and before the search library.
    WinsockStartup();
    m_winsockStarted = true;
    const bool winsockOk = WinsockUsable();

    // Each of these labels uses its control ID as its string resource ID.
    for (int id : {IDC_SELECT_ALL, IDC_CLEAR_ALL, IDC_BROWSE, IDC_SET, IDC_BUSY_TEXT, IDC_TYPE_LABEL, IDC_LOGO_LABEL,
                   IDC_CUSTOMER_LABEL, IDC_PICTURE_LABEL, IDC_PATH_LABEL})
        SetDlgItemText(id, LoadResString(id));

    m_deviceList.SetExtendedStyle(LVS_EX_CHECKBOXES | LVS_EX_GRIDLINES);
    // The first column is narrow and untitled, and holds the check boxes.
    struct Column {
        UINT title;  // 0: no title
        int width;
    } const columns[] = {{0, 25}, {1003, 130}, {1006, 120}, {1008, 120}, {1009, 80}, {1010, 180}};
    for (int i = 0; i < 6; ++i)
        m_deviceList.InsertColumn(i, columns[i].title ? LoadResString(columns[i].title) : L"", LVCFMT_LEFT,
                                  columns[i].width);
    m_deviceList.DeleteAllItems();

    m_pictureType.AddString(L"JPG( 3.4 )");
    m_pictureType.AddString(L"PNG( 4.0 )");
    // JPG is preselected, and the box stays disabled here.
    m_pictureType.SetCurSel(0);
    m_pictureType.EnableWindow(FALSE);

    // The spinner animation is loaded from the GIF resource but stays hidden with its text until
    // shown.
    if (m_spinner.Load(MAKEINTRESOURCEW(IDR_SPINNER_GIF), L"GIF")) m_spinner.Draw();
    ShowControl(IDC_SPINNER, false);
    ShowControl(IDC_BUSY_TEXT, false);

    // m_poster is a member, so the address given to the search library stays valid until
    // LANSEEK_SEARCH_Quit in OnDestroy.
    const bool searchOk = LANSEEK_SEARCH_Initial(&SearchCallback, &m_poster, 32);
    // The start thread is created only after the library's initialisation. It receives this
    // dialog.
    m_searchThread = ::CreateThread(nullptr, 0, &CMintaroDlg::SearchStartThread, this, 0, nullptr);
    AddLinkLocalRoute();
    m_packagePath.clear();

    // Shown once the window is up, so the operator knows why the list stays empty.
    if (!winsockOk) ShowMessage(LoadResString(1029));
    // Failure messages come after all the setup. Either failure of the search initialisation or of
    // the thread creation gives the same message.
    if (!searchOk || !m_searchThread) ShowMessage(LoadResString(1030));
    return TRUE;
}

// Runs until RunSearchStart returns. OnDestroy sets m_searchStop and then waits for this thread.
DWORD WINAPI CMintaroDlg::SearchStartThread(LPVOID window) {
    auto* self = static_cast<CMintaroDlg*>(window);
    RunSearchStart(self->m_searchStop, &NetworkAlive, &StartSearch);
    return 0;
}

void CMintaroDlg::OnDestroy() {
    CDialogEx::OnDestroy();
    // The thread is joined before LANSEEK_SEARCH_Quit and WinsockCleanup, so the library is quit
    // only once the start thread has ended.
    m_searchStop.Set();
    if (m_searchThread) {
        ::WaitForSingleObject(m_searchThread, INFINITE);
        ::CloseHandle(m_searchThread);
        m_searchThread = nullptr;
    }
    LANSEEK_SEARCH_Quit();
    if (m_winsockStarted) WinsockCleanup();
    m_winsockStarted = false;
    m_spinner.UnLoad();
    m_logic.FreeRows();
}

// The window's handlers forward to the controller, which holds the logic.
LRESULT CMintaroDlg::OnSearchResult(WPARAM wParam, LPARAM lParam) { return m_logic.OnSearchResult(wParam, lParam); }

LRESULT CMintaroDlg::OnConfigResult(WPARAM wParam, LPARAM lParam) { return m_logic.OnConfigResult(wParam, lParam); }

void CMintaroDlg::OnBnClickedSelectAll() { m_logic.OnBnClickedSelectAll(); }

void CMintaroDlg::OnBnClickedClearAll() { m_logic.OnBnClickedClearAll(); }

void CMintaroDlg::OnBnClickedSet() { m_logic.OnBnClickedSet(); }

void CMintaroDlg::OnBnClickedBrowse() {
    CFileDialog dialog(TRUE, nullptr, nullptr, OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT,
                       L"\x5347\x7EA7\x6587\x4EF6(*.fac)|*.fac||", this);
    // Cancelling leaves the loaded package and the controls as they were.
    if (dialog.DoModal() != IDOK) return;
    m_packagePath = dialog.GetPathName();
    SetDlgItemText(IDC_PACKAGE_PATH, m_packagePath);
    LoadFacPackage();
    if (m_package.Loaded() && m_package.HasLogos()) ShowTitleLogo();
}

// The combos and the logo are emptied first, so a failed load leaves them empty. Only
// FAC_LOAD_BAD_FORMAT shows a message, and an unreadable file fails silently.
void CMintaroDlg::LoadFacPackage() {
    m_deviceType.ResetContent();
    m_customerCode.ResetContent();
    ClearLogoPicture();
    const FacLoadResult result = m_package.LoadFacPackage(std::filesystem::path(m_packagePath));
    if (result == FAC_LOAD_BAD_FORMAT) ShowMessage(LoadResString(1024));
    if (result != FAC_LOAD_OK) return;

    const char* code = m_package.CommonBlock().name;
    // The first line is resource string 1012, which OnCbnSelchangeLogo treats as "no logo". The
    // customer code from the common block's name follows it.
    m_customerCode.AddString(LoadResString(1012));
    m_customerCode.AddString(port::AnsiToWide(code, strnlen(code, sizeof(FAC_ENTRY_INFO::name))));
    m_customerCode.SetCurSel(0);
    for (const auto& type : m_package.DeviceTypes()) {
        const char* name = type.second.name;
        const int line = m_deviceType.AddString(port::AnsiToWide(name, strnlen(name, sizeof(type.second.name))));
        // The item data keeps the device-type position, so SelectedDeviceType returns it whatever
        // order the box lists the names in.
        if (line >= 0) m_deviceType.SetItemData(line, static_cast<DWORD_PTR>(type.first));
    }
}

int CMintaroDlg::SelectedDeviceType() {
    const int line = m_deviceType.GetCurSel();
    // Returns -1 when nothing is selected.
    return line < 0 ? -1 : static_cast<int>(m_deviceType.GetItemData(line));
}

void CMintaroDlg::ShowTitleLogo() {
    const std::string name = m_package.TitleLogo().name;
    bool picture = false;
    // Only these four spellings count. For example, "title.png" shows a picture, while "title.Png"
    // does not.
    for (const char* extension : {".jpg", ".png", ".JPG", ".PNG"}) picture = picture || name.find(extension) != std::string::npos;
    if (picture) ShowLogoPicture();
}

// Always shows the title logo. The decrypted bytes go into movable global memory. The stream is
// created with delete-on-release, so the memory is freed by hand only when the stream cannot be
// made.
void CMintaroDlg::ShowLogoPicture() {
    ClearLogoPicture();
    std::vector<unsigned char> plain;
    // A size of 1 means only the NUL, which is an empty or failed entry.
    if (!m_package.DecryptEntry(m_package.TitleLogo(), plain) || plain.size() <= 1) return;
    const size_t length = plain.size() - 1;  // the NUL behind the plaintext is not part of the picture
    HGLOBAL memory = ::GlobalAlloc(GMEM_MOVEABLE, length);
    if (!memory) return;
    std::copy_n(plain.data(), length, static_cast<unsigned char*>(::GlobalLock(memory)));
    ::GlobalUnlock(memory);
    IStream* stream = nullptr;
    if (::CreateStreamOnHGlobal(memory, TRUE, &stream) != S_OK) {
        ::GlobalFree(memory);
        return;
    }
    CImage image;
    const HRESULT loaded = image.Load(stream);
    stream->Release();
    // A picture that cannot be decoded leaves the logo cleared by the first step.
    if (loaded != S_OK) return;
    // The detached bitmap is owned by m_logoBitmap until ClearLogoPicture or the destructor.
    m_logoBitmap = image.Detach();
    m_logo.ModifyStyle(SS_TYPEMASK, SS_BITMAP);
    m_logo.SetBitmap(m_logoBitmap);
}

void CMintaroDlg::ClearLogoPicture() {
    // The control lets go of the bitmap before it is deleted.
    m_logo.SetBitmap(nullptr);
    if (m_logoBitmap) ::DeleteObject(m_logoBitmap);
    m_logoBitmap = nullptr;
}

void CMintaroDlg::OnCbnSelchangeLogo() {
    std::wstring text;
    const int line = m_customerCode.GetCurSel();
    if (line >= 0) {
        const LRESULT length = m_customerCode.SendMessage(CB_GETLBTEXTLEN, line);
        if (length > 0) {
            // One more character for the terminator that CB_GETLBTEXT writes, trimmed afterwards.
            text.resize(static_cast<size_t>(length) + 1);
            m_customerCode.SendMessage(CB_GETLBTEXT, line, reinterpret_cast<LPARAM>(&text[0]));
            text.resize(static_cast<size_t>(length));
        }
    }
    // Choosing the resource-string line disables the picture type and clears the logo. Any other
    // line shows the title logo again.
    if (text == LoadResString(1012)) {
        m_pictureType.EnableWindow(FALSE);
        ClearLogoPicture();
    } else {
        ShowLogoPicture();
    }
}

void CMintaroDlg::InsertItem(int row) {
    m_deviceList.InsertItem(row, L"");
    m_deviceList.SetCheck(row, FALSE);
}

// Room is made for the terminator. A failed read, or a read of 0 characters, gives an empty
// string.
std::wstring CMintaroDlg::GetControlText(int id) {
    HWND control = GetDlgItemHwnd(id);
    const int length = ::GetWindowTextLengthW(control);
    std::wstring text(static_cast<size_t>(length) + 1, L'\0');
    const int got = ::GetWindowTextW(control, &text[0], length + 1);
    text.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return text;
}

// The :: prefix calls the global function and not this member, which would call itself.
std::wstring CMintaroDlg::LoadResString(unsigned id) { return ::LoadResString(id); }

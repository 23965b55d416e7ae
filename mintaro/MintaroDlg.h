// The main window of Mintaro.exe: the device list, the package controls and
// the Set button. Its logic lives in MintaroController; this class binds it
// to the dialog's controls and to the search library, Winsock and the route.
#ifndef MINTARO_DLG_H
#define MINTARO_DLG_H

#include <string>

#include "FacPackage.h"
#include "mfc_lite.h"
#include "mintaro_controller.h"
#include "res/resource.h"
#include "zv_port.h"

// Implements IMintaroView privately, so MintaroController drives the list and the controls through
// this interface and not through the dialog's public members.
class CMintaroDlg : public CDialogEx, private IMintaroView {
public:
    explicit CMintaroDlg(CWnd* parent = nullptr);
    ~CMintaroDlg() override;
    enum { IDD = IDD_MINTARO_DIALOG };

protected:
    void DoDataExchange(CDataExchange* pDX) override;
    BOOL OnInitDialog() override;
    void OnDestroy();
    LRESULT OnConfigResult(WPARAM wParam, LPARAM lParam);
    LRESULT OnSearchResult(WPARAM wParam, LPARAM lParam);
    void OnBnClickedSelectAll();
    void OnBnClickedClearAll();
    void OnBnClickedSet();
    void OnBnClickedBrowse();
    void OnCbnSelchangeLogo();
    DECLARE_MESSAGE_MAP()

private:
    void LoadFacPackage();
    void ShowTitleLogo();
    void ShowLogoPicture();
    void ClearLogoPicture();
    int SelectedDeviceType();
    // The start thread's entry point. The thread gets this dialog as its argument.
    static DWORD WINAPI SearchStartThread(LPVOID window);

    // IMintaroView over the dialog's controls.
    int GetItemCount() override { return m_deviceList.GetItemCount(); }
    void InsertItem(int row) override;
    void DeleteItem(int row) override { m_deviceList.DeleteItem(row); }
    void SetItemText(int row, int column, const std::wstring& text) override {
        m_deviceList.SetItemText(row, column, text);
    }
    std::wstring GetItemText(int row, int column) override { return m_deviceList.GetItemText(row, column); }
    bool GetCheck(int row) override { return m_deviceList.GetCheck(row) != FALSE; }
    void SetCheck(int row, bool ticked) override { m_deviceList.SetCheck(row, ticked); }
    // Each row's item data carries a SEARCH_DEVICE_INFO pointer cast to and from DWORD_PTR.
    SEARCH_DEVICE_INFO* GetItemData(int row) override {
        return reinterpret_cast<SEARCH_DEVICE_INFO*>(m_deviceList.GetItemData(row));
    }
    void SetItemData(int row, SEARCH_DEVICE_INFO* info) override {
        m_deviceList.SetItemData(row, reinterpret_cast<DWORD_PTR>(info));
    }
    void EnableControl(int id, bool enable) override { ::EnableWindow(GetDlgItemHwnd(id), enable); }
    void ShowControl(int id, bool show) override { ::ShowWindow(GetDlgItemHwnd(id), show ? SW_SHOW : SW_HIDE); }
    std::wstring GetControlText(int id) override;
    void ShowMessage(const std::wstring& text) override { AfxMessageBox(text, MB_OK); }
    std::wstring LoadResString(unsigned id) override;

    CListCtrl m_deviceList;
    CPictureEx m_spinner;
    CStatic m_logo;
    CComboBox m_deviceType;
    CComboBox m_customerCode;
    CComboBox m_pictureType;
    // Owned by the dialog. Deleted by ClearLogoPicture and by the destructor.
    HBITMAP m_logoBitmap = nullptr;

    std::wstring m_packagePath;
    // Members are built in declaration order. m_package must come before m_config, and m_config
    // before m_logic, because the constructor passes each to the next.
    CFacPackage m_package;
    FacConfigSource m_config;
    WindowPoster m_poster;  // this window's handle, for the search callback and the pushes
    MintaroController m_logic;

    // Joined and closed in OnDestroy.
    HANDLE m_searchThread = nullptr;
    port::Event m_searchStop{true, false};
    // WinsockCleanup runs only when the startup in OnInitDialog happened.
    bool m_winsockStarted = false;
};

#endif

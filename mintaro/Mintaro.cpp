#include "Mintaro.h"

#include "MintaroDlg.h"
#include "res_strings.h"

CMintaroApp theApp;

// F1 in the window reaches the framework's help handler; the program ships no
// help file, so the system's help program says so.
BEGIN_MESSAGE_MAP(CMintaroApp, CWinApp)
    ON_COMMAND(ID_HELP, &CWinApp::OnHelp)
END_MESSAGE_MAP()

CMintaroApp::CMintaroApp() { m_dwRestartManagerSupportFlags = AFX_RESTART_MANAGER_SUPPORT_RESTART; }

BOOL CMintaroApp::InitInstance() {
    const LANGID language = ChooseUiLanguage(::GetSystemDefaultLangID());
    ::SetThreadUILanguage(language);
    SetUiLanguage(language);

    INITCOMMONCONTROLSEX controls = {sizeof(controls), ICC_WIN95_CLASSES};
    ::InitCommonControlsEx(&controls);
    CWinApp::InitInstance();

    CMintaroDlg dialog;
    m_pMainWnd = &dialog;
    dialog.DoModal();
    m_pMainWnd = nullptr;
    return FALSE;
}

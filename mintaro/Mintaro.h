// The application object of Mintaro.exe.
#ifndef MINTARO_APP_H
#define MINTARO_APP_H

#include "mfc_lite.h"

class CMintaroApp : public CWinApp {
public:
    CMintaroApp();
    // Picks the interface language, runs the main window modally; FALSE ends the program.
    BOOL InitInstance() override;

    DECLARE_MESSAGE_MAP()
};

extern CMintaroApp theApp;

#endif

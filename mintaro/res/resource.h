// Resource ids of Mintaro.exe. Control ids are the MintaroControl values of
// mintaro_view.h; this file is read by the resource compiler as well.
#ifndef MINTARO_RESOURCE_H
#define MINTARO_RESOURCE_H

#define IDD_MINTARO_DIALOG 102
#define IDR_SPINNER_GIF 129

#define MINTARO_VERSION_TEXT "3.2.0.7"
#define MINTARO_VERSION_TEXT_W L"3.2.0.7"
#define MINTARO_VERSION_NUMBERS 3, 2, 0, 7

// Interface languages of the two string tables.
#define MINTARO_LANG_ENGLISH 0x0809
#define MINTARO_LANG_CHINESE 0x0804

#endif

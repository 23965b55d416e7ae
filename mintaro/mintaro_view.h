// What the main window's logic needs from its controls. CMintaroDlg provides
// it over the real Win32 controls; the native tests provide a fake.
#ifndef MINTARO_VIEW_H
#define MINTARO_VIEW_H

#include <cstdint>
#include <string>
#include <vector>

struct SEARCH_DEVICE_INFO;

// Control ids of dialog 102.
enum MintaroControl {
    IDC_DEVICE_LIST = 1000,
    IDC_SELECT_ALL = 1001,
    IDC_CLEAR_ALL = 1002,
    IDC_PACKAGE_PATH = 1003,
    IDC_BROWSE = 1004,
    IDC_SET = 1005,
    IDC_SPINNER = 1006,
    IDC_BUSY_TEXT = 1007,
    IDC_DEVICE_TYPE = 1010,
    IDC_CUSTOMER_CODE = 1011,
    IDC_LOGO = 1012,
    IDC_PICTURE_TYPE = 1013,
    IDC_PATH_LABEL = 1019,
    IDC_TYPE_LABEL = 1020,
    IDC_LOGO_LABEL = 1021,
    IDC_CUSTOMER_LABEL = 1022,
    IDC_PICTURE_LABEL = 1023,
};

// Columns of the device list.
enum DeviceColumn { COL_TICK = 0, COL_MAC = 1, COL_NAME = 2, COL_TYPE = 3, COL_VERSION = 4, COL_RESULT = 5 };

class IMintaroView {
public:
    virtual ~IMintaroView() = default;

    // The device list; every row owns the record in its item data.
    virtual int GetItemCount() = 0;
    virtual void InsertItem(int row) = 0;  // an empty, unticked row
    virtual void DeleteItem(int row) = 0;
    virtual void SetItemText(int row, int column, const std::wstring& text) = 0;
    virtual std::wstring GetItemText(int row, int column) = 0;
    virtual bool GetCheck(int row) = 0;
    virtual void SetCheck(int row, bool ticked) = 0;
    virtual SEARCH_DEVICE_INFO* GetItemData(int row) = 0;
    virtual void SetItemData(int row, SEARCH_DEVICE_INFO* info) = 0;

    virtual void EnableControl(int id, bool enable) = 0;
    virtual void ShowControl(int id, bool show) = 0;
    virtual std::wstring GetControlText(int id) = 0;

    // A modal message box with an OK button.
    virtual void ShowMessage(const std::wstring& text) = 0;
    // Entry id of the string table in the interface language.
    virtual std::wstring LoadResString(unsigned id) = 0;
};

// The configuration of the chosen device type, from the loaded package.
class IConfigSource {
public:
    virtual ~IConfigSource() = default;
    // Assembles the chosen device type's configuration; false when a block
    // lacks its section header or does not decrypt.
    virtual bool BuildConfigItems() = 0;
    // The payload of the last assembly: format A (HTTP) or format B (TCP).
    virtual std::vector<uint8_t> GetSendData(bool formatA) = 0;
};

#endif

#ifndef MINTARO_FACCONFIG_H
#define MINTARO_FACCONFIG_H

// Assembly of one device type's configuration from a loaded package and its
// two payload formats: A, the "facConfig" record sent by HTTP, and B, the
// counted key/value items sent as the body of device command 0x0D01.

#include "FacPackage.h"

#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

constexpr char FAC_SECTION_HEADER[] = "[IPCamera-Config-File]";
constexpr uint32_t FAC_CONFIG_HEAD_SIZE = 24;
constexpr uint32_t FAC_LOGO_HEAD_SIZE = 20;
// Both payloads must fit one command frame of the device link.
constexpr uint32_t FAC_MAX_PAYLOAD = 16u * 1024 * 1024 - 16;

struct FACTORY_ITEM_INFO {
    char key[32];   // OEM code page, NUL-padded
    char value[32];
};

struct DEVICE_V4_UNIT {
    char line[48]; // the whole key=value line, OEM code page, NUL-padded
};

static_assert(sizeof(FACTORY_ITEM_INFO) == 64, "wire layout");
static_assert(sizeof(DEVICE_V4_UNIT) == 48, "wire layout");

// Wide text into the OEM code page inside a zeroed buffer of size bytes:
// 1 written with its NUL (an empty text leaves the buffer zero), 0 when it
// needs more than size bytes (the buffer stays untouched).
int WideToOem(size_t size, const std::wstring& text, char* buffer);

class CFacConfig {
public:
    // Fills both lists from the common block and the device type at
    // deviceTypeKey (a key of CFacPackage::DeviceTypes), and decrypts the
    // logos. False when a block lacks the section header or does not decrypt,
    // a logo does not decrypt, a setting does not fit its fixed field, or a
    // payload would be too large; nothing may be sent then.
    bool BuildConfigItems(const CFacPackage& package, int deviceTypeKey);

    // The payload in format A (flag true) or B (false); returns 1.
    int GetSendData(bool flag, std::vector<unsigned char>& payload) const;

    std::list<FACTORY_ITEM_INFO> m_itemList;
    std::list<DEVICE_V4_UNIT> m_V4cfgItemList;

private:
    bool AddBlock(const CFacPackage& package, const FAC_ENTRY_INFO& block, bool common);
    uint64_t PayloadSize(bool flag, uint32_t textLength) const;
    uint32_t TextLength() const;

    std::map<std::wstring, std::wstring> m_commonKeys;
    bool m_hasLogos = false;
    std::vector<unsigned char> m_loginPicture;
    std::vector<unsigned char> m_titlePicture;
    char m_loginName[16] = {0};
    char m_titleName[16] = {0};
};

#endif // MINTARO_FACCONFIG_H

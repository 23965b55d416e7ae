#ifndef MINTARO_FACPACKAGE_H
#define MINTARO_FACPACKAGE_H

// The configuration package (*.fac): magic "ZYL_HEAD", then a body stored
// with an additive scramble that holds the customer code, the encrypted
// common block and entries {name, encrypted data}: two logo pictures when the
// first entry's name contains "icon", then one block per device type.

#include "FacCrypto.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

constexpr char FAC_MAGIC[8] = {'Z', 'Y', 'L', '_', 'H', 'E', 'A', 'D'};
constexpr size_t FAC_NAME_MAX = 63;

struct FAC_ENTRY_INFO {
    char name[64]; // NUL-terminated
    int offset;    // of the encrypted data, from the start of the package
    int size;      // of the encrypted data
};

struct FAC_PACKAGE_SETTINGS {
    FAC_CIPHER_SETTINGS cipher;
    // The package writer subtracts these from the body bytes at even and odd
    // positions (position 0 is file offset 8); the reader adds them back.
    uint8_t evenScramble = 0x37;
    uint8_t oddScramble = 0x59;
    // Larger files are refused: a package holds text and two small pictures.
    uint64_t maxFileSize = 64u * 1024 * 1024;
};

enum FacLoadResult {
    FAC_LOAD_OK = 0,
    FAC_LOAD_NOT_OPENED = 1, // the file could not be read: no message
    FAC_LOAD_BAD_FORMAT = 2, // wrong magic or a broken limit: the wrong-format message
};

class CFacPackage {
public:
    explicit CFacPackage(const FAC_PACKAGE_SETTINGS& settings = FAC_PACKAGE_SETTINGS());

    // Replaces the loaded package with the file at path (opened read-only).
    // After a failure no package is loaded.
    FacLoadResult LoadFacPackage(const std::filesystem::path& path);
    // The same from the bytes of a file.
    FacLoadResult LoadFromBytes(std::vector<unsigned char> bytes);
    void Clear();

    bool Loaded() const { return m_loaded; }
    const FAC_ENTRY_INFO& CommonBlock() const { return m_common; }
    const FAC_ENTRY_INFO& LoginLogo() const { return m_loginLogo; }
    const FAC_ENTRY_INFO& TitleLogo() const { return m_titleLogo; }
    bool HasLogos() const { return m_hasLogos; }
    // Device types by their position among the package's device-type entries.
    const std::map<int, FAC_ENTRY_INFO>& DeviceTypes() const { return m_deviceTypes; }
    const std::vector<unsigned char>& Bytes() const { return m_data; }
    const FAC_PACKAGE_SETTINGS& Settings() const { return m_settings; }

    // Decrypts one block of the loaded package; plain gets the plaintext and a
    // NUL behind it (plain.size() is the plaintext length + 1). An empty entry
    // (size 0, no name) decrypts to nothing successfully.
    bool DecryptEntry(const FAC_ENTRY_INFO& entry, std::vector<unsigned char>& plain) const;

private:
    bool Parse();

    FAC_PACKAGE_SETTINGS m_settings;
    std::vector<unsigned char> m_data;
    bool m_loaded = false;
    FAC_ENTRY_INFO m_common{};
    FAC_ENTRY_INFO m_loginLogo{};
    FAC_ENTRY_INFO m_titleLogo{};
    bool m_hasLogos = false;
    std::map<int, FAC_ENTRY_INFO> m_deviceTypes;
};

#endif // MINTARO_FACPACKAGE_H

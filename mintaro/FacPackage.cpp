/*
 * Loads a configuration package into memory and records where its encrypted blocks lie.
 * LoadFacPackage reads the whole file and hands the bytes to LoadFromBytes. LoadFromBytes checks
 * the size and magic, undoes the additive scramble in place over the body, then runs Parse. Parse
 * walks the body with a Cursor and records each block's name, offset and size: the common block
 * first, then two logo entries when the next entry's name contains "icon", then device-type
 * entries numbered from 0. DecryptEntry needs a successful load, and decrypts one recorded block
 * from the kept bytes through DecryptBlock.
 */
#include "FacPackage.h"

#include "Common/WRB_Public.h"

#include <cstring>
#include <fstream>

namespace {

// Bounds-checked reading of the descrambled body.
class Cursor {
public:
    // Reads from a vector it does not own. It must not outlive the CFacPackage whose m_data it
    // reads. Every read checks the bytes left before it moves the position.
    Cursor(const std::vector<unsigned char>& data, uint64_t pos) : m_data(data), m_pos(pos) {}

    uint64_t Pos() const { return m_pos; }
    bool AtEnd() const { return m_pos >= m_data.size(); }

    bool U32(uint32_t* v)
    {
        // The check is done as a subtraction, so that a 32-bit length near its maximum cannot wrap
        // an addition past the end.
        if (m_data.size() - m_pos < 4)
            return false;
        *v = WrbGetU32(m_data.data() + m_pos);
        m_pos += 4;
        return true;
    }
    bool Skip(uint64_t n)
    {
        if (m_data.size() - m_pos < n)
            return false;
        m_pos += n;
        return true;
    }
    // A length-prefixed text of at most FAC_NAME_MAX bytes into a 64-byte name.
    bool Name(char (&name)[64])
    {
        uint32_t n;
        // A length over FAC_NAME_MAX is refused. With 63, at most bytes 0..62 are written, so byte
        // 63 of the zeroed name always stays a NUL.
        if (!U32(&n) || n > FAC_NAME_MAX || m_data.size() - m_pos < n)
            return false;
        std::memset(name, 0, sizeof(name));
        std::memcpy(name, m_data.data() + m_pos, n);
        m_pos += n;
        return true;
    }
    // A length-prefixed data block; records where it lies.
    bool Block(FAC_ENTRY_INFO* entry)
    {
        uint32_t d;
        if (!U32(&d) || m_data.size() - m_pos < d)
            return false;
        // The offset is counted from the start of the package, magic included, because the cursor
        // indexes all of m_data.
        entry->offset = static_cast<int>(m_pos);
        entry->size = static_cast<int>(d);
        m_pos += d;
        return true;
    }
    // Each entry is a name followed by a block. A failure leaves the position partly advanced, so
    // callers give up the whole parse.
    bool Entry(FAC_ENTRY_INFO* entry) { return Name(entry->name) && Block(entry); }

private:
    const std::vector<unsigned char>& m_data;
    uint64_t m_pos;
};

} // namespace

CFacPackage::CFacPackage(const FAC_PACKAGE_SETTINGS& settings) : m_settings(settings) {}

void CFacPackage::Clear()
{
    m_data.clear();
    m_data.shrink_to_fit();
    m_loaded = false;
    m_common = FAC_ENTRY_INFO{};
    m_loginLogo = FAC_ENTRY_INFO{};
    m_titleLogo = FAC_ENTRY_INFO{};
    m_hasLogos = false;
    m_deviceTypes.clear();
}

// Clear comes first, so any early return leaves no package loaded.
FacLoadResult CFacPackage::LoadFacPackage(const std::filesystem::path& path)
{
    Clear();
    std::ifstream file(path, std::ios::binary); // read-only: a write-protected package loads too
    if (!file)
        return FAC_LOAD_NOT_OPENED;
    file.seekg(0, std::ios::end);
    const std::streamoff end = file.tellg();
    if (end < 0)
        return FAC_LOAD_NOT_OPENED;
    const uint64_t size = static_cast<uint64_t>(end);
    // The size is checked before the buffer is allocated, so an oversized file never gets a
    // buffer.
    if (size > m_settings.maxFileSize)
        return FAC_LOAD_BAD_FORMAT;
    std::vector<unsigned char> bytes(static_cast<size_t>(size));
    file.seekg(0, std::ios::beg);
    if (size > 0 && !file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size)))
        return FAC_LOAD_NOT_OPENED;
    return LoadFromBytes(std::move(bytes));
}

FacLoadResult CFacPackage::LoadFromBytes(std::vector<unsigned char> bytes)
{
    Clear();
    if (bytes.size() > m_settings.maxFileSize || bytes.size() < sizeof(FAC_MAGIC) ||
        std::memcmp(bytes.data(), FAC_MAGIC, sizeof(FAC_MAGIC)) != 0)
        return FAC_LOAD_BAD_FORMAT;
    m_data = std::move(bytes);
    // The byte at body position i gets evenScramble when i is even and oddScramble when i is odd,
    // wrapping modulo 256. For example, file offset 9 is body position 1 and takes oddScramble.
    for (size_t i = sizeof(FAC_MAGIC); i < m_data.size(); ++i)
        m_data[i] = static_cast<unsigned char>(
            m_data[i] + (((i - sizeof(FAC_MAGIC)) & 1) == 0 ? m_settings.evenScramble : m_settings.oddScramble));
    if (!Parse()) {
        // A broken body is cleared, so the descrambled bytes and partial entries do not stay
        // behind.
        Clear();
        return FAC_LOAD_BAD_FORMAT;
    }
    m_loaded = true;
    return FAC_LOAD_OK;
}

bool CFacPackage::Parse()
{
    Cursor in(m_data, sizeof(FAC_MAGIC));
    if (!in.Name(m_common.name) || !in.Block(&m_common))
        return false;

    if (!in.AtEnd()) {
        FAC_ENTRY_INFO first{};
        // The peek works on a copy of the cursor. When the first entry is not a logo, the
        // device-type loop below still starts with that entry.
        Cursor peek = in;
        if (!peek.Entry(&first))
            return false;
        if (std::strstr(first.name, "icon") != nullptr) {
            for (int i = 0; i < 2; ++i) {
                FAC_ENTRY_INFO logo{};
                if (!in.Entry(&logo))
                    return false;
                (std::strstr(logo.name, "title") != nullptr ? m_titleLogo : m_loginLogo) = logo;
            }
            m_hasLogos = true;
        }
    }
    for (int position = 0; !in.AtEnd(); ++position) {
        FAC_ENTRY_INFO entry{};
        if (!in.Entry(&entry))
            return false;
        // The key is the entry's position among the device types. For example, the third
        // device-type entry gets key 2.
        m_deviceTypes[position] = entry;
    }
    return true;
}

bool CFacPackage::DecryptEntry(const FAC_ENTRY_INFO& entry, std::vector<unsigned char>& plain) const
{
    // The output starts as a single NUL, so every failure return leaves plain as {0}.
    plain.assign(1, 0);
    if (!m_loaded)
        return false;
    if (entry.size == 0 && entry.offset == 0 && entry.name[0] == '\0')
        return true; // an empty logo slot
    // The sum is taken in 64 bits, so a large offset plus size cannot wrap past the bounds check.
    if (entry.offset < 0 || entry.size < 0 ||
        static_cast<uint64_t>(entry.offset) + static_cast<uint64_t>(entry.size) > m_data.size())
        return false;
    // Holds one byte more than the ciphertext, because DecryptBlock writes a NUL after the
    // plaintext.
    std::vector<unsigned char> out(static_cast<size_t>(entry.size) + 1, 0);
    int length = 0;
    if (DecryptBlock(&length, m_data.data() + entry.offset, out.data(), entry.size, m_settings.cipher) == nullptr)
        return false;
    out.resize(static_cast<size_t>(length) + 1);
    plain.swap(out);
    return true;
}

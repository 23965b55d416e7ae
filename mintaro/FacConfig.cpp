/*
 * Turns a loaded package into the settings of one device type and writes them out in either
 * payload format. BuildConfigItems decrypts the common block and then the device type's block,
 * splits each into lines and fills two parallel lists: whole lines for format A and key/value
 * pairs for format B. It then decrypts the logos and checks that both payloads fit before keeping
 * anything. GetSendData later reads only these lists and logos, so BuildConfigItems must succeed
 * first.
 */
#include "FacConfig.h"

#include "Common/WRB_Public.h"
#include "zv_port.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace {

constexpr std::wstring_view kCrLf = L"\r\n";
const std::wstring kDebugTail(33, L'-');

// Sends the text with 33 dashes appended to the debug output.
void Debug(const wchar_t* text)
{
    port::DebugOutput(std::wstring(text) + kDebugTail);
}

// Calls visit(line) for each line, split at CR LF, until it returns false.
// Text without any CR LF yields no line; a last line without CR LF is taken
// too. Walks the text once and copies nothing: a block may hold millions of
// lines.
template <typename Visit>
bool ForEachLine(std::wstring_view text, Visit visit)
{
    size_t from = 0;
    size_t c = text.find(kCrLf);
    while (c != std::wstring_view::npos) {
        if (!visit(text.substr(from, c - from)))
            return false;
        // Example "a\r\nb": "a" is visited, from becomes 3, no CR LF follows, so c becomes 4 and
        // "b" is visited; from is then clamped to 4 and the loop ends.
        from = std::min(c + 2, text.size());
        c = text.find(kCrLf, from);
        if (c == std::wstring_view::npos && from < text.size())
            c = text.size();
    }
    return true;
}

// Most items a format B payload can carry.
constexpr size_t kMaxItems = (FAC_MAX_PAYLOAD - 4) / sizeof(FACTORY_ITEM_INFO);

void PutU32(std::vector<unsigned char>& out, size_t at, uint32_t v)
{
    WrbPutU32(out.data() + at, v);
}

// Writes a 20-byte logo head (name in 16 bytes, picture size at offset 16) followed by the
// picture, then advances at past both.
void PutLogo(std::vector<unsigned char>& out, size_t& at, const char* name, const std::vector<unsigned char>& picture)
{
    if (picture.empty())
        return; // counted in the length, left zero at the end
    // At most 16 name bytes; the rest of the field stays zero from the zeroed payload.
    std::memcpy(out.data() + at, name, std::min<size_t>(std::strlen(name), 16));
    PutU32(out, at + 16, static_cast<uint32_t>(picture.size()));
    std::memcpy(out.data() + at + FAC_LOGO_HEAD_SIZE, picture.data(), picture.size());
    at += FAC_LOGO_HEAD_SIZE + picture.size();
}

} // namespace

int WideToOem(size_t size, const std::wstring& text, char* buffer)
{
    if (text.empty()) {
        std::memset(buffer, 0, size);
        return 1;
    }
    std::string oem = port::WideToOemText(text);
    // The text needs room for its NUL: into 32 bytes, 31 OEM bytes fit and 32 do not.
    if (oem.size() + 1 > size)
        return 0;
    std::memcpy(buffer, oem.data(), oem.size());
    buffer[oem.size()] = '\0';
    return 1;
}

bool CFacConfig::AddBlock(const CFacPackage& package, const FAC_ENTRY_INFO& block, bool common)
{
    std::vector<unsigned char> plain;
    if (!package.DecryptEntry(block, plain))
        return false;
    const char* text = reinterpret_cast<const char*>(plain.data());
    // strlen stops at the first NUL, so plaintext after an embedded NUL is ignored.
    std::wstring wide = port::AnsiToWide(text, std::strlen(text));
    if (wide.find(L"[IPCamera-Config-File]") == std::wstring::npos)
        return false;
    return ForEachLine(wide, [&](std::wstring_view line) {
        const size_t eq = line.find(L'=');
        // Lines without '=' and lines holding '#' anywhere are skipped, not refused.
        if (eq == std::wstring_view::npos || line.find(L'#') != std::wstring_view::npos)
            return true;
        const std::wstring key(line.substr(0, eq));
        const std::wstring value(line.substr(eq + 1));
        if (!common && m_commonKeys.count(key) != 0)
            return true; // the common block wins
        // Format B could not carry one more item: refuse now rather than
        // collect the rest of a huge block first.
        if (m_itemList.size() >= kMaxItems)
            return false;
        DEVICE_V4_UNIT unit{};
        FACTORY_ITEM_INFO item{};
        // A field that does not fit would blank the device's setting: refuse.
        if (!WideToOem(sizeof(unit.line), std::wstring(line), unit.line) ||
            !WideToOem(sizeof(item.key), key, item.key) || !WideToOem(sizeof(item.value), value, item.value))
            return false;
        // The two lists grow together, so they keep the same count and order.
        m_V4cfgItemList.push_back(unit);
        m_itemList.push_back(item);
        if (common)
            m_commonKeys[key] = value;
        return true;
    });
}

bool CFacConfig::BuildConfigItems(const CFacPackage& package, int deviceTypeKey)
{
    // Everything is reset first, so a repeated build keeps nothing from the one before.
    m_itemList.clear();
    m_V4cfgItemList.clear();
    m_commonKeys.clear();
    m_hasLogos = false;
    m_loginPicture.clear();
    m_titlePicture.clear();
    std::memset(m_loginName, 0, sizeof(m_loginName));
    std::memset(m_titleName, 0, sizeof(m_titleName));

    auto it = package.DeviceTypes().find(deviceTypeKey);
    // The common block goes first so that m_commonKeys is filled before the device block is
    // checked against it; any failure stops the later steps.
    bool ok = package.Loaded() && it != package.DeviceTypes().end() &&
              AddBlock(package, package.CommonBlock(), true) && AddBlock(package, it->second, false);
    if (ok && package.HasLogos()) {
        std::vector<unsigned char> login, title;
        ok = package.DecryptEntry(package.LoginLogo(), login) && package.DecryptEntry(package.TitleLogo(), title);
        if (ok) {
            m_hasLogos = true;
            m_loginPicture.assign(login.begin(), login.end() - 1); // without the NUL
            m_titlePicture.assign(title.begin(), title.end() - 1);
            std::memcpy(m_loginName, package.LoginLogo().name, sizeof(m_loginName));
            std::memcpy(m_titleName, package.TitleLogo().name, sizeof(m_titleName));
        }
    }
    const uint32_t textLength = TextLength();
    // Both formats are checked, so either one can be sent after a success.
    ok = ok && PayloadSize(true, textLength) <= FAC_MAX_PAYLOAD && PayloadSize(false, textLength) <= FAC_MAX_PAYLOAD;
    // The common keys are needed only while the blocks are merged.
    m_commonKeys.clear();
    if (!ok) {
        m_itemList.clear();
        m_V4cfgItemList.clear();
        m_hasLogos = false;
        m_loginPicture.clear();
        m_titlePicture.clear();
    }
    return ok;
}

uint32_t CFacConfig::TextLength() const
{
    // Header plus CR LF is 24 bytes; one line "a=1" adds 5, giving 29.
    uint64_t length = std::strlen(FAC_SECTION_HEADER) + 2;
    for (const DEVICE_V4_UNIT& unit : m_V4cfgItemList)
        length += strnlen(unit.line, sizeof(unit.line)) + 2;
    // The clamp makes an oversized text fail the size check instead of wrapping to a small value.
    return length > FAC_MAX_PAYLOAD ? FAC_MAX_PAYLOAD + 1 : static_cast<uint32_t>(length);
}

uint64_t CFacConfig::PayloadSize(bool flag, uint32_t textLength) const
{
    // Format A is the 24-byte head plus the text; format B is a 4-byte count plus 64 bytes per
    // item (two items: 132).
    uint64_t size = flag ? FAC_CONFIG_HEAD_SIZE + uint64_t{textLength}
                         : 4 + uint64_t{64} * m_itemList.size();
    if (m_hasLogos)
        size += 2 * FAC_LOGO_HEAD_SIZE + m_loginPicture.size() + m_titlePicture.size();
    return size;
}

int CFacConfig::GetSendData(bool flag, std::vector<unsigned char>& payload) const
{
    Debug(L"CMintaroDlg::GetSendData Start");
    std::string text;
    if (flag) {
        text = FAC_SECTION_HEADER;
        text += "\r\n";
        Debug(L"[IPCamera-Config-File]");
        for (const DEVICE_V4_UNIT& unit : m_V4cfgItemList) {
            text.append(unit.line, strnlen(unit.line, sizeof(unit.line)));
            text += "\r\n";
            Debug(L"m_V4cfgItemList.GetNext(postion);");
        }
    }
    const size_t total = static_cast<size_t>(PayloadSize(flag, static_cast<uint32_t>(text.size())));
    payload.assign(total, 0);
    size_t at;
    if (flag) {
        Debug(L"memset(pData, 0, nLen);");
        // Format A head: total size at offset 0, "facConfig" at 4 zero-padded up to 20, text
        // length at 20, text from 24.
        PutU32(payload, 0, static_cast<uint32_t>(total));
        std::memcpy(payload.data() + 4, "facConfig", 9);
        PutU32(payload, 20, static_cast<uint32_t>(text.size()));
        std::memcpy(payload.data() + FAC_CONFIG_HEAD_SIZE, text.data(), text.size());
        Debug(L"memcpy(pData+index,pTemp,ulConfig);");
        at = FAC_CONFIG_HEAD_SIZE + text.size();
    } else {
        PutU32(payload, 0, static_cast<uint32_t>(m_itemList.size()));
        at = 4;
        for (const FACTORY_ITEM_INFO& item : m_itemList) {
            // Items go out as their raw 64-byte structs.
            std::memcpy(payload.data() + at, &item, sizeof(item));
            at += sizeof(item);
        }
    }
    if (m_hasLogos) {
        // 17 bytes keep a NUL behind a full 16-byte package name, which PutLogo measures with
        // strlen.
        char loginName[17] = {0}, titleName[17] = {0};
        std::memcpy(loginName, flag ? "loginLogo" : m_loginName, flag ? 9 : 16);
        std::memcpy(titleName, flag ? "titleLogo" : m_titleName, flag ? 9 : 16);
        PutLogo(payload, at, loginName, m_loginPicture);
        PutLogo(payload, at, titleName, m_titlePicture);
    }
    return 1;
}

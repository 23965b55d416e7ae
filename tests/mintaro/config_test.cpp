/*
 * Tests how CFacConfig assembles camera settings from a loaded CFacPackage, and the two payloads
 * GetSendData builds from them. Each package comes from MakeFac with encrypted fixture blocks: a
 * common block plus device-type parts and, optionally, logo parts. BuildConfigItems is then called
 * with a device-type index, which fills m_itemList with 32-byte key/value records and
 * m_V4cfgItemList with 48-byte lines; GetSendData reads those lists. Expected payloads are rebuilt
 * independently with PutField, PutLogo, FormatA and FormatB and compared byte for byte. Scale
 * tests time large generated blocks and probe the format B capacity, and WideToOem's buffer rule
 * is checked on its own.
 */
#include "FacConfig.h"
#include "fac_builder.h"
#include "zv_port_testing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>

using namespace fac_test;

namespace {

// Expected payload pieces, written here independently of the code under test.
void PutField(Bytes& out, const std::string& text, size_t width)
{
    // The field starts zero-filled and takes at most width bytes of text. Shorter text is zero
    // padded, and text as long as the field or longer fills it with no NUL; for example,
    // "facConfig" in 16 bytes gives 9 characters and 7 zeros.
    Bytes field(width, 0);
    std::memcpy(field.data(), text.data(), std::min(text.size(), width));
    out.insert(out.end(), field.begin(), field.end());
}

void PutLogo(Bytes& out, const std::string& name, const Bytes& picture)
{
    PutField(out, name, 16);
    // A logo record is a 16-byte name, a u32 picture size, then the picture bytes.
    PutU32(out, static_cast<uint32_t>(picture.size()));
    out.insert(out.end(), picture.begin(), picture.end());
}

Bytes FormatA(const std::string& text)
{
    Bytes out;
    // The leading total counts 4 bytes for itself, 16 for the name and 4 for the text size, so 24
    // plus the text; a 39-byte text gives 63.
    PutU32(out, static_cast<uint32_t>(24 + text.size()));
    PutField(out, "facConfig", 16);
    PutU32(out, static_cast<uint32_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

Bytes FormatB(const std::vector<std::pair<std::string, std::string>>& items)
{
    Bytes out;
    // Format B is a u32 count followed by a 64-byte key and value pair per item, so three items
    // take 4 + 192 = 196 bytes.
    PutU32(out, static_cast<uint32_t>(items.size()));
    for (const auto& kv : items) {
        PutField(out, kv.first, 32);
        PutField(out, kv.second, 32);
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> Items(const CFacConfig& config)
{
    std::vector<std::pair<std::string, std::string>> items;
    for (const FACTORY_ITEM_INFO& item : config.m_itemList)
        items.emplace_back(std::string(item.key, strnlen(item.key, 32)), std::string(item.value, strnlen(item.value, 32)));
    return items;
}

std::vector<std::string> Units(const CFacConfig& config)
{
    std::vector<std::string> units;
    for (const DEVICE_V4_UNIT& unit : config.m_V4cfgItemList)
        units.emplace_back(unit.line, strnlen(unit.line, 48));
    return units;
}

class ConfigTest : public ::testing::Test {
protected:
    // Loads a package of the given common block and device-type blocks (fixture names).
    void Load(const std::string& common, const std::vector<std::string>& types, std::vector<Part> logos = {})
    {
        // Logo parts come first, then each device type in the given order, read from <name>.enc
        // and named after the fixture.
        std::vector<Part> parts = std::move(logos);
        for (const std::string& t : types)
            parts.push_back({t, ReadData(t + ".enc")});
        ASSERT_EQ(package_.LoadFromBytes(MakeFac("CUST", ReadData(common + ".enc"), parts)), FAC_LOAD_OK);
    }
    CFacPackage package_;
    CFacConfig config_;
};

TEST_F(ConfigTest, CommonKeysWinAndBothFormatsMatchByteForByte)
{
    Load("common", {"model_a"});
    // Index 0 selects the first device-type block in the package.
    ASSERT_TRUE(config_.BuildConfigItems(package_, 0));
    using KV = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(Items(config_), (KV{{"A", "1"}, {"B", "2"}, {"C", "3"}}));
    // Each item is also kept as its own "key=value" line.
    EXPECT_EQ(Units(config_), (std::vector<std::string>{"A=1", "B=2", "C=3"}));

    std::vector<unsigned char> a, b;
    EXPECT_EQ(config_.GetSendData(true, a), 1);
    EXPECT_EQ(config_.GetSendData(false, b), 1);
    const std::string text = "[IPCamera-Config-File]\r\nA=1\r\nB=2\r\nC=3\r\n";
    // A 24-byte header plus three 5-byte lines gives 39.
    ASSERT_EQ(text.size(), 39u);
    EXPECT_EQ(a, FormatA(text));
    EXPECT_EQ(b, FormatB({{"A", "1"}, {"B", "2"}, {"C", "3"}}));
    EXPECT_EQ(b.size(), 196u);
}

TEST_F(ConfigTest, LinesAreTakenVerbatimAndCommentsSkipped)
{
    Load("common", {"model_b"});
    ASSERT_TRUE(config_.BuildConfigItems(package_, 0));
    using KV = std::vector<std::pair<std::string, std::string>>;
    // Blanks stay, "#" anywhere skips the line, the value keeps further "=",
    // and repeated device-type keys are all kept.
    EXPECT_EQ(Items(config_), (KV{{"A", "1"}, {"B", "2"}, {"X ", " 5"}, {"URL", "a=b"}, {"", "empty"},
                                  {"novalue", ""}, {"X", "6"}, {"X", "6"}}));
    // Every kept item, duplicates included, has a matching line.
    EXPECT_EQ(config_.m_V4cfgItemList.size(), config_.m_itemList.size());
}

TEST_F(ConfigTest, AHeaderWithoutAnyLineGivesTheSmallestPayloads)
{
    Load("header_only", {"header_only"});
    ASSERT_TRUE(config_.BuildConfigItems(package_, 0));
    EXPECT_TRUE(config_.m_itemList.empty());
    std::vector<unsigned char> a, b;
    config_.GetSendData(true, a);
    config_.GetSendData(false, b);
    EXPECT_EQ(a, FormatA("[IPCamera-Config-File]\r\n"));
    // The 24-byte header plus a 24-byte frame gives 48.
    EXPECT_EQ(a.size(), 48u);
    EXPECT_EQ(b, FormatB({}));
}

TEST_F(ConfigTest, OemTextOfTheAnsiBlock)
{
    Load("common", {"model_c_head"});
    ASSERT_TRUE(config_.BuildConfigItems(package_, 0));
    ASSERT_EQ(config_.m_itemList.size(), 3u);
    // The block is in the ANSI page (GBK here) and goes out in the OEM page (also GBK).
    EXPECT_EQ(Items(config_)[2], std::make_pair(std::string("\xc3\xfb\xb3\xc6"), std::string("\xc9\xe3\xcf\xf1\xbb\xfa")));

    port_testing::SetCodePages("CP936", "CP437"); // an OEM page without these characters
    ASSERT_TRUE(config_.BuildConfigItems(package_, 0));
    EXPECT_EQ(Items(config_)[2], std::make_pair(std::string("??"), std::string("???")));
    // Both pages are set back to GBK so later tests convert as before.
    port_testing::SetCodePages("CP936", "CP936");
}

TEST_F(ConfigTest, RefusedAssemblies)
{
    const struct {
        const char* what;
        const char* common;
        const char* type;
        int key;
    } cases[] = {
        {"common block without the header", "no_header", "model_a", 0},
        {"device-type block without the header", "common", "no_header", 0},
        {"a line longer than its 48-byte field", "common", "long_line", 0},
        {"a key longer than its 32-byte field", "common", "long_key", 0},
        {"no such device type", "common", "model_a", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Load(c.common, {c.type});
        // Index 1 asks for a second device type, but each of these packages holds only one.
        EXPECT_FALSE(config_.BuildConfigItems(package_, c.key));
        // A refused assembly leaves both lists empty, not partly filled.
        EXPECT_TRUE(config_.m_itemList.empty());
        EXPECT_TRUE(config_.m_V4cfgItemList.empty());
    }
}

TEST_F(ConfigTest, ABlockThatDoesNotDecryptFailsTheAssembly)
{
    Bytes broken = ReadData("model_a.enc");
    // Cutting the block to 13 bytes makes the final decryption step fail, which is reported on
    // standard output.
    broken.resize(13);
    ASSERT_EQ(package_.LoadFromBytes(MakeFac("C", ReadData("common.enc"), {{"M", broken}})), FAC_LOAD_OK);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(config_.BuildConfigItems(package_, 0));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERROR in EVP_DecryptFinal_ex\n");
}

TEST_F(ConfigTest, LogosFollowTheTextInBothFormats)
{
    const Bytes login = ReadData("login_logo.bin");
    const Bytes title = ReadData("title_logo.bin");
    ASSERT_EQ(login.size(), 1000u);
    Load("common", {"model_a"},
         {{"login_icon_with_a_long_name.jpg", ReadData("login_logo.enc")}, {"title_icon.png", ReadData("title_logo.enc")}});
    ASSERT_TRUE(config_.BuildConfigItems(package_, 0));
    std::vector<unsigned char> a, b;
    config_.GetSendData(true, a);
    config_.GetSendData(false, b);

    const std::string text = "[IPCamera-Config-File]\r\nA=1\r\nB=2\r\nC=3\r\n";
    Bytes wantA = FormatA(text);
    // Format A labels the logos loginLogo and titleLogo, whatever the package entries are called.
    PutLogo(wantA, "loginLogo", login);
    PutLogo(wantA, "titleLogo", title);
    fac_test::Bytes total;
    PutU32(total, static_cast<uint32_t>(wantA.size()));
    // The leading total must now cover the logos as well, so it is recomputed over the whole
    // payload and copied over the first four bytes.
    std::copy(total.begin(), total.end(), wantA.begin());
    EXPECT_EQ(a, wantA);

    Bytes wantB = FormatB({{"A", "1"}, {"B", "2"}, {"C", "3"}});
    // Format B labels each logo with the entry's own name instead.
    PutLogo(wantB, "login_icon_with_", login); // the entry's name, cut to 16 bytes
    PutLogo(wantB, "title_icon.png", title);
    EXPECT_EQ(b, wantB);
}

TEST_F(ConfigTest, AnEmptyLoginLogoLeavesTwentyZeroBytesAtTheEnd)
{
    const Bytes title = ReadData("title_logo.bin");
    const struct {
        const char* what;
        std::vector<Part> logos;
    } cases[] = {
        {"both logos named title", {{"title_icon.png", ReadData("login_logo.enc")}, {"title2_icon.png", ReadData("title_logo.enc")}}},
        {"a login picture of no bytes", {{"login_icon.png", ReadData("empty.enc")}, {"title2_icon.png", ReadData("title_logo.enc")}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Neither case gives a usable login logo. Format B then carries the title logo taken from
        // title2_icon.png (the later title entry in the first case), followed by a zeroed 20-byte
        // record: a 16-byte name and a 4-byte size with no picture.
        Load("common", {"model_a"}, c.logos);
        ASSERT_TRUE(config_.BuildConfigItems(package_, 0));
        std::vector<unsigned char> b;
        config_.GetSendData(false, b);
        Bytes want = FormatB({{"A", "1"}, {"B", "2"}, {"C", "3"}});
        PutLogo(want, "title2_icon.png", title);
        want.resize(want.size() + 20, 0);
        EXPECT_EQ(b, want);
    }
}

TEST_F(ConfigTest, ALogoThatDoesNotDecryptFailsTheAssembly)
{
    Bytes broken = ReadData("title_logo.enc");
    // Losing one byte is enough to make the logo fail to decrypt.
    broken.pop_back();
    Load("common", {"model_a"}, {{"login_icon.jpg", ReadData("login_logo.enc")}, {"title_icon.png", broken}});
    testing::internal::CaptureStdout();
    EXPECT_FALSE(config_.BuildConfigItems(package_, 0));
    testing::internal::GetCapturedStdout();
}

TEST_F(ConfigTest, GetSendDataReportsItsStepsToTheDebugger)
{
    std::vector<std::wstring> lines;
    // The sink records every debug line GetSendData emits, in order.
    port_testing::SetDebugSink([&](const std::wstring& line) { lines.push_back(line); });
    Load("common", {"model_a"});
    ASSERT_TRUE(config_.BuildConfigItems(package_, 0));
    std::vector<unsigned char> a;
    config_.GetSendData(true, a);
    port_testing::SetDebugSink(nullptr);
    const std::wstring tail(33, L'-');
    // One GetNext line is expected for each of model_a's three units, and every line ends in 33
    // dashes.
    std::vector<std::wstring> want = {L"CMintaroDlg::GetSendData Start", L"[IPCamera-Config-File]",
                                      L"m_V4cfgItemList.GetNext(postion);", L"m_V4cfgItemList.GetNext(postion);",
                                      L"m_V4cfgItemList.GetNext(postion);", L"memset(pData, 0, nLen);",
                                      L"memcpy(pData+index,pTemp,ulConfig);"};
    for (auto& w : want)
        w += tail;
    EXPECT_EQ(lines, want);
}

// A block of n lines, each ended by CR LF: every settingEvery-th a setting
// K<i>=<i>, the others comments. Also gives the text format A must carry.
Bytes ManyLines(size_t n, std::string* formatText, size_t settingEvery = 4)
{
    // The format A text keeps the header and the settings only, because comment lines are dropped.
    std::string block = "[IPCamera-Config-File]\r\n";
    *formatText = block;
    for (size_t i = 0; i < n; ++i) {
        const std::string number = std::to_string(i);
        if (i % settingEvery == 0) {
            const std::string line = "K" + number + "=" + number;
            block += line + "\r\n";
            *formatText += line + "\r\n";
        } else {
            block += "# note " + number + "\r\n";
        }
    }
    return Bytes(block.begin(), block.end());
}

// Assembles a package whose common block holds n lines; the seconds taken.
double AssembleManyLines(size_t n)
{
    std::string formatText;
    CFacPackage package;
    EXPECT_EQ(package.LoadFromBytes(MakeFac("C", Encrypt(ManyLines(n, &formatText)),
                                            {{"M", ReadData("header_only.enc")}})),
              FAC_LOAD_OK);
    CFacConfig config;
    std::vector<unsigned char> a;
    // The timing covers BuildConfigItems and format A only, not loading the package.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(config.BuildConfigItems(package, 0));
    config.GetSendData(true, a);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    // Settings fall on every fourth line starting at 0, so there are ceil(n/4) of them; n = 5
    // gives 2.
    EXPECT_EQ(config.m_itemList.size(), (n + 3) / 4);
    EXPECT_EQ(a, FormatA(formatText));
    return took.count();
}

// Each line must cost the same however many follow it: twice the lines take
// about twice the time (four times if every line re-copied the rest of the
// text). The best of up to three runs keeps a busy machine from deciding.
TEST(ConfigScale, AssemblyTimeGrowsLinearlyWithTheLines)
{
    const size_t lines = 256 * 1024;
    double once = 1e9, twice = 1e9;
    // The first run always happens, and further runs follow only while the ratio is at least 3.5;
    // keeping the minimum of each size keeps the best time seen.
    for (int run = 0; run < 3 && (run == 0 || twice >= 3.5 * once); ++run) {
        once = std::min(once, AssembleManyLines(lines));
        twice = std::min(twice, AssembleManyLines(2 * lines));
    }
    std::printf("assembly: 256k lines %.3f s, 512k lines %.3f s\n", once, twice);
    // The 3.5 limit sits between the 2 that linear growth gives and the 4 that quadratic growth
    // would give.
    EXPECT_LT(twice, 3.5 * once) << "256k lines: " << once << " s, 512k lines: " << twice << " s";
}

TEST(ConfigScale, AsManySettingsAsFormatBCarriesAndNoMore)
{
    // Format B's 4-byte count plus one record per setting must fit in FAC_MAX_PAYLOAD.
    const size_t most = (FAC_MAX_PAYLOAD - 4) / sizeof(FACTORY_ITEM_INFO);
    for (size_t n : {most, most + 1}) {
        std::string formatText;
        CFacPackage package;
        // With settingEvery 1 every line is a setting, and the header_only device block adds none.
        ASSERT_EQ(package.LoadFromBytes(MakeFac("C", Encrypt(ManyLines(n, &formatText, 1)),
                                                {{"M", ReadData("header_only.enc")}})),
                  FAC_LOAD_OK);
        CFacConfig config;
        EXPECT_EQ(config.BuildConfigItems(package, 0), n == most) << n;
        // One setting too many refuses the whole assembly and leaves the list empty.
        EXPECT_EQ(config.m_itemList.size(), n == most ? n : 0u) << n;
    }
}

TEST(WideToOem, FitsWithItsNulOrLeavesTheBufferZero)
{
    const struct {
        size_t size;
        std::wstring text;
        int result;
        std::string written;
    } cases[] = {
        {48, std::wstring(47, L'a'), 1, std::string(47, 'a')},
        {48, std::wstring(48, L'a'), 0, ""},
        {32, L"", 1, ""},
        {4, L"\u540d", 1, "\xc3\xfb"},     // two OEM bytes + NUL fit in 4
        {4, L"\u540d\u540d", 0, ""},       // four OEM bytes + NUL do not
    };
    for (const auto& c : cases) {
        std::vector<char> buffer(c.size, 0);
        // WideToOem returns 1 when the converted text and its NUL fit the buffer, and 0 otherwise.
        EXPECT_EQ(WideToOem(c.size, c.text, buffer.data()), c.result);
        EXPECT_EQ(std::string(buffer.data(), strnlen(buffer.data(), c.size)), c.written);
        // Bytes past the written text must stay zero, so a failed conversion leaves the whole
        // buffer zero.
        EXPECT_TRUE(std::all_of(buffer.begin() + static_cast<long>(c.written.size()), buffer.end(),
                                [](char ch) { return ch == 0; }));
    }
}

} // namespace

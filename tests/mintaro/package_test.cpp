/*
 * Tests the package format and block decryption. DecryptBlock is checked against reference
 * plaintext files and against failing inputs. CFacPackage then loads packages that MakeFac builds
 * in memory. Each load sorts the entries into a common block, optional login and title logos, and
 * device types. Loads must refuse bad length fields, truncations, long names and foreign scramble
 * settings. The PackageTest fixture reads the encrypted sample blocks fresh for each test and
 * holds one package that tests reload: a new load replaces all earlier state, and a failed load
 * leaves nothing loaded. PackageFileTest adds a per-process temporary file so the disk loader can
 * be tested.
 */
#include "FacCrypto.h"
#include "FacPackage.h"
#include "fac_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

using namespace fac_test;

namespace {

// Drops the last byte of a decrypted buffer, which is the NUL terminator that DecryptBlock
// appends, so the vector must hold at least that byte.
std::string Text(const std::vector<unsigned char>& plain)
{
    return std::string(plain.begin(), plain.end() - 1);
}

TEST(DecryptBlock, MatchesTheIndependentEncryption)
{
    // Each encrypted sample is paired with its independently produced plaintext, including an
    // empty one.
    const struct {
        const char* enc;
        const char* plain;
    } cases[] = {
        {"common.enc", "common.txt"},   {"model_a.enc", "model_a.txt"},
        {"model_b.enc", "model_b.txt"}, {"login_logo.enc", "login_logo.bin"},
        {"empty.enc", "empty.bin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.enc);
        Bytes enc = ReadData(c.enc);
        Bytes want = ReadData(c.plain);
        // One byte larger than the ciphertext leaves room for the terminator after the plaintext;
        // the 0xEE filler means any zero found there was written by DecryptBlock.
        Bytes dst(enc.size() + 1, 0xEE);
        // Starts at -1 so the test can see that the call wrote a length.
        int length = -1;
        // On success DecryptBlock returns the destination pointer it was given.
        ASSERT_EQ(DecryptBlock(&length, enc.data(), dst.data(), static_cast<int>(enc.size()),
                               FAC_CIPHER_SETTINGS()),
                  dst.data());
        ASSERT_EQ(length, static_cast<int>(want.size()));
        EXPECT_TRUE(std::equal(want.begin(), want.end(), dst.begin()));
        EXPECT_EQ(dst[static_cast<size_t>(length)], 0) << "plaintext is NUL-terminated";
    }
}

// On every failure DecryptBlock must return null, reset the length to 0 and print exactly one
// diagnostic line.
TEST(DecryptBlock, FailuresGiveNoDataAndReportOnStandardOutput)
{
    Bytes enc = ReadData("common.enc");
    FAC_CIPHER_SETTINGS wrongKey;
    // A key text of full length that still fails, at the final padding check rather than at
    // initialisation.
    wrongKey.keyText = "zzzzzzzzzzzzzzzz";
    FAC_CIPHER_SETTINGS shortKey;
    shortKey.keyText = "short";
    const struct {
        const char* what;
        int length;
        FAC_CIPHER_SETTINGS cipher;
        const char* line;
    } cases[] = {
        {"not a multiple of 8", 13, FAC_CIPHER_SETTINGS(), "ERROR in EVP_DecryptFinal_ex\n"},
        {"empty", 0, FAC_CIPHER_SETTINGS(), "ERROR in EVP_DecryptFinal_ex\n"},
        {"wrong key", static_cast<int>(enc.size()), wrongKey, "ERROR in EVP_DecryptFinal_ex\n"},
        {"key text too short", static_cast<int>(enc.size()), shortKey, "ERROR in EVP_DecryptInit_ex \n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes dst(enc.size() + 1, 0);
        // Starts non-zero so the reset to 0 is observable.
        int length = 99;
        testing::internal::CaptureStdout();
        EXPECT_EQ(DecryptBlock(&length, enc.data(), dst.data(), c.length, c.cipher), nullptr);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(length, 0);
        EXPECT_EQ(out, c.line);
        // The diagnostic must not contain this fragment.
        EXPECT_EQ(out.find("qwhtrmzp"), std::string::npos);
    }
}

// Fresh sample blocks for every test; the default-constructed package uses the default scramble
// settings and size cap.
class PackageTest : public ::testing::Test {
protected:
    Bytes common_ = ReadData("common.enc");
    Bytes modelA_ = ReadData("model_a.enc");
    Bytes login_ = ReadData("login_logo.enc");
    Bytes title_ = ReadData("title_logo.enc");
    CFacPackage package_;
};

// A first entry whose name contains "icon" makes the first two entries the login and title logos;
// the rest are device types.
TEST_F(PackageTest, LogoEntriesComeFirstWhenTheFirstNameHasIcon)
{
    Bytes fac = MakeFac("CUST01", common_,
                        {{"login_icon.jpg", login_}, {"title_icon.png", title_}, {"Model_A", modelA_}, {"Model_B", common_}});
    ASSERT_EQ(package_.LoadFromBytes(fac), FAC_LOAD_OK);
    EXPECT_TRUE(package_.HasLogos());
    EXPECT_STREQ(package_.CommonBlock().name, "CUST01");
    // The common block's data starts after 16 bytes plus the 6 bytes of its name.
    EXPECT_EQ(package_.CommonBlock().offset, 16 + 6);
    EXPECT_EQ(package_.CommonBlock().size, static_cast<int>(common_.size()));
    EXPECT_STREQ(package_.LoginLogo().name, "login_icon.jpg");
    EXPECT_STREQ(package_.TitleLogo().name, "title_icon.png");
    ASSERT_EQ(package_.DeviceTypes().size(), 2u);
    EXPECT_STREQ(package_.DeviceTypes().at(0).name, "Model_A");
    EXPECT_STREQ(package_.DeviceTypes().at(1).name, "Model_B");

    std::vector<unsigned char> plain;
    // DecryptEntry overwrites plain on each call, so the same vector serves both entries.
    ASSERT_TRUE(package_.DecryptEntry(package_.TitleLogo(), plain));
    EXPECT_EQ(Text(plain), AsString(ReadData("title_logo.bin")));
    ASSERT_TRUE(package_.DecryptEntry(package_.DeviceTypes().at(0), plain));
    EXPECT_EQ(Text(plain), AsString(ReadData("model_a.txt")));
}

TEST_F(PackageTest, WithoutIconEveryEntryIsADeviceTypeInPackageOrder)
{
    ASSERT_EQ(package_.LoadFromBytes(MakeFac("C", common_, {{"B", modelA_}, {"A", common_}, {"C", modelA_}})),
              FAC_LOAD_OK);
    EXPECT_FALSE(package_.HasLogos());
    ASSERT_EQ(package_.DeviceTypes().size(), 3u);
    // Positions follow the package, not the alphabet: the sorted drop-down maps A to 1.
    EXPECT_STREQ(package_.DeviceTypes().at(0).name, "B");
    EXPECT_STREQ(package_.DeviceTypes().at(1).name, "A");
    EXPECT_STREQ(package_.DeviceTypes().at(2).name, "C");
}

// Both logo entries are title-named, so the later one takes the title slot and the login slot
// stays empty, with an empty name and size 0.
TEST_F(PackageTest, TwoTitleLogosLeaveTheLoginSlotEmpty)
{
    ASSERT_EQ(package_.LoadFromBytes(
                  MakeFac("C", common_, {{"title_icon.png", login_}, {"title2_icon.jpg", title_}, {"M", modelA_}})),
              FAC_LOAD_OK);
    EXPECT_TRUE(package_.HasLogos());
    EXPECT_STREQ(package_.TitleLogo().name, "title2_icon.jpg");
    EXPECT_STREQ(package_.LoginLogo().name, "");
    EXPECT_EQ(package_.LoginLogo().size, 0);
    EXPECT_EQ(package_.DeviceTypes().size(), 1u);
}

// A package with no entries after the common block still loads.
TEST_F(PackageTest, OnlyTheCommonBlockLoadsWithNoDeviceType)
{
    ASSERT_EQ(package_.LoadFromBytes(MakeFac("C", common_, {})), FAC_LOAD_OK);
    EXPECT_FALSE(package_.HasLogos());
    EXPECT_TRUE(package_.DeviceTypes().empty());
}

TEST_F(PackageTest, ASecondPackageReplacesTheFirstCompletely)
{
    // Logo names need no file extension; only the "icon" part and the login/title naming count.
    ASSERT_EQ(package_.LoadFromBytes(MakeFac("ONE", common_, {{"login_icon", login_}, {"title_icon", title_}, {"M1", modelA_}, {"M2", modelA_}})),
              FAC_LOAD_OK);
    ASSERT_EQ(package_.LoadFromBytes(MakeFac("TWO", common_, {{"N1", modelA_}})), FAC_LOAD_OK);
    EXPECT_STREQ(package_.CommonBlock().name, "TWO");
    EXPECT_FALSE(package_.HasLogos());
    EXPECT_STREQ(package_.LoginLogo().name, "");
    EXPECT_STREQ(package_.TitleLogo().name, "");
    ASSERT_EQ(package_.DeviceTypes().size(), 1u);
    EXPECT_STREQ(package_.DeviceTypes().at(0).name, "N1");

    // A failed load leaves no package behind.
    EXPECT_EQ(package_.LoadFromBytes(Bytes{'N', 'O', 'P', 'E'}), FAC_LOAD_BAD_FORMAT);
    // Loaded() turns false after the failed load, not only the device type list being cleared.
    EXPECT_FALSE(package_.Loaded());
    EXPECT_TRUE(package_.DeviceTypes().empty());
}

// The limit is 63 bytes, for the common block name and for entry names alike.
TEST_F(PackageTest, NamesUpTo63BytesFitAndLongerOnesAreRefused)
{
    const std::string name63(63, 'n');
    ASSERT_EQ(package_.LoadFromBytes(MakeFac(name63, common_, {{name63, modelA_}})), FAC_LOAD_OK);
    EXPECT_EQ(std::string(package_.CommonBlock().name), name63);
    EXPECT_EQ(std::string(package_.DeviceTypes().at(0).name), name63);
    const std::string name64(64, 'n');
    EXPECT_EQ(package_.LoadFromBytes(MakeFac(name64, common_, {})), FAC_LOAD_BAD_FORMAT);
    EXPECT_EQ(package_.LoadFromBytes(MakeFac("C", common_, {{name64, modelA_}})), FAC_LOAD_BAD_FORMAT);
}

TEST_F(PackageTest, WrongMagicAndShortFilesAreTheWrongFormat)
{
    Bytes fac = MakeFac("C", common_, {{"M", modelA_}});
    Bytes wrong = fac;
    // Changing one byte of the magic is enough to refuse the file.
    wrong[3] = 'x';
    EXPECT_EQ(package_.LoadFromBytes(wrong), FAC_LOAD_BAD_FORMAT);
    // A 7-byte prefix is too short for the header.
    EXPECT_EQ(package_.LoadFromBytes(Bytes(fac.begin(), fac.begin() + 7)), FAC_LOAD_BAD_FORMAT);
    EXPECT_EQ(package_.LoadFromBytes(Bytes()), FAC_LOAD_BAD_FORMAT);
}

// Every length field, set to run past the end of the file (by one byte, by a
// lot, and to the largest value), makes the package the wrong format.
TEST_F(PackageTest, EveryLengthFieldIsCheckedAgainstTheFile)
{
    // Layout records where MakeFac put each length field and where each entry ends.
    Layout layout;
    Bytes fac = MakeFac("CUST", common_, {{"login_icon", login_}, {"title_icon", title_}, {"Model", modelA_}}, &layout);
    ASSERT_EQ(package_.LoadFromBytes(fac), FAC_LOAD_OK);
    for (size_t field : layout.lengthFields) {
        // Bytes left after the 4-byte field: for a 1000-byte file with a field at 100, room is
        // 896, so 897 overruns by exactly one byte.
        const uint32_t room = static_cast<uint32_t>(fac.size() - field - 4);
        // The two largest values check that an offset plus a length cannot wrap round or turn
        // negative and pass the bounds check.
        for (uint32_t bad : {room + 1, room + 1000, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
            SCOPED_TRACE("field at " + std::to_string(field) + " = " + std::to_string(bad));
            Bytes broken = fac;
            // Writes the value in scrambled form, so the loader reads exactly bad after
            // descrambling.
            SetScrambledU32(broken, field, bad);
            EXPECT_EQ(package_.LoadFromBytes(broken), FAC_LOAD_BAD_FORMAT);
            EXPECT_FALSE(package_.Loaded());
        }
    }
}

// Cut anywhere, a package loads only when the cut falls at the end of an entry.
TEST_F(PackageTest, TruncationLoadsOnlyAtEntryBoundaries)
{
    Layout layout;
    Bytes fac = MakeFac("CUST", common_, {{"Model_A", modelA_}, {"Model_B", modelA_}}, &layout);
    // Every strict prefix is tried, from empty up to one byte short; only cuts listed in entryEnds
    // may load.
    for (size_t cut = 0; cut < fac.size(); ++cut) {
        bool boundary = std::find(layout.entryEnds.begin(), layout.entryEnds.end(), cut) != layout.entryEnds.end();
        EXPECT_EQ(package_.LoadFromBytes(Bytes(fac.begin(), fac.begin() + static_cast<long>(cut))),
                  boundary ? FAC_LOAD_OK : FAC_LOAD_BAD_FORMAT)
            << "cut at " << cut;
    }
    // A first entry named like a logo needs its partner.
    EXPECT_EQ(package_.LoadFromBytes(MakeFac("C", common_, {{"only_icon", login_}})), FAC_LOAD_BAD_FORMAT);
}

// The scramble constants and the size cap come from FAC_PACKAGE_SETTINGS rather than being fixed.
TEST_F(PackageTest, ScrambleConstantsAndSizeCapAreSettings)
{
    FAC_PACKAGE_SETTINGS settings;
    settings.evenScramble = 0x11;
    settings.oddScramble = 0xE2;
    CFacPackage other(settings);
    // MakeFac scrambles with the same constants that the custom package expects.
    Bytes fac = MakeFac("C", common_, {{"M", modelA_}}, nullptr, 0x11, 0xE2);
    ASSERT_EQ(other.LoadFromBytes(fac), FAC_LOAD_OK);
    std::vector<unsigned char> plain;
    ASSERT_TRUE(other.DecryptEntry(other.DeviceTypes().at(0), plain));
    EXPECT_EQ(Text(plain), "[IPCamera-Config-File]\r\nB=9\r\nC=3");
    // The default constants read it as garbage lengths.
    EXPECT_EQ(package_.LoadFromBytes(fac), FAC_LOAD_BAD_FORMAT);

    // A cap one byte below the file size is enough to refuse it.
    settings.maxFileSize = fac.size() - 1;
    CFacPackage capped(settings);
    EXPECT_EQ(capped.LoadFromBytes(fac), FAC_LOAD_BAD_FORMAT);
}

class PackageFileTest : public PackageTest {
protected:
    void SetUp() override
    {
        // The process id in the name keeps parallel test runs from sharing one file.
        path_ = std::filesystem::temp_directory_path() / ("mintaro_pkg_" + std::to_string(::getpid()) + ".fac");
    }
    void TearDown() override
    {
        std::error_code ec;
        // Restores write permission so the read-only file from AReadOnlyPackageLoads can be
        // removed; the error code absorbs failures when no file was written.
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
        std::filesystem::remove(path_, ec);
    }
    void Write(const Bytes& bytes)
    {
        // The stream closes at the end of Write, so the bytes are flushed before any load reads
        // them.
        std::ofstream out(path_, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    std::filesystem::path path_;
};

TEST_F(PackageFileTest, LoadsFromDiskWithoutChangingTheFile)
{
    Bytes fac = MakeFac("C", common_, {{"M", modelA_}});
    Write(fac);
    ASSERT_EQ(package_.LoadFacPackage(path_), FAC_LOAD_OK);
    EXPECT_EQ(package_.DeviceTypes().size(), 1u);
    std::ifstream in(path_, std::ios::binary);
    // Reads the file back to prove the loader did not write its descrambled bytes to disk.
    Bytes after((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(after, fac) << "descrambling happens in memory only";
}

TEST_F(PackageFileTest, AMissingFileLoadsNothing)
{
    // A missing file has its own result, distinct from FAC_LOAD_BAD_FORMAT.
    EXPECT_EQ(package_.LoadFacPackage(path_), FAC_LOAD_NOT_OPENED);
    EXPECT_FALSE(package_.Loaded());
}

TEST_F(PackageFileTest, AReadOnlyPackageLoads)
{
    // Root ignores permission bits, so the read-only condition could not be tested.
    if (::geteuid() == 0)
        GTEST_SKIP() << "root ignores file permissions";
    Write(MakeFac("C", common_, {{"M", modelA_}}));
    // Owner read only: loading must succeed without asking for write access.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_read);
    EXPECT_EQ(package_.LoadFacPackage(path_), FAC_LOAD_OK);
}

} // namespace

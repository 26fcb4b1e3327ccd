/*
 * Tests the reader of device profiles. parse_dev_profiles turns TOML text of [[profiles]] tables
 * into a list, or into one error text for the whole file. find_in_profiles looks a two-byte ID up
 * in that list. load_dev_profiles walks candidate paths and uses the first one it can read,
 * reporting failures as WARN log events. The file tests capture those events through a callback
 * that the fixture installs for each test. The last test calls find_dev_profile from one thread
 * per fixture fob and compares the keys it finds with the fixture.
 */
#include "pn/station/dev_profile_config.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <thread>

#include "pn/bytes/bytes.hpp"
#include "pn/log/log.hpp"
#include "pn/station/program_folder.hpp"
#include "support/secret_runs.hpp"

namespace pn::station {
namespace {

namespace fs = std::filesystem;

// One complete, valid profile with ID 0a01, used where a well-formed first entry or file body is
// needed and its contents don't matter.
constexpr std::string_view kProfileA = R"([[profiles]]
label = "a"
qzt_id = "0a01"
s_enc = "000102030405060708090a0b0c0d0e0f"
s_mac = "101112131415161718191a1b1c1d1e1f"
s_dek = "202122232425262728292a2b2c2d2e2f"
)";

std::string profile(std::string_view qzt, std::string_view enc, std::string_view mac,
                    std::string_view dek, std::string_view extra = "") {
    return fmt::format(
        "[[profiles]]\nlabel = \"p\"\nqzt_id = \"{}\"\ns_enc = \"{}\"\ns_mac = \"{}\"\ns_dek = "
        "\"{}\"\n{}",
        qzt, enc, mac, dek, extra);
}

// Three distinct 32-digit hex keys, the 16-byte length a key field needs; because they differ, a
// test can see whether enc, mac and dek come back in order.
constexpr std::string_view kKey0 = "000102030405060708090a0b0c0d0e0f";
constexpr std::string_view kKey1 = "101112131415161718191a1b1c1d1e1f";
constexpr std::string_view kKey2 = "202122232425262728292a2b2c2d2e2f";

// Hex text of every key byte, so tests can compare it with the key strings joined together.
std::string keys_hex(const DevProfileKeys& keys) {
    return bytes::to_hex(keys);
}

TEST(DevProfiles, LowerCaseIdMatchesAndKeysComeInOrder) {
    // The ID is written in lower case but must still match bytes 0xC7 0xE3, while an ID that
    // differs only in its last byte finds nothing.
    const auto profiles = parse_dev_profiles(profile("c7e3", kKey0, kKey1, kKey2));
    ASSERT_TRUE(profiles.has_value()) << profiles.error();
    const std::array<std::uint8_t, 2> id = {0xC7, 0xE3};
    const auto keys = find_in_profiles(*profiles, id);
    ASSERT_TRUE(keys.has_value());
    // The expected text is enc, mac and dek joined in that order, so swapped fields fail here.
    EXPECT_EQ(keys_hex(*keys), std::string(kKey0) + std::string(kKey1) + std::string(kKey2));
    EXPECT_FALSE(find_in_profiles(*profiles, std::array<std::uint8_t, 2>{0xC7, 0xE4}).has_value());
}

TEST(DevProfiles, FirstOfTwoProfilesWithTheSameIdWins) {
    // "0A01" and "0a01" decode to the same two bytes, so the first two profiles collide despite
    // the different case.
    const auto profiles = parse_dev_profiles(profile("0A01", kKey0, kKey0, kKey0) +
                                             profile("0a01", kKey1, kKey1, kKey1) +
                                             profile("0a02", kKey2, kKey2, kKey2));
    ASSERT_TRUE(profiles.has_value()) << profiles.error();
    // All three profiles are kept, the duplicate included; only the lookup chooses between them.
    ASSERT_EQ(profiles->size(), 3U);
    const auto keys = find_in_profiles(*profiles, std::array<std::uint8_t, 2>{0x0A, 0x01});
    ASSERT_TRUE(keys.has_value());
    // The first 32 digits are s_enc of the profile found: kKey0 means the first profile was
    // returned, kKey1 would mean the second.
    EXPECT_EQ(keys_hex(*keys).substr(0, 32), kKey0);
}

TEST(DevProfiles, EmptyArrayAndOtherTopLevelKeysAreFine) {
    // Top-level keys other than profiles are accepted, and an empty array gives an empty list
    // rather than an error.
    const auto profiles = parse_dev_profiles("comment = \"x\"\nprofiles = []\n");
    ASSERT_TRUE(profiles.has_value()) << profiles.error();
    EXPECT_TRUE(profiles->empty());
}

// One row of the error table: name becomes the test name suffix and the printed parameter, text is
// the TOML input, and error is the exact error expected.
struct ProfileErrorCase {
    const char* name;
    std::string text;
    std::string error;
};

// gtest prints parameters with this, so a failure shows only the row's name and not its TOML text.
void PrintTo(const ProfileErrorCase& row, std::ostream* os) {
    *os << row.name;
}

class ProfileErrors : public ::testing::TestWithParam<ProfileErrorCase> {};

// Each row must fail parsing, and the error must equal the row's text exactly, so any change of
// wording in the parser shows up here.
TEST_P(ProfileErrors, FailTheWholeFile) {
    const auto profiles = parse_dev_profiles(GetParam().text);
    ASSERT_FALSE(profiles.has_value());
    EXPECT_EQ(profiles.error(), GetParam().error);
}

// The ID check decodes hex first and checks length second: "c7e" fails as an odd count of digits,
// while "c7e301" decodes to 3 bytes and fails the length check. Key errors name no field: 31
// digits fail as odd, while 30 and 34 digits decode to 15 and 17 bytes and give "expected 16
// bytes". Positions count from 0, so a bad last character of 32 is at position 31. A multi-byte
// character is quoted whole.
INSTANTIATE_TEST_SUITE_P(
    Table, ProfileErrors,
    ::testing::Values(
        ProfileErrorCase{"qzt_three_digits", profile("c7e", kKey0, kKey1, kKey2),
                         "QZT ID hex: hex decode: Odd number of digits"},
        ProfileErrorCase{"qzt_six_digits", profile("c7e301", kKey0, kKey1, kKey2),
                         "QZT ID must be 2 bytes, got 3"},
        ProfileErrorCase{"qzt_empty", profile("", kKey0, kKey1, kKey2),
                         "QZT ID must be 2 bytes, got 0"},
        ProfileErrorCase{"qzt_prefix", profile("0x01", kKey0, kKey1, kKey2),
                         "QZT ID hex: hex decode: Invalid character 'x' at position 1"},
        ProfileErrorCase{"s_enc_31_digits", profile("0a01", kKey0.substr(1), kKey1, kKey2),
                         "hex decode: Odd number of digits"},
        ProfileErrorCase{"s_mac_30_digits", profile("0a01", kKey0, kKey1.substr(2), kKey2),
                         "expected 16 bytes"},
        ProfileErrorCase{"s_dek_34_digits",
                         profile("0a01", kKey0, kKey1, std::string(kKey2) + "00"),
                         "expected 16 bytes"},
        // A key of 32 characters with one that is no hex digit: that character (it cannot be a
        // digit of the key) and its position.
        ProfileErrorCase{"s_enc_with_a_letter_beyond_f",
                         profile("0a01", "000102030405060708090a0b0c0d0e0G", kKey1, kKey2),
                         "hex decode: Invalid character 'G' at position 31"},
        ProfileErrorCase{"s_mac_with_letter_o_for_zero",
                         profile("0a01", kKey0, "1O1112131415161718191a1b1c1d1e1f", kKey2),
                         "hex decode: Invalid character 'O' at position 1"},
        ProfileErrorCase{"s_dek_with_a_space",
                         profile("0a01", kKey0, kKey1, "2021222324 5262728292a2b2c2d2e2f"),
                         "hex decode: Invalid character ' ' at position 10"},
        ProfileErrorCase{"s_dek_non_ascii",
                         profile("0a01", kKey0, kKey1,
                                 "\xC3\xA9"
                                 "2122232425262728292a2b2c2d2e2f"),
                         "hex decode: Invalid character '\xC3\xA9' at position 0"},
        // Error of a later profile empties the list too.
        ProfileErrorCase{"second_profile_bad",
                         std::string(kProfileA) + profile("0a02", kKey0, "zz", kKey2),
                         "hex decode: Invalid character 'z' at position 0"},
        // The TOML reader's own texts.
        ProfileErrorCase{"extra_key", profile("0a01", kKey0, kKey1, kKey2, "comment = \"hi\"\n"),
                         "TOML parse: profiles[0]: unknown key at line 7, column 1"},
        // A key written as a key name (a slip of the editor) is not repeated either.
        ProfileErrorCase{
            "key_as_a_key_name",
            profile("0a01", kKey0, kKey1, kKey2, "  404142434445464748494a4b4c4d4e4f = \"\"\n"),
            "TOML parse: profiles[0]: unknown key at line 7, column 3"},
        ProfileErrorCase{"missing_key",
                         "[[profiles]]\nlabel = \"p\"\nqzt_id = \"0a01\"\ns_enc = \"00\"\n"
                         "s_mac = \"00\"\n",
                         "TOML parse: profiles[0]: missing key `s_dek`"},
        ProfileErrorCase{"mistyped_key",
                         "[[profiles]]\nlabel = 5\nqzt_id = \"0a01\"\ns_enc = \"00\"\n"
                         "s_mac = \"00\"\ns_dek = \"00\"\n",
                         "TOML parse: profiles[0]: key `label` must be a string"},
        ProfileErrorCase{"no_profiles", "title = \"x\"\n", "TOML parse: missing key `profiles`"},
        ProfileErrorCase{"profiles_not_array", "profiles = 3\n",
                         "TOML parse: `profiles` must be an array of tables"},
        ProfileErrorCase{"profiles_of_strings", "profiles = [\"a\"]\n",
                         "TOML parse: profiles[0]: expected a table"},
        ProfileErrorCase{"repeated_key", profile("0a01", kKey0, kKey1, kKey2, "s_dek = \"00\"\n"),
                         "TOML parse: Error while parsing key-value pair at line 7, column 9"},
        // Letters outside a string where a blank may stand (the TOML reader's own table of blanks
        // is undefined for them): an ordinary syntax error with its position.
        ProfileErrorCase{"letter_where_a_blank_may_stand", "\xC3\xA9 = 1\n",
                         "TOML parse: Error while parsing root table at line 1, column 1"},
        ProfileErrorCase{"letter_after_a_value", "profiles = [] \xEF\xB9\xB0\n",
                         "TOML parse: Error while parsing key-value pair at line 1, column 15"},
        ProfileErrorCase{"not_toml", "[[profiles]\n",
                         "TOML parse: Error while parsing table header at line 1, column 12"}),
    [](const auto& row) { return std::string(row.param.name); });

// ---- Loading from files, with its warnings ---------------------------------------------------

struct Captured {
    // Copy of one log event; target and message are held as std::string so they outlive the event
    // they came from.
    log::Level level;
    std::string target;
    // Source line of the logging call, taken from the event's location.
    std::uint_least32_t line;
    std::string message;
};

// Gives each test a fresh work folder and a list of the log events that pass the filter it
// installs.
class DevProfileFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        // The folder is named after the current test so tests share no files, and removing it
        // first clears anything left from an earlier run.
        dir_ = fs::path(PN_TEST_WORK_DIR) /
               ("dev_profiles_" +
                std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // Logging is installed and filtered before the capture is set, so every event from the
        // code under test reaches events_.
        log::install();
        log::set_filter(*log::Filter::parse("pn_dev_station=warn"));
        // The callback can run on other threads, as it does in the last test, so it takes the same
        // mutex as events().
        log::set_capture([this](const log::Event& e) {
            const std::lock_guard lock(mutex_);
            events_.push_back({e.level, std::string(e.target), e.location.line(), e.message});
        });
    }
    void TearDown() override {
        // The capture is cleared before the fixture goes away, because the callback holds this and
        // a later event would touch destroyed members.
        log::set_capture({});
        fs::remove_all(dir_);
    }

    fs::path write(const std::string& name, std::string_view text) {
        const auto path = dir_ / name;
        // Binary mode writes the bytes unchanged, non-UTF-8 bytes included, and the temporary
        // stream closes at the end of the statement, so the file is complete before the path is
        // returned.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    // Returns a copy taken under the lock, so callers can read it without holding the mutex.
    std::vector<Captured> events() {
        const std::lock_guard lock(mutex_);
        return events_;
    }

    fs::path dir_;
    std::mutex mutex_;
    std::vector<Captured> events_;
};

TEST_F(DevProfileFiles, InvalidFirstFileEmptiesTheListAndNamesItsPath) {
    // The first readable candidate is the only one used: its TOML error leaves no profiles.
    const auto bad = write("first.toml", "[[profiles]\n");
    const auto good = write("second.toml", kProfileA);
    const std::vector<fs::path> candidates = {bad, good};
    EXPECT_TRUE(load_dev_profiles(candidates).empty());
    const auto seen = events();
    ASSERT_EQ(seen.size(), 1U);
    EXPECT_EQ(seen[0].level, log::Level::Warn);
    EXPECT_EQ(seen[0].target, "pn_dev_station::dev_profile_config");
    // The warning names the bad file's path and carries the parser's error after it.
    EXPECT_TRUE(seen[0].message.starts_with("failed to parse " + bad.string() + ": TOML parse: "))
        << seen[0].message;
}

TEST_F(DevProfileFiles, KeyTheReaderCannotReadIsNotEchoed) {
    // A key written as a bare number is a TOML error; the WARN line gives the reader's kind of
    // fault and the position, and no 8 hex digits of the key in a row.
    const std::string key = "11223344556677889900112233445566";
    for (const std::string& written : {key, "0x" + key, "\"" + key, "\"" + key + "\\q\""}) {
        SCOPED_TRACE(written);
        {
            // Events are cleared before each spelling, so the count of one checks that spelling
            // alone.
            const std::lock_guard lock(mutex_);
            events_.clear();
        }
        const std::string text =
            "[[profiles]]\nlabel = \"p\"\nqzt_id = \"0a01\"\ns_enc = " + written + "\ns_mac = \"" +
            std::string(kKey1) + "\"\n";
        const std::vector<fs::path> candidates = {write("bare.toml", text)};
        EXPECT_TRUE(load_dev_profiles(candidates).empty());
        const auto seen = events();
        ASSERT_EQ(seen.size(), 1U);
        EXPECT_EQ(seen[0].level, log::Level::Warn);
        EXPECT_NE(seen[0].message.find(": TOML parse: Error while parsing "), std::string::npos)
            << seen[0].message;
        EXPECT_NE(seen[0].message.find(" at line 4, column "), std::string::npos)
            << seen[0].message;
        // Passes only if leaked_run returns an empty string for this message, key and run length
        // of 8.
        EXPECT_EQ(testing::leaked_run(seen[0].message, key, 8), "") << seen[0].message;
    }
}

// A valid profile file of more than 1 MiB: a profile and then a long comment.
std::string oversize_profile_file() {
    std::string text(kProfileA);
    // The comment fills the text to exactly 2^20 characters, and "# " and the newline add 3 more,
    // so the file is 2^20 + 3 bytes, just over 1 MiB.
    text += "# " + std::string((std::size_t{1} << 20) - text.size(), 'x') + "\n";
    return text;
}

TEST_F(DevProfileFiles, UnreadableCandidatesAreSkippedSilently) {
    // A missing file, a directory, a file that is not UTF-8 and one over 1 MiB give way to the
    // next candidate.
    const auto not_utf8 = write("latin1.toml", "# caf\xE9\n" + std::string(kProfileA));
    const auto oversize = write("oversize.toml", oversize_profile_file());
    const auto good = write("good.toml", profile("0a02", kKey0, kKey1, kKey2));
    // The missing file, the folder, the non-UTF-8 file and the oversize file all come before
    // good.toml; only good.toml is loaded, and no event is logged.
    const std::vector<fs::path> candidates = {dir_ / "missing.toml", dir_, not_utf8, oversize,
                                              good};
    const auto profiles = load_dev_profiles(candidates);
    ASSERT_EQ(profiles.size(), 1U);
    EXPECT_EQ(profiles[0].qzt_id, (std::array<std::uint8_t, 2>{0x0A, 0x02}));
    EXPECT_TRUE(events().empty());
}

TEST_F(DevProfileFiles, FileOverOneMebibyteCountsAsNotFound) {
    // The only candidate holds a valid profile but is larger than 1 MiB: it is not read, and
    // the WARN is the one for no file at all.
    const auto oversize = write("oversize.toml", oversize_profile_file());
    ASSERT_GT(fs::file_size(oversize), std::size_t{1} << 20);
    const std::vector<fs::path> candidates = {oversize};
    EXPECT_TRUE(load_dev_profiles(candidates).empty());
    const auto seen = events();
    ASSERT_EQ(seen.size(), 1U);
    EXPECT_EQ(seen[0].level, log::Level::Warn);
    // The oversize file is reported in the same words as when no file exists, naming the working
    // directory's ./data and the shipped data folder.
    EXPECT_EQ(seen[0].message,
              fmt::format("dev_profiles.toml not found in the working directory (./data) nor in {}",
                          platform::shipped_data_folder_name()));
}

TEST_F(DevProfileFiles, NoFileAtAllWarnsOnce) {
    // Neither candidate exists: one WARN naming the file, and no profiles.
    const std::vector<fs::path> candidates = {dir_ / "a.toml", dir_ / "b.toml"};
    EXPECT_TRUE(load_dev_profiles(candidates).empty());
    const auto seen = events();
    ASSERT_EQ(seen.size(), 1U);
    EXPECT_EQ(seen[0].level, log::Level::Warn);
    EXPECT_NE(seen[0].message.find("dev_profiles.toml"), std::string::npos);
    EXPECT_NE(seen[0].message.find("working directory"), std::string::npos);
    EXPECT_NE(seen[0].message.find(platform::shipped_data_folder_name()), std::string::npos);
}

TEST_F(DevProfileFiles, EmptyProfileArrayLogsNothing) {
    // A readable file with no profiles is a valid result, not a reason to warn.
    const std::vector<fs::path> candidates = {write("empty.toml", "profiles = []\n")};
    EXPECT_TRUE(load_dev_profiles(candidates).empty());
    EXPECT_TRUE(events().empty());
}

TEST_F(DevProfileFiles, ShippedFileHoldsTheTestFobKeysAndIsReadOnce) {
    // find_dev_profile reads data/dev_profiles.toml once, from any thread (under CTest the
    // working directory has no data/, so the build tree's copy is read), and its keys are those
    // of testing/data/fobs.json.
    std::ifstream in(PN_SOURCE_DIR "/testing/data/fobs.json");
    const auto fobs = nlohmann::json::parse(in);
    std::vector<std::thread> threads;
    // One slot per fob; each thread writes only its own index, so the vector needs no lock.
    std::vector<std::optional<DevProfileKeys>> found(fobs["fobs"].size());
    for (std::size_t i = 0; i < found.size(); ++i) {
        threads.emplace_back([&, i] {
            // The fixture's four-digit qzt_id is split into two hex bytes.
            const std::string qzt = fobs["fobs"][i]["qzt_id"];
            const std::array<std::uint8_t, 2> id = {
                static_cast<std::uint8_t>(std::stoul(qzt.substr(0, 2), nullptr, 16)),
                static_cast<std::uint8_t>(std::stoul(qzt.substr(2, 2), nullptr, 16))};
            found[i] = find_dev_profile(id);
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (std::size_t i = 0; i < found.size(); ++i) {
        const auto& keys = fobs["fobs"][i]["static_keys"];
        ASSERT_TRUE(found[i].has_value()) << i;
        EXPECT_EQ(keys_hex(*found[i]), keys["enc"].get<std::string>() +
                                           keys["mac"].get<std::string>() +
                                           keys["dek"].get<std::string>());
    }
    // The ID FFFF must not be in the shipped file.
    EXPECT_FALSE(find_dev_profile(std::array<std::uint8_t, 2>{0xFF, 0xFF}).has_value());
    // No warning means the shipped file was found and parsed.
    EXPECT_TRUE(events().empty());
}

}  // namespace
}  // namespace pn::station

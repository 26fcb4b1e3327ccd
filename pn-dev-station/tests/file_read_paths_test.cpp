// Files whose paths hold letters beyond ASCII, read through the station's file reader: on
// Windows the UTF-8 path crosses to the wide file API, elsewhere it is used as it is.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "file_read.hpp"
#include "process.hpp"
#include "support/path_text.hpp"

namespace pn::station::platform {
namespace {

namespace fs = std::filesystem;

using testing::utf8;

class NonAsciiPaths : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               fs::path(u8"pn Prüfstand 読取 " + fs::path(std::to_string(process_id())).u8string());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    fs::path dir_;
};

TEST_F(NonAsciiPaths, FileIsReadWhole) {
    // The content comes back byte for byte from a file named in three scripts.
    const fs::path file = dir_ / fs::path(u8"Jürgen-設定-\U0001F511.toml");
    const std::string text = "[vopa]\nstation_id = \"Stäti🔑n\"\n";
    std::ofstream(file, std::ios::binary) << text;
    const auto content = read_small_file(utf8(file));
    ASSERT_TRUE(content.has_value()) << content.error();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(content->data()), content->size()), text);
}

TEST_F(NonAsciiPaths, MissingFileGivesTheSystemsText) {
    // Not a read of some other file whose name the conversion happened to produce.
    std::ofstream(dir_ / "J?rgen.toml") << "other";
    std::ofstream(dir_ / "J_rgen.toml") << "other";
    const auto content = read_small_file(utf8(dir_ / fs::path(u8"Jürgen.toml")));
    ASSERT_FALSE(content.has_value());
    EXPECT_FALSE(content.error().empty());
}

TEST_F(NonAsciiPaths, DirectoryIsNotRead) {
    const fs::path sub = dir_ / fs::path(u8"Ordner-ß");
    fs::create_directories(sub);
    EXPECT_FALSE(read_small_file(utf8(sub)).has_value());
}

TEST_F(NonAsciiPaths, PathWithANulByteIsRefusedNotCutShort) {
    // A TOML "\u0000" can put a NUL into a path: the readable file named by the part before it
    // is not read in its place.
    const fs::path file = dir_ / fs::path(u8"Jürgen.toml");
    std::ofstream(file, std::ios::binary) << "x = 1\n";
    const auto content = read_small_file(utf8(file) + std::string("\0.pem", 5));
    ASSERT_FALSE(content.has_value());
    EXPECT_EQ(content.error(), "path holds a NUL byte");
}

#ifdef _WIN32
TEST_F(NonAsciiPaths, PathThatIsNotUtf8IsRefused) {
    // A Latin-1 byte is no letter of a UTF-8 path: refused, not opened under a guessed name.
    std::ofstream(dir_ / fs::path(u8"J\uFFFDrgen.toml")) << "other";
    const auto content = read_small_file(utf8(dir_) + "\\J\xFCrgen.toml");
    EXPECT_FALSE(content.has_value());
}

TEST(WindowsDevices, NulIsNotARegularFile) {
    const auto content = read_small_file("NUL");
    ASSERT_FALSE(content.has_value());
    EXPECT_EQ(content.error(), "not a regular file");
}
#endif

}  // namespace
}  // namespace pn::station::platform

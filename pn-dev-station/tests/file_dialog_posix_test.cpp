// The dialog programs of POSIX desktops (zenity, then kdialog), faked on PATH.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "pn/station/file_dialog.hpp"

namespace pn::station {
namespace {

// A PATH holding only the fake dialog programs the test writes.
class FakeDialogs : public ::testing::Test {
  protected:
    void SetUp() override {
        // Names the folder after the process id and the running test's name, so each test gets its
        // own folder. PATH then names this folder alone, so only the programs a test writes there
        // can be found.
        dir_ = std::filesystem::temp_directory_path() /
               ("pn-dialog-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
        // A PATH that is unset is saved as an empty string, so TearDown sets PATH to empty rather
        // than removing it.
        const char* old = std::getenv("PATH");
        old_path_ = old != nullptr ? old : "";
        ::setenv("PATH", dir_.c_str(), 1);
    }
    void TearDown() override {
        ::setenv("PATH", old_path_.c_str(), 1);
        std::filesystem::remove_all(dir_);
    }
    // Writes a shell script with `body` after the shebang line. owner_all replaces the permission
    // bits, so the script is readable, writable and executable by its owner only.
    void program(const std::string& name, const std::string& body) {
        const auto path = dir_ / name;
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    }
    std::filesystem::path dir_;
    std::string old_path_;
};

TEST_F(FakeDialogs, ZenityIsAskedForATomlFileAndItsPathIsTaken) {
    program("zenity", "printf '%s\\n' \"$*\" > \"${0%/*}/args\"; echo /x/vopa-config.toml");
    EXPECT_EQ(pick_file_dialog(), "/x/vopa-config.toml");
    std::ifstream args(dir_ / "args");
    std::string line;
    std::getline(args, line);
    EXPECT_NE(line.find("--file-selection"), std::string::npos) << line;
    EXPECT_NE(line.find("--file-filter=TOML files | *.toml"), std::string::npos) << line;
}

// Exit 1 with no output is a cancel, and the dialog stops there: kdialog's path would give a value
// if it were reached.
TEST_F(FakeDialogs, CancelledZenityGivesNoPathAndKdialogIsNotTried) {
    program("zenity", "exit 1");
    program("kdialog", "echo /should/not/be/used.toml");
    EXPECT_EQ(pick_file_dialog(), std::nullopt);
}

TEST_F(FakeDialogs, WithoutZenityKdialogIsUsed) {
    program("kdialog", "echo /k/vopa-config.toml");
    EXPECT_EQ(pick_file_dialog(), "/k/vopa-config.toml");
}

TEST_F(FakeDialogs, APathThatIsNotUtf8ComesBackWithReplacementCharacters) {
    // The operator sees the path (and the read error that follows) instead of nothing at all.
    program("zenity", "printf '/x/caf\\351.toml\\n'");
    const auto path = pick_file_dialog();
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(*path, "/x/caf\xef\xbf\xbd.toml");
}

// No program is written, so PATH finds neither zenity nor kdialog.
TEST_F(FakeDialogs, NoDialogProgramGivesNoPath) {
    EXPECT_EQ(pick_file_dialog(), std::nullopt);
}

}  // namespace
}  // namespace pn::station

// On Windows the device profiles' second place is data\ in the program's own folder, found from
// any working folder, and never a path of the machine that built the program: under Wine that
// machine's folders are reachable (as drive Z:), so a build-time path would be found here.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "pn/station/dev_profile_config.hpp"
#include "pn/station/file_dialog.hpp"
#include "pn/station/program_folder.hpp"
#include "process.hpp"
#include "support/path_text.hpp"

namespace pn::station {
namespace {

namespace fs = std::filesystem;

using testing::utf8;

class DevProfilePlace : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto folder = platform::program_folder();
        ASSERT_TRUE(folder.has_value()) << folder.error();
        // Built in a folder of its own, with no data\ copied beside it.
        probe_ = *folder / "profile-probe" / "pn-dev-profile-probe.exe";
        ASSERT_TRUE(fs::exists(probe_));
        shipped_ = probe_.parent_path() / "data" / "dev_profiles.toml";
        fs::remove(shipped_);
        elsewhere_ = fs::temp_directory_path() /
                     ("pn-profile-place-" + std::to_string(platform::process_id()));
        fs::create_directories(elsewhere_);
        started_in_ = fs::current_path();
    }
    void TearDown() override {
        fs::current_path(started_in_);
        std::error_code ec;
        fs::remove_all(elsewhere_, ec);
        fs::remove_all(shipped_.parent_path(), ec);
    }

    // The probe's report, started in a working folder without data\.
    std::string probe_from_elsewhere() {
        fs::current_path(elsewhere_);
        const ChildOutput result = run_dialog_program({utf8(probe_), {}});
        fs::current_path(started_in_);
        EXPECT_TRUE(result.started);
        EXPECT_EQ(result.exit_code, 0);
        std::string out = result.out;
        std::erase(out, '\r');  // the C runtime's text mode
        return out;
    }

    fs::path probe_;
    fs::path shipped_;
    fs::path elsewhere_;
    fs::path started_in_;
};

TEST_F(DevProfilePlace, IsTheDataFolderBesideTheProgramFromAnyWorkingFolder) {
    fs::create_directories(shipped_.parent_path());
    std::ofstream(shipped_, std::ios::binary) << "[[profiles]]\nlabel = \"beside\"\n"
                                                 "qzt_id = \"a1b2\"\n"
                                                 "s_enc = \"000102030405060708090a0b0c0d0e0f\"\n"
                                                 "s_mac = \"101112131415161718191a1b1c1d1e1f\"\n"
                                                 "s_dek = \"202122232425262728292a2b2c2d2e2f\"\n";
    EXPECT_EQ(probe_from_elsewhere(), "candidate ./data/dev_profiles.toml\ncandidate " +
                                          utf8(shipped_) + "\nprofile A1B2\n");
}

TEST_F(DevProfilePlace, TheBuildMachinesDataFolderIsNeverRead) {
    // The source tree's file is there to be found, with the simulated fobs' profiles.
    ASSERT_TRUE(fs::exists(fs::path(PN_SOURCE_DIR) / "data" / "dev_profiles.toml"));
    EXPECT_EQ(probe_from_elsewhere(), "candidate ./data/dev_profiles.toml\ncandidate " +
                                          utf8(shipped_) + "\nno profiles\n");
}

}  // namespace
}  // namespace pn::station

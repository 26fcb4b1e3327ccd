// The program's folder is the one its file lies in, not the folder it was started in.
#include "pn/station/program_folder.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace pn::station::platform {
namespace {

TEST(ProgramFolder, IsTheFolderOfTheRunningProgramWhateverTheWorkingFolder) {
    const std::filesystem::path started_in = std::filesystem::current_path();
    std::filesystem::current_path(std::filesystem::temp_directory_path());
    const auto folder = program_folder();
    std::filesystem::current_path(started_in);

    ASSERT_TRUE(folder.has_value()) << folder.error();
    EXPECT_TRUE(folder->is_absolute());
    // The process-start tests' helper is built beside this program.
    EXPECT_TRUE(std::filesystem::exists(*folder / "pn-child-echo") ||
                std::filesystem::exists(*folder / "pn-child-echo.exe"));
    EXPECT_NE(std::filesystem::weakly_canonical(*folder),
              std::filesystem::weakly_canonical(std::filesystem::temp_directory_path()));
}

}  // namespace
}  // namespace pn::station::platform

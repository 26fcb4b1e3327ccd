/*
 * Finds the running program's folder by reading the /proc/self/exe link. The shipped data folder
 * is the build tree's data directory, fixed by CMake at build time, so it does not depend on where
 * the program runs.
 */
#include <system_error>

#ifndef PN_DATA_DIR
#error "PN_DATA_DIR: the build tree's data folder, set by CMake"
#endif

#include "pn/station/program_folder.hpp"

namespace pn::station::platform {

std::expected<std::filesystem::path, std::string> program_folder() {
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return std::unexpected("read /proc/self/exe: " + ec.message());
    }
    return self.parent_path();
}

// Never fails, and the path is not checked to exist.
std::expected<std::filesystem::path, std::string> shipped_data_folder() {
    return std::filesystem::path(PN_DATA_DIR);
}

std::string_view shipped_data_folder_name() {
    return "the data directory of the build tree";
}

}  // namespace pn::station::platform

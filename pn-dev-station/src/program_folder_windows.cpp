/*
 * Finds the running program's folder from its module file name, growing the buffer until the whole
 * name fits. The shipped data folder is a "data" subfolder beside the program. Failures come back
 * as text.
 */
#include <windows.h>

#include <string>

#include "pn/station/program_folder.hpp"

namespace pn::station::platform {

std::expected<std::filesystem::path, std::string> program_folder() {
    // A long-path-aware program may lie deeper than MAX_PATH; a cut name fills the buffer.
    constexpr std::size_t kLongest = 32768;
    std::wstring name(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
        if (n == 0) {
            return std::unexpected("GetModuleFileNameW: error " + std::to_string(::GetLastError()));
        }
        // A count below the buffer size means the whole name was read. A count equal to the size
        // means the name was cut, so the buffer doubles: 260, 520, … 16640, 33280. A name still
        // cut at 33280 ends in the too-long error.
        if (n < name.size()) {
            name.resize(n);
            return std::filesystem::path(name).parent_path();
        }
        if (name.size() >= kLongest) {
            return std::unexpected(std::string("GetModuleFileNameW: the path is too long"));
        }
        name.resize(name.size() * 2);
    }
}

std::expected<std::filesystem::path, std::string> shipped_data_folder() {
    auto folder = program_folder();
    if (!folder) {
        return std::unexpected(std::move(folder.error()));
    }
    return *folder / L"data";
}

std::string_view shipped_data_folder_name() {
    return "the data folder beside the program";
}

}  // namespace pn::station::platform

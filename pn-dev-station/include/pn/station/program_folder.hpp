// The folder that holds the running program, for files shipped beside it (the Windows build's
// fonts and data). The working folder is another matter: a shortcut or a console may start the
// program anywhere.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace pn::station::platform {

// The running program's folder, in the system's own form (UTF-16 on Windows). Fails, with a
// text that says which call failed and its error code, when the system does not tell.
std::expected<std::filesystem::path, std::string> program_folder();

// Where the run-time files of data/ are looked for after the working folder's data/: on Linux
// the build tree's data folder, fixed at build time; on Windows the folder "data" in the
// program's folder, never a path of the machine that built it. Fails as program_folder does.
std::expected<std::filesystem::path, std::string> shipped_data_folder();

// How a log line names that folder: "the data directory of the build tree", "the data folder
// beside the program".
std::string_view shipped_data_folder_name();

}  // namespace pn::station::platform

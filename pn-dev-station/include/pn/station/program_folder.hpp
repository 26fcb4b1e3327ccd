// The folder that holds the running program, for files shipped beside it (the Windows build's
// fonts). The working folder is another matter: a shortcut or a console may start the program
// anywhere.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace pn::station::platform {

// The running program's folder, in the system's own form (UTF-16 on Windows). Fails, with a
// text that says which call failed and its error code, when the system does not tell.
std::expected<std::filesystem::path, std::string> program_folder();

}  // namespace pn::station::platform

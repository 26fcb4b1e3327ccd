// The Windows file reader's open step, apart from its read, so that a test can hold the handle
// while it looks at what the other end of it sees.
#pragma once

#include <expected>
#include <string>

#include "handle_windows.hpp"

namespace pn::station::platform {

// `path` (UTF-8) opened for reading. A directory opens as well (read_small_file refuses it by
// its attributes); the server of a named pipe may learn who opened it but cannot act as that
// user. Fails with kNulInPathText on a NUL byte and with the system's text for bytes that are not
// UTF-8, both before anything is opened, else with the system's text of the failed open.
std::expected<Handle, std::string> open_for_reading(const std::string& path);

}  // namespace pn::station::platform

// Reading a file that the operator names (the configuration, the PEM files): one home for the
// checks that keep a device, a pipe or a huge file from hanging or exhausting the station.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "pn/bytes/secure.hpp"

namespace pn::station::platform {

// The largest file read_small_file accepts. Every file it serves is a few kB.
inline constexpr std::size_t kMaxSmallFileSize = std::size_t{1} << 20;

// A path with a NUL byte (a TOML string may hold one) would open only the part before it.
inline constexpr std::string_view kNulInPathText = "path holds a NUL byte";

// The whole file at `path` (UTF-8), in a buffer that wipes itself when released. Opening never
// blocks and no stdio buffer holds a copy. Fails, with a text the caller wraps, when:
//   the path holds a NUL byte: kNulInPathText, before anything is opened;
//   the file cannot be opened or read: the operating system's text ("No such file or
//   directory", "Permission denied", ...);
//   it is a directory: the system's text for that ("Is a directory" on POSIX, "An operation is
//   not supported on a directory." on Windows);
//   it is not a regular file (a device, a FIFO, a socket): "not a regular file";
//   it holds more than kMaxSmallFileSize bytes, also when it grows while read: "larger than 1 MiB".
// Nothing stays open on any path.
std::expected<pn::bytes::SecureBytes, std::string> read_small_file(const std::string& path);

}  // namespace pn::station::platform

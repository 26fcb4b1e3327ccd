// Operator-named files on Windows: CreateFileW on the UTF-16 path, the handle's type, kind and
// size checked, then one ReadFile loop.
#ifdef _WIN32

#include "file_read_windows.hpp"

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "file_read.hpp"
#include "pn/bytes/bytes.hpp"
#include "pn/bytes/codec.hpp"
#include "pn/transport/platform_text.hpp"

namespace pn::station::platform {
namespace {

constexpr std::string_view kNotRegular = "not a regular file";
constexpr std::string_view kTooLarge = "larger than 1 MiB";
constexpr std::size_t kFirstChunk = 4096;
// ERROR_DIRECTORY_NOT_SUPPORTED, which mingw-w64's winerror.h lacks.
constexpr DWORD kErrorDirectoryNotSupported = 336;

// The system's own text for the code, in UTF-8 and without the trailing line break.
std::string system_text(DWORD code) {
    std::string text = pn::transport::platform::system_message(code);
    if (text.empty()) {
        text = "system error " + std::to_string(code);
    }
    return text;
}

std::unexpected<std::string> last_error() {
    return std::unexpected(system_text(::GetLastError()));
}

// The UTF-16 form of a UTF-8 path; fails on bytes that are not UTF-8, with the system's text
// for that.
std::expected<std::wstring, std::string> wide_path(const std::string& path) {
    if (!pn::bytes::is_valid_utf8(pn::bytes::bytes_of(path))) {
        return std::unexpected(system_text(ERROR_NO_UNICODE_TRANSLATION));
    }
    return pn::transport::platform::to_utf16(path);
}

// FILE_FLAG_BACKUP_SEMANTICS: a directory opens (without it the open fails as "Access is
// denied."), so it is refused as a directory; file security still applies, as the station never
// enables the backup privilege. SECURITY_IDENTIFICATION: a named pipe's server learns who the
// user is but gets no token to act as the user.
constexpr DWORD kOpenFlags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS |
                             SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION;

}  // namespace

std::expected<Handle, std::string> open_for_reading(const std::string& path) {
    if (path.find('\0') != std::string::npos) {
        return std::unexpected(std::string(kNulInPathText));
    }
    const auto wide = wide_path(path);
    if (!wide) {
        return std::unexpected(wide.error());
    }
    Handle file(::CreateFileW(wide->c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, kOpenFlags, nullptr));
    if (!file.valid()) {
        return last_error();
    }
    return file;
}

std::expected<pn::bytes::SecureBytes, std::string> read_small_file(const std::string& path) {
    const auto opened = open_for_reading(path);
    if (!opened) {
        return std::unexpected(opened.error());
    }
    const Handle& file = *opened;
    // Pipes, consoles, NUL and other devices are refused before any read.
    ::SetLastError(NO_ERROR);
    const DWORD type = ::GetFileType(file.get());
    if (type == FILE_TYPE_UNKNOWN && ::GetLastError() != NO_ERROR) {
        return last_error();
    }
    if (type != FILE_TYPE_DISK) {
        return std::unexpected(std::string(kNotRegular));
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileInformationByHandle(file.get(), &info) == 0) {
        return last_error();
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return std::unexpected(system_text(kErrorDirectoryNotSupported));
    }
    const std::uint64_t size =
        (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    if (size > kMaxSmallFileSize) {
        return std::unexpected(std::string(kTooLarge));
    }
    // One spare byte shows growth past the limit while reading.
    pn::bytes::SecureBytes content(std::max(static_cast<std::size_t>(size) + 1, kFirstChunk));
    std::size_t filled = 0;
    while (true) {
        if (filled == content.size()) {
            if (filled > kMaxSmallFileSize) {
                return std::unexpected(std::string(kTooLarge));
            }
            content.resize(std::min(content.size() * 2, kMaxSmallFileSize + 1));
        }
        DWORD n = 0;
        if (::ReadFile(file.get(), content.data() + filled,
                       static_cast<DWORD>(content.size() - filled), &n, nullptr) == 0) {
            return last_error();
        }
        if (n == 0) {
            break;
        }
        filled += n;
    }
    if (filled > kMaxSmallFileSize) {
        return std::unexpected(std::string(kTooLarge));
    }
    content.resize(filled);
    return content;
}

}  // namespace pn::station::platform

#endif

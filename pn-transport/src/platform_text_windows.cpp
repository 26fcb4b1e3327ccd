/*
 * Converts between UTF-8 and UTF-16 and turns a Windows error code into UTF-8 text. Both
 * conversions call the Win32 API twice: first with no buffer to learn the output length, then into
 * a string of that size. An empty input or a failed size query gives an empty string.
 * system_message passes its wide text through to_utf8.
 */
#include <windows.h>

#include <limits>

#include "pn/transport/platform_text.hpp"

namespace pn::transport::platform {
namespace {

// The API counts in int; no string the station hands over comes near its limit.
int checked_length(std::size_t n) {
    // Lengths above INT_MAX are clamped, so such input would be converted only in part instead of
    // wrapping to a negative count.
    return n > static_cast<std::size_t>(std::numeric_limits<int>::max())
               ? std::numeric_limits<int>::max()
               : static_cast<int>(n);
}

}  // namespace

std::wstring to_utf16(std::string_view utf8) {
    if (utf8.empty()) {
        return {};
    }
    const int in = checked_length(utf8.size());
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), in, nullptr, 0);
    if (n <= 0) {
        return {};
    }
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), in, out.data(), n);
    return out;
}

std::string to_utf8(std::wstring_view utf16) {
    if (utf16.empty()) {
        return {};
    }
    const int in = checked_length(utf16.size());
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), in, nullptr, 0, nullptr, nullptr);
    if (n <= 0) {
        return {};
    }
    std::string out(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), in, out.data(), n, nullptr, nullptr);
    return out;
}

std::string system_message(unsigned long code) {
    wchar_t* buffer = nullptr;
    const DWORD n = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text;
    if (n > 0 && buffer != nullptr) {
        text = to_utf8(std::wstring_view(buffer, n));
    }
    if (buffer != nullptr) {
        ::LocalFree(buffer);
    }
    // Trailing CR, LF and spaces are stripped, so a system message comes back without its line
    // ending.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

}  // namespace pn::transport::platform

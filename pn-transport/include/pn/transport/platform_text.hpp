// Text at the Windows API: the station's strings are UTF-8, the wide ("W") functions take and
// give UTF-16. Every string that crosses one of those calls goes through this pair (Windows
// build only).
#pragma once

#include <string>
#include <string_view>

namespace pn::transport::platform {

// UTF-8 to UTF-16. A malformed sequence becomes U+FFFD; the rest converts as it is.
std::wstring to_utf16(std::string_view utf8);

// UTF-16 to UTF-8. An unpaired surrogate becomes U+FFFD.
std::string to_utf8(std::wstring_view utf16);

// The system's own text for a Windows error code (FormatMessageW), in UTF-8 and without its
// trailing line break; empty when the system has none.
std::string system_message(unsigned long code);

}  // namespace pn::transport::platform

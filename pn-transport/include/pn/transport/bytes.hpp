// Byte strings and their text forms.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace pn::transport {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Lower-case hex, two digits per byte, no separators ("0a1b").
std::string to_hex(ByteView bytes);

}  // namespace pn::transport

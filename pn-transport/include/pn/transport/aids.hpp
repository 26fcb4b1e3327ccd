// Application identifiers the station selects on a fob.
#pragma once

#include <array>
#include <cstdint>

namespace pn::transport {

// The issuer security domain.
inline constexpr std::array<std::uint8_t, 8> kIsdAid = {0xA0, 0x00, 0x00, 0x01,
                                                        0x51, 0x00, 0x00, 0x00};

// The registered application provider of the device applet (its AID starts with these bytes).
inline constexpr std::array<std::uint8_t, 5> kDeviceAppletRid = {0xF0, 0x00, 0x00, 0x04, 0x21};

}  // namespace pn::transport

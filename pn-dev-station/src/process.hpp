// The operating system's process services the station needs.
#pragma once

#include <cstdint>

namespace pn::station::platform {

// The id of the station's own process.
std::uint64_t process_id();

}  // namespace pn::station::platform

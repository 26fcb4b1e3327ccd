// A path as the UTF-8 text the station's own file functions take, on either platform.
#pragma once

#include <filesystem>
#include <string>

namespace pn::station::testing {

inline std::string utf8(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return {text.begin(), text.end()};
}

}  // namespace pn::station::testing

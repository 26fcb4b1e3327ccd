// Static keys of a test fob (testing/data/fobs.json) as the engine takes them; shared by the
// engine's bench tests and its benchmark.
#pragma once

#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

#include "pn/bytes/bytes.hpp"
#include "pn/bytes/secure.hpp"

namespace pn::provision::bench {

inline bytes::Bytes unhex(std::string_view hex) {
    bytes::Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(
            static_cast<std::uint8_t>(std::stoul(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

inline bytes::Key16 key_of(const nlohmann::json& fob, const char* name) {
    auto bytes = unhex(fob["static_keys"][name].get<std::string>());
    bytes::Key16 key(std::span<const std::uint8_t, 16>(bytes.data(), 16));
    bytes::secure_wipe(bytes.data(), bytes.size());
    return key;
}

}  // namespace pn::provision::bench

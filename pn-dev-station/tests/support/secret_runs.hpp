// Whether a text gives away part of a secret: any run of `run` consecutive bytes of it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pn::station::testing {

// The first run of `run` bytes of `secret` found in `text`, or "" when there is none.
inline std::string leaked_run(std::string_view text, std::string_view secret, std::size_t run) {
    for (std::size_t i = 0; i + run <= secret.size(); ++i) {
        if (text.find(secret.substr(i, run)) != std::string_view::npos) {
            return std::string(secret.substr(i, run));
        }
    }
    return {};
}

inline std::string leaked_run(const std::vector<std::string>& texts, std::string_view secret,
                              std::size_t run) {
    for (const auto& text : texts) {
        if (auto found = leaked_run(text, secret, run); !found.empty()) {
            return found;
        }
    }
    return {};
}

}  // namespace pn::station::testing

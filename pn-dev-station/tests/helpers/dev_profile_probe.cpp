// Prints where this program looks for the device profiles and what it finds there, one item a
// line: "candidate PATH" for each place in order, then "profile QZT" for each profile found (QZT
// in upper-case hex), or "no profiles".
#include <cstdio>
#include <filesystem>
#include <string>

#include "pn/station/dev_profile_config.hpp"

int main() {
    const auto candidates = pn::station::dev_profile_candidates();
    for (const auto& path : candidates) {
        const std::u8string name = path.u8string();
        std::printf("candidate %s\n", std::string(name.begin(), name.end()).c_str());
    }
    const auto profiles = pn::station::load_dev_profiles(candidates);
    for (const auto& profile : profiles) {
        std::printf("profile %02X%02X\n", profile.qzt_id[0], profile.qzt_id[1]);
    }
    if (profiles.empty()) {
        std::printf("no profiles\n");
    }
    return 0;
}

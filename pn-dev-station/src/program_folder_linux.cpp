#include <system_error>

#include "pn/station/program_folder.hpp"

namespace pn::station::platform {

std::expected<std::filesystem::path, std::string> program_folder() {
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return std::unexpected("read /proc/self/exe: " + ec.message());
    }
    return self.parent_path();
}

}  // namespace pn::station::platform

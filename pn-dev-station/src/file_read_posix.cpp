// Operator-named files on POSIX systems: open without blocking, fstat, then one read loop.
#ifndef _WIN32

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string_view>
#include <system_error>

#include "file_read.hpp"

namespace pn::station::platform {
namespace {

constexpr std::string_view kNotRegular = "not a regular file";
constexpr std::string_view kTooLarge = "larger than 1 MiB";
constexpr std::size_t kFirstChunk = 4096;

// Closes the descriptor on every path out.
class Fd final {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) {
            static_cast<void>(::close(fd_));  // read-only: nothing to lose
        }
    }
    int get() const { return fd_; }

  private:
    int fd_;
};

std::unexpected<std::string> system_error_text(int error) {
    return std::unexpected(std::generic_category().message(error));
}

}  // namespace

std::expected<pn::bytes::SecureBytes, std::string> read_small_file(const std::string& path) {
    if (path.find('\0') != std::string::npos) {
        return std::unexpected(std::string(kNulInPathText));
    }
    // O_NONBLOCK: a FIFO without a writer opens at once; O_NOCTTY: a terminal named here never
    // becomes the station's controlling terminal.
    const Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) {
        return system_error_text(errno);
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        return system_error_text(errno);
    }
    if (S_ISDIR(info.st_mode)) {
        return system_error_text(EISDIR);
    }
    if (!S_ISREG(info.st_mode)) {
        return std::unexpected(std::string(kNotRegular));
    }
    if (info.st_size < 0 || static_cast<std::uint64_t>(info.st_size) > kMaxSmallFileSize) {
        return std::unexpected(std::string(kTooLarge));
    }
    // The size is only a hint (a file may grow, /proc reports 0): one spare byte shows growth
    // past the limit, and the buffer grows up to it.
    pn::bytes::SecureBytes content(
        std::max(static_cast<std::size_t>(info.st_size) + 1, kFirstChunk));
    std::size_t filled = 0;
    while (true) {
        if (filled == content.size()) {
            if (filled > kMaxSmallFileSize) {
                return std::unexpected(std::string(kTooLarge));
            }
            content.resize(std::min(content.size() * 2, kMaxSmallFileSize + 1));
        }
        const ssize_t n = ::read(fd.get(), content.data() + filled, content.size() - filled);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return system_error_text(errno);
        }
        if (n == 0) {
            break;
        }
        filled += static_cast<std::size_t>(n);
    }
    if (filled > kMaxSmallFileSize) {
        return std::unexpected(std::string(kTooLarge));
    }
    content.resize(filled);
    return content;
}

}  // namespace pn::station::platform

#endif

// Files the operator names: devices, pipes, directories and huge files are refused at once, with
// the reason in each caller's own text, and nothing stays open.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "file_read.hpp"
#include "pn/station/connect_action.hpp"
#include "pn/station/provision_attempt.hpp"
#include "pn/station/vopa_client.hpp"

namespace pn::station {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr std::string_view kSmallText = "small = \"file\"\n";

std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        ++n;
    }
    return n;
}

// A file of `size` bytes that takes no space: ftruncate leaves a hole.
void sparse_file(const fs::path& path, off_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
}

// The files of the table, made once per test program.
class Files {
  public:
    Files() {
        dir_ = fs::temp_directory_path() / ("pn-file-read-" + std::to_string(::getpid()));
        fs::create_directories(dir_ / "a-directory");
        EXPECT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
        sparse_file(dir_ / "fifty-megabytes", 50 * 1000 * 1000);
        sparse_file(dir_ / "one-mib", static_cast<off_t>(kMiB));
        sparse_file(dir_ / "one-mib-and-a-byte", static_cast<off_t>(kMiB + 1));
        std::ofstream(dir_ / "small.toml") << kSmallText;
    }
    ~Files() {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string path(std::string_view name) const { return (dir_ / name).string(); }

  private:
    fs::path dir_;
};

const Files& files() {
    static const Files instance;
    return instance;
}

struct FileRow {
    const char* name;
    std::string path;                   // absolute, or a name in the table's directory
    std::optional<std::string> reason;  // nullopt: read
    std::size_t size = 0;               // of a file that is read; 0: any size above zero
};

void PrintTo(const FileRow& row, std::ostream* os) {
    *os << row.name;
}

std::string resolve(const std::string& path) {
    return path.starts_with('/') ? path : files().path(path);
}

const FileRow kRows[] = {
    {"DevZero", "/dev/zero", "not a regular file"},
    {"DevUrandom", "/dev/urandom", "not a regular file"},
    {"FifoWithoutWriter", "fifo", "not a regular file"},
    {"Directory", "a-directory", "Is a directory"},
    {"SparseFiftyMegabytes", "fifty-megabytes", "larger than 1 MiB"},
    {"OneByteOverTheLimit", "one-mib-and-a-byte", "larger than 1 MiB"},
    {"Missing", "no-such-file", "No such file or directory"},
    // The part before the NUL names a readable file: refused, not read in its place.
    {"NulByteInPath", std::string("small.toml\0.pem", 15), "path holds a NUL byte"},
    {"SmallFile", "small.toml", std::nullopt, kSmallText.size()},
    {"ExactlyTheLimit", "one-mib", std::nullopt, kMiB},
    // Regular, but its size reads as 0: the read loop does not trust the size.
    {"ProcFileOfSizeZero", "/proc/self/status", std::nullopt, 0},
};

// The reader and each of its callers: the text a failure reads as, and what a read gives.
enum class Caller { Reader, Config, CaCert, ClientCert, ClientKey, SigningKey };

const char* caller_name(Caller c) {
    switch (c) {
        case Caller::Reader:
            return "Reader";
        case Caller::Config:
            return "Config";
        case Caller::CaCert:
            return "CaCert";
        case Caller::ClientCert:
            return "ClientCert";
        case Caller::ClientKey:
            return "ClientKey";
        case Caller::SigningKey:
            return "SigningKey";
    }
    return "?";
}

void PrintTo(Caller c, std::ostream* os) {
    *os << caller_name(c);
}

std::string failure_text(Caller c, const std::string& path, const std::string& reason) {
    switch (c) {
        case Caller::Reader:
            return reason;
        case Caller::Config:
            return fmt::format("read {}: {}", path, reason);
        case Caller::CaCert:
            return fmt::format("read CA cert {}: {}", path, reason);
        case Caller::ClientCert:
            return fmt::format("read client cert: {}", reason);
        case Caller::ClientKey:
            return fmt::format("read key: {}", reason);
        case Caller::SigningKey:
            return fmt::format("signature check: cannot read {}: {}", path, reason);
    }
    return {};
}

// The connection set-up with `path` in one of its three file settings and a readable file in
// the others; it fails before any network use (the key file holds no PEM block).
std::string connect_error(Caller c, const std::string& path) {
    VopaConnectParams params;
    params.token_url = "https://127.0.0.1:9/token";
    params.base_url = "https://127.0.0.1:9/vopa";
    params.ca_certificate_path = files().path("small.toml");
    params.client_certificate_path = files().path("small.toml");
    params.client_key_path = files().path("small.toml");
    (c == Caller::CaCert       ? params.ca_certificate_path
     : c == Caller::ClientCert ? params.client_certificate_path
                               : params.client_key_path) = path;
    auto connection = connect_vopa(std::move(params));
    return connection ? std::string("connected") : connection.error();
}

// The caller's outcome: the bytes read (or "" for a caller that only shows it got past the
// read), or its error text.
std::expected<std::string, std::string> run(Caller c, const std::string& path) {
    switch (c) {
        case Caller::Reader: {
            auto read = platform::read_small_file(path);
            if (!read) {
                return std::unexpected(read.error());
            }
            return std::string(read->begin(), read->end());
        }
        case Caller::Config: {
            auto read = read_config_text(path);
            if (!read) {
                return std::unexpected(read.error());
            }
            return std::string(read->begin(), read->end());
        }
        case Caller::SigningKey:
            return read_signing_key(path);
        case Caller::CaCert:
        case Caller::ClientCert:
        case Caller::ClientKey: {
            std::string error = connect_error(c, path);
            // Past the files, the set-up stops at the key's PEM (or its UTF-8) check.
            if (error.starts_with("parse key PEM: ") || error.starts_with("key is not valid")) {
                return std::string();
            }
            return std::unexpected(std::move(error));
        }
    }
    return std::unexpected(std::string("?"));
}

bool shows_content(Caller c) {
    return c == Caller::Reader || c == Caller::Config || c == Caller::SigningKey;
}

class OperatorFile : public ::testing::TestWithParam<std::tuple<FileRow, Caller>> {};

TEST_P(OperatorFile, RefusedAtOnceWithItsReasonAndNothingLeftOpen) {
    // Every hostile path is refused without blocking or reading it, in the caller's own text;
    // a regular file up to 1 MiB is read whole. No descriptor outlives the call.
    const auto& [row, caller] = GetParam();
    const std::string path = resolve(row.path);
    files();  // made before the descriptors are counted
    const std::size_t before = open_descriptors();
    const auto outcome = run(caller, path);
    EXPECT_EQ(open_descriptors(), before);
    if (row.reason) {
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error(), failure_text(caller, path, *row.reason));
        return;
    }
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    if (shows_content(caller)) {
        if (row.size == 0) {
            EXPECT_FALSE(outcome->empty());
        } else {
            EXPECT_EQ(outcome->size(), row.size);
        }
        if (row.path == "small.toml") {
            EXPECT_EQ(*outcome, kSmallText);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, OperatorFile,
                         ::testing::Combine(::testing::ValuesIn(kRows),
                                            ::testing::Values(Caller::Reader, Caller::Config,
                                                              Caller::CaCert, Caller::ClientCert,
                                                              Caller::ClientKey,
                                                              Caller::SigningKey)),
                         [](const ::testing::TestParamInfo<std::tuple<FileRow, Caller>>& row) {
                             return std::string(std::get<0>(row.param).name) + "_" +
                                    caller_name(std::get<1>(row.param));
                         });

TEST(OperatorFile, FileThatOpensButCannotBeReadGivesTheReadsOwnText) {
    // A regular file whose read fails reports that read's error, not a stand-in. Without a
    // security module, reading /proc/self/attr/current fails with EINVAL.
    const auto read = platform::read_small_file("/proc/self/attr/current");
    if (read.has_value()) {
        GTEST_SKIP() << "a security module answers /proc/self/attr/current here";
    }
    EXPECT_EQ(read.error(), "Invalid argument");
}

}  // namespace
}  // namespace pn::station

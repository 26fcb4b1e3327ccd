/*
 * Implements the test-side client for the simulated-fob daemon. Each FobBench owns one Unix stream
 * socket, and every command method builds a JSON object and passes it to request, which writes one
 * newline-terminated line and reads back one reply line while holding a mutex. Bytes that arrive
 * after a reply line stay in Impl::pending for the next call. The presence waits never touch the
 * socket; they poll pcscd through the PC/SC API until the reader state matches or the deadline
 * passes.
 */
#include "pn/testing/fob_bench.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>
#include <winscard.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#ifndef PN_TESTING_DIR
#error "PN_TESTING_DIR must be defined"
#endif
#ifndef PN_TEST_WORK_DIR
#error "PN_TEST_WORK_DIR must be defined"
#endif

namespace pn::testing {

namespace {

// Applied as SO_RCVTIMEO in connect, so a daemon that stays silent this long makes recv fail and
// request throw a "recv:" error.
constexpr int kRequestTimeoutSeconds = 30;
// Pause between PC/SC polls in wait_for_presence; it sets the polling rate because each status
// query returns at once.
constexpr std::chrono::milliseconds kPollPause{20};

[[noreturn]] void fail(const std::string& text) {
    throw std::runtime_error("fob bench: " + text);
}

std::string errno_text() {
    return std::strerror(errno);
}

// Closes its descriptor on destruction unless release() handed it off; a move leaves the source at
// -1, so only one owner ever closes it.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.fd_;
            other.fd_ = -1;
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    [[nodiscard]] int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

  private:
    void reset() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    int fd_;
};

// Waits until pcscd reports the wanted presence on the reader; a service that is down is
// polled again until the deadline.
bool wait_for_presence(int index, bool want_present, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const std::string name = reader_name(index);
    SCARDCONTEXT context = 0;
    bool have_context = false;
    bool reached = false;
    while (true) {
        if (!have_context) {
            have_context = ::SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr,
                                                   &context) == SCARD_S_SUCCESS;
        }
        if (have_context) {
            SCARD_READERSTATE state{};
            state.szReader = name.c_str();
            state.dwCurrentState = SCARD_STATE_UNAWARE;
            // SCARD_STATE_UNAWARE with a zero timeout makes the call report the current state at
            // once instead of blocking for a change.
            const LONG rv = ::SCardGetStatusChange(context, 0, &state, 1);
            if (rv == SCARD_S_SUCCESS) {
                const bool present = (state.dwEventState & SCARD_STATE_PRESENT) != 0;
                if (present == want_present) {
                    reached = true;
                    break;
                }
            } else if (rv != SCARD_E_TIMEOUT) {
                ::SCardReleaseContext(context);
                // Any error other than a time-out, such as the service being down, drops the
                // context, so the next turn tries to establish a fresh one.
                have_context = false;
            }
        }
        // Checked after a poll, so even a zero timeout makes one attempt.
        if (std::chrono::steady_clock::now() >= deadline) {
            break;
        }
        std::this_thread::sleep_for(kPollPause);
    }
    if (have_context) {
        ::SCardReleaseContext(context);
    }
    return reached;
}

}  // namespace

struct FobBench::Impl {
    explicit Impl(int fd) : socket(fd) {}
    Fd socket;
    std::string pending;  // bytes read past the last line
    // Serialises request so that each line sent is paired with the reply read right after it, even
    // across threads.
    std::mutex mutex;
};

std::string reader_name(int index) {
    if (index < 0 || index > 99) {
        fail("reader index out of range: " + std::to_string(index));
    }
    // Pads to two digits: 7 gives "07" and the name "Virtual PCD 00 07", while 42 stays "42".
    const std::string two = (index < 10 ? "0" : "") + std::to_string(index);
    return "Virtual PCD 00 " + two;
}

nlohmann::json test_fob(const std::string& name) {
    const std::string path = std::string(PN_TESTING_DIR) + "/data/fobs.json";
    std::ifstream in(path);
    if (!in) {
        fail("cannot read " + path);
    }
    const nlohmann::json data = nlohmann::json::parse(in);
    for (const auto& fob : data.at("fobs")) {
        // Entries without "name" compare as an empty string; the first matching entry is returned.
        if (fob.value("name", "") == name) {
            return fob;
        }
    }
    fail("no test fob named " + name + " in " + path);
}

std::string fob_socket_path() {
    const char* env = std::getenv("PN_FOB_SOCKET");
    if (env != nullptr && *env != '\0') {
        return env;
    }
    return std::string(PN_TEST_WORK_DIR) + "/fob.sock";
}

FobBench FobBench::connect() {
    const std::string path = fob_socket_path();
    sockaddr_un address{};
    // Leaves room for the terminating NUL copied below, so a path exactly as long as sun_path is
    // rejected.
    if (path.size() >= sizeof(address.sun_path)) {
        fail("socket path too long: " + path);
    }
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
        fail("socket: " + errno_text());
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        fail("daemon not reachable at " + path + ": " + errno_text() +
             " (is the card_bench fixture running?)");
    }
    timeval timeout{};
    timeout.tv_sec = kRequestTimeoutSeconds;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    // The descriptor moves into Impl only after connect succeeded; on any earlier failure Fd
    // closes it.
    FobBench bench(fd.release());
    // Confirms that the daemon answers; if it does not, this throws and the bench's destructor
    // closes the socket.
    bench.request({{"cmd", "ping"}});
    return bench;
}

FobBench::FobBench(int fd) : impl_(std::make_unique<Impl>(fd)) {}
FobBench::FobBench(FobBench&&) noexcept = default;
FobBench& FobBench::operator=(FobBench&&) noexcept = default;
FobBench::~FobBench() = default;

nlohmann::json FobBench::request(const nlohmann::json& req) {
    if (!impl_) {
        fail("used after move");
    }
    const std::lock_guard lock(impl_->mutex);
    // dump() yields single-line JSON, so the newline marks the end of the request.
    const std::string line = req.dump() + "\n";
    std::size_t sent = 0;
    while (sent < line.size()) {
        const ssize_t n =
            ::send(impl_->socket.get(), line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail("send: " + errno_text());
        }
        sent += static_cast<std::size_t>(n);
    }
    std::string& buffer = impl_->pending;
    // A complete line may already be buffered from an earlier read, so it is checked before
    // calling recv.
    std::size_t newline = buffer.find('\n');
    while (newline == std::string::npos) {
        char chunk[4096];
        const ssize_t n = ::recv(impl_->socket.get(), chunk, sizeof(chunk), 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            fail(n == 0 ? std::string("daemon closed the connection") : "recv: " + errno_text());
        }
        buffer.append(chunk, static_cast<std::size_t>(n));
        newline = buffer.find('\n');
    }
    const std::string answer = buffer.substr(0, newline);
    // Removes the line and its newline and keeps the rest: a buffer of {"ok":true}\n{ yields the
    // answer {"ok":true} and leaves { pending.
    buffer.erase(0, newline + 1);
    nlohmann::json reply = nlohmann::json::parse(answer);
    // A reply without "ok" counts as a failure, and the message is prefixed with the request's
    // cmd.
    if (!reply.value("ok", false)) {
        fail(req.value("cmd", "?") + ": " + reply.value("error", std::string("no error text")));
    }
    return reply;
}

void FobBench::insert(int index, const nlohmann::json& card) {
    request({{"cmd", "insert"}, {"reader", index}, {"card", card}});
}

void FobBench::remove(int index) {
    request({{"cmd", "remove"}, {"reader", index}});
}

void FobBench::set_faults(int index, const nlohmann::json& faults) {
    request({{"cmd", "set_faults"}, {"reader", index}, {"faults", faults}});
}

nlohmann::json FobBench::log(int index) {
    return request({{"cmd", "log"}, {"reader", index}});
}

nlohmann::json FobBench::state(int index) {
    return request({{"cmd", "state"}, {"reader", index}});
}

void FobBench::clear_log(int index) {
    request({{"cmd", "clear_log"}, {"reader", index}});
}

bool FobBench::wait_present(int index, std::chrono::milliseconds timeout) {
    return wait_for_presence(index, true, timeout);
}

bool FobBench::wait_empty(int index, std::chrono::milliseconds timeout) {
    return wait_for_presence(index, false, timeout);
}

void FobBench::stop_pcscd() {
    request({{"cmd", "stop_pcscd"}});
}

void FobBench::start_pcscd() {
    request({{"cmd", "start_pcscd"}});
}

std::string FobBench::empty_service_socket() {
    // at() throws if the reply carries no "socket" field.
    return request({{"cmd", "empty_service"}}).at("socket").get<std::string>();
}

}  // namespace pn::testing

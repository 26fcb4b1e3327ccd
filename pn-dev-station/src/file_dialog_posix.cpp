// The dialog programs and child processes on POSIX systems: posix_spawnp with standard output on
// a pipe.
#ifndef _WIN32

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "pn/station/file_dialog.hpp"

// Passed to posix_spawnp so the dialog program inherits the station's whole environment.
extern char** environ;  // NOLINT: POSIX

namespace pn::station {
namespace {

// Closes a descriptor when it goes out of scope.
class Fd final {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

  private:
    // -1 means no descriptor, and reset sets it back to -1, so an explicit reset followed by the
    // destructor closes the descriptor only once.
    int fd_ = -1;
};

// Owns the file-actions list so that it is destroyed on every return, including the early returns
// after a failed spawn.
class SpawnActions final {
  public:
    SpawnActions() { ::posix_spawn_file_actions_init(&actions_); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
    posix_spawn_file_actions_t* get() { return &actions_; }

  private:
    posix_spawn_file_actions_t actions_{};
};

}  // namespace

std::vector<DialogCommand> file_dialog_commands() {
    return {
        {"zenity",
         {"--file-selection", "--title=Open vopa-config.toml", "--file-filter=TOML files | *.toml",
          "--file-filter=All files | *"}},
        {"kdialog", {"--getopenfilename", ".", "*.toml|TOML files\n*|All files"}},
    };
}

// Spawns the program found on the search path, collects its standard output until end-of-file,
// then reaps it; `started` stays false if the pipe or the spawn fails.
ChildOutput run_dialog_program(const DialogCommand& command) {
    ChildOutput result;
    std::array<int, 2> fds{-1, -1};
    // O_CLOEXEC keeps both pipe ends out of the child, and dup2 gives the child's fd 1 a copy
    // without that flag, so the pipe reaches the child only as standard output.
    if (::pipe2(fds.data(), O_CLOEXEC) != 0) {
        return result;
    }
    Fd read_end(fds[0]);
    Fd write_end(fds[1]);

    SpawnActions actions;
    ::posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(actions.get(), write_end.get(), 1);
    ::posix_spawn_file_actions_addopen(actions.get(), 2, "/dev/null", O_WRONLY, 0);

    // Keeps mutable copies of the strings alive for argv, which needs char*; the pointers are
    // taken only after every insert, so no reallocation can move them.
    std::vector<std::string> storage;
    storage.reserve(command.args.size() + 1);
    storage.push_back(command.program);
    storage.insert(storage.end(), command.args.begin(), command.args.end());
    std::vector<char*> argv;
    for (auto& arg : storage) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    pid_t pid = 0;
    if (::posix_spawnp(&pid, command.program.c_str(), actions.get(), nullptr, argv.data(),
                       environ) != 0) {
        return result;
    }
    result.started = true;
    // The parent must drop its own write end, or read would never see end-of-file after the child
    // exits.
    write_end.reset();

    std::array<char, 4096> chunk{};
    while (true) {
        const ssize_t n = ::read(read_end.get(), chunk.data(), chunk.size());
        if (n > 0) {
            result.out.append(chunk.data(), static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    int status = 0;
    // A wait that fails for a reason other than EINTR returns with `started` true and no exit code
    // set here.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return result;
        }
    }
    // A program the search path did not find ends with 127 from the spawned child.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127 && result.out.empty()) {
        // Reported like a failed spawn; the empty-output check keeps a real run that printed
        // something and then exited 127 counted as started.
        result.started = false;
        return result;
    }
    // A child ended by a signal gets -1.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

}  // namespace pn::station

#endif

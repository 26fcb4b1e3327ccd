// A child process for the process-start tests. Usage: pn-child-echo CODE [ITEM...]
// Reads its standard input to the end, then writes each ITEM to standard output in order and
// exits with CODE. An ITEM is written as its UTF-8 bytes and a line feed, except:
//   hex:HEX        the bytes HEX stands for, nothing else;
//   repeat:N:TEXT  TEXT N times, nothing else;
//   handle:HEX     (Windows) the path of the file that handle value HEX is open on in this
//                  process, or "closed", and a line feed.
// One line goes to standard error too, which the caller should not capture.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
// after windows.h, which it needs
#include <shellapi.h>
#else
#include <unistd.h>
#endif

namespace {

#ifdef _WIN32
std::string narrow(const wchar_t* wide) {
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n > 0 ? n : 1), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, out.data(), n, nullptr, nullptr);
    out.resize(out.size() - 1);
    return out;
}
std::vector<std::string> arguments(int, char**) {
    // The arguments as the wide command line gives them, not as the ANSI code page has them.
    int count = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    std::vector<std::string> out;
    for (int i = 1; i < count; ++i) {
        out.push_back(narrow(wide[i]));
    }
    ::LocalFree(wide);
    return out;
}
std::string handle_report(const std::string& hex) {
    // A value reused by another object of this process names another file, not the caller's.
    const auto value = static_cast<std::uintptr_t>(std::stoull(hex, nullptr, 16));
    wchar_t path[1024] = {};
    const DWORD n = ::GetFinalPathNameByHandleW(reinterpret_cast<HANDLE>(value), path, 1024, 0);
    if (n == 0 || n >= 1024) {
        return "closed\n";
    }
    return narrow(path) + "\n";
}
void write_all(DWORD which, const std::string& bytes) {
    DWORD n = 0;
    ::WriteFile(::GetStdHandle(which), bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr);
}
void write_out(const std::string& bytes) {
    write_all(STD_OUTPUT_HANDLE, bytes);
}
void write_err(const std::string& bytes) {
    write_all(STD_ERROR_HANDLE, bytes);
}
void drain_input() {
    char chunk[256];
    DWORD n = 0;
    while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), chunk, sizeof chunk, &n, nullptr) != 0 &&
           n > 0) {
    }
}
#else
std::vector<std::string> arguments(int argc, char** argv) {
    return {argv + 1, argv + argc};
}
void write_fd(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) {
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}
void write_out(const std::string& bytes) {
    write_fd(1, bytes);
}
void write_err(const std::string& bytes) {
    write_fd(2, bytes);
}
void drain_input() {
    char chunk[256];
    while (::read(0, chunk, sizeof chunk) > 0) {
    }
}
#endif

std::string item_bytes(const std::string& item) {
    if (item.starts_with("hex:")) {
        std::string out;
        for (std::size_t i = 4; i + 1 < item.size(); i += 2) {
            out.push_back(static_cast<char>(std::stoi(item.substr(i, 2), nullptr, 16)));
        }
        return out;
    }
    if (item.starts_with("repeat:")) {
        const std::size_t colon = item.find(':', 7);
        const std::size_t count = std::stoul(item.substr(7, colon - 7));
        const std::string text = item.substr(colon + 1);
        std::string out;
        for (std::size_t i = 0; i < count; ++i) {
            out += text;
        }
        return out;
    }
#ifdef _WIN32
    if (item.starts_with("handle:")) {
        return handle_report(item.substr(7));
    }
#endif
    return item + "\n";
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args = arguments(argc, argv);
    if (args.empty()) {
        return 2;
    }
    drain_input();
    write_err("pn-child-echo: this line is for standard error\n");
    for (std::size_t i = 1; i < args.size(); ++i) {
        write_out(item_bytes(args[i]));
    }
    return std::atoi(args[0].c_str());
}

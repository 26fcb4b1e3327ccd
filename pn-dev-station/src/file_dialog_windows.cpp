// The dialog program and child processes on Windows: CreateProcessW with standard output on a
// pipe, no console window.
#ifdef _WIN32

#include <windows.h>

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pn/station/file_dialog.hpp"
#include "pn/transport/platform_text.hpp"

namespace pn::station {
namespace {

class Handle final {
  public:
    Handle() = default;
    explicit Handle(HANDLE h) : h_(h) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }
    HANDLE get() const { return h_; }
    HANDLE* out() { return &h_; }
    void reset() {
        if (h_ != nullptr && h_ != INVALID_HANDLE_VALUE) {
            ::CloseHandle(h_);
        }
        h_ = nullptr;
    }

  private:
    HANDLE h_ = nullptr;
};

// One argument as the C runtime's command-line parser reads it back.
void append_quoted(std::wstring& line, const std::wstring& arg) {
    line.push_back(L'"');
    std::size_t backslashes = 0;
    for (const wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            line.append(backslashes * 2 + 1, L'\\');
        } else {
            line.append(backslashes, L'\\');
        }
        backslashes = 0;
        line.push_back(c);
    }
    line.append(backslashes * 2, L'\\');
    line.push_back(L'"');
}

// The system's own Windows PowerShell. A bare "powershell" would be searched in the program's
// folder and the current folder before PATH.
std::optional<std::string> system_powershell() {
    std::wstring dir(MAX_PATH, L'\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        const UINT n = ::GetSystemDirectoryW(dir.data(), static_cast<UINT>(dir.size()));
        if (n == 0) {
            return std::nullopt;
        }
        if (n < dir.size()) {
            dir.resize(n);
            return pn::transport::platform::to_utf8(dir +
                                                    L"\\WindowsPowerShell\\v1.0\\powershell.exe");
        }
        dir.resize(n);  // too small: n counts the terminating null
    }
    return std::nullopt;
}

}  // namespace

std::vector<DialogCommand> file_dialog_commands() {
    if (auto program = system_powershell()) {
        return {powershell_dialog_command(std::move(*program))};
    }
    return {};
}

ChildOutput run_dialog_program(const DialogCommand& command) {
    ChildOutput result;
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Handle read_end;
    Handle write_end;
    if (::CreatePipe(read_end.out(), write_end.out(), &inherit, 0) == 0) {
        return result;
    }
    ::SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0);
    Handle null_in(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                 OPEN_EXISTING, 0, nullptr));
    Handle null_err(::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  &inherit, OPEN_EXISTING, 0, nullptr));

    std::wstring line;
    append_quoted(line, pn::transport::platform::to_utf16(command.program));
    for (const auto& arg : command.args) {
        line.push_back(L' ');
        append_quoted(line, pn::transport::platform::to_utf16(arg));
    }

    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = null_in.get();
    startup.hStdOutput = write_end.get();
    startup.hStdError = null_err.get();
    PROCESS_INFORMATION process{};
    if (::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                         nullptr, &startup, &process) == 0) {
        return result;
    }
    result.started = true;
    Handle process_handle(process.hProcess);
    Handle thread_handle(process.hThread);
    write_end.reset();

    std::array<char, 4096> chunk{};
    DWORD n = 0;
    while (::ReadFile(read_end.get(), chunk.data(), static_cast<DWORD>(chunk.size()), &n,
                      nullptr) != 0 &&
           n > 0) {
        result.out.append(chunk.data(), n);
    }
    ::WaitForSingleObject(process_handle.get(), INFINITE);
    DWORD code = 1;
    ::GetExitCodeProcess(process_handle.get(), &code);
    result.exit_code = static_cast<int>(code);
    return result;
}

}  // namespace pn::station

#endif

// The dialog program and child processes on Windows: CreateProcessW with standard output on a
// pipe, no console window, and only the child's own standard handles inherited.
#ifdef _WIN32

#include <windows.h>

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "handle_windows.hpp"
#include "pn/station/file_dialog.hpp"
#include "pn/transport/platform_text.hpp"

namespace pn::station {
namespace {

using platform::Handle;

// The attribute list that limits what a child inherits to the three handles given. The list
// points into `handles_`, so it lives as long as this object.
class InheritedHandles final {
  public:
    InheritedHandles(HANDLE in, HANDLE out, HANDLE err) : handles_{in, out, err} {
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_.resize(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
        if (size == 0 || ::InitializeProcThreadAttributeList(list, 1, 0, &size) == 0) {
            return;
        }
        list_ = list;
        ok_ = ::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                          handles_.data(), sizeof(handles_), nullptr, nullptr) != 0;
    }
    InheritedHandles(const InheritedHandles&) = delete;
    InheritedHandles& operator=(const InheritedHandles&) = delete;
    ~InheritedHandles() {
        if (list_ != nullptr) {
            ::DeleteProcThreadAttributeList(list_);
        }
    }
    // Null when the list could not be made.
    LPPROC_THREAD_ATTRIBUTE_LIST get() const { return ok_ ? list_ : nullptr; }

  private:
    std::array<HANDLE, 3> handles_;
    std::vector<std::byte> storage_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
    bool ok_ = false;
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

namespace {

// The start and the wait. When the program is not started, `error` is the system error code of
// the call that failed, taken before any other call can replace it.
ChildOutput start_and_wait(const DialogCommand& command, DWORD& error) {
    ChildOutput result;
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Handle read_end;
    Handle write_end;
    if (::CreatePipe(read_end.out(), write_end.out(), &inherit, 0) == 0) {
        error = ::GetLastError();
        return result;
    }
    ::SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0);
    Handle null_in(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                 OPEN_EXISTING, 0, nullptr));
    if (!null_in.valid()) {
        error = ::GetLastError();
        return result;
    }
    Handle null_err(::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  &inherit, OPEN_EXISTING, 0, nullptr));
    if (!null_err.valid()) {
        error = ::GetLastError();
        return result;
    }
    // Every other inheritable handle of the station stays with the station.
    const InheritedHandles inherited(null_in.get(), write_end.get(), null_err.get());
    if (inherited.get() == nullptr) {
        error = ::GetLastError();
        return result;
    }

    std::wstring line;
    append_quoted(line, pn::transport::platform::to_utf16(command.program));
    for (const auto& arg : command.args) {
        line.push_back(L' ');
        append_quoted(line, pn::transport::platform::to_utf16(arg));
    }

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof(startup);
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = null_in.get();
    startup.StartupInfo.hStdOutput = write_end.get();
    startup.StartupInfo.hStdError = null_err.get();
    startup.lpAttributeList = inherited.get();
    PROCESS_INFORMATION process{};
    // Suspended until it may take the foreground: the dialog would otherwise open behind the
    // station's window, which does not repaint while it waits.
    if (::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                         CREATE_NO_WINDOW | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT,
                         nullptr, nullptr, &startup.StartupInfo, &process) == 0) {
        error = ::GetLastError();
        return result;
    }
    Handle process_handle(process.hProcess);
    Handle thread_handle(process.hThread);
    ::AllowSetForegroundWindow(process.dwProcessId);  // a failure only costs the foreground
    if (::ResumeThread(thread_handle.get()) == static_cast<DWORD>(-1)) {
        error = ::GetLastError();
        ::TerminateProcess(process_handle.get(), 1);
        return result;
    }
    result.started = true;
    write_end.reset();

    // The output ends when the pipe breaks: a zero-length write by the child completes a read
    // with 0 bytes.
    std::array<char, 4096> chunk{};
    DWORD n = 0;
    while (::ReadFile(read_end.get(), chunk.data(), static_cast<DWORD>(chunk.size()), &n,
                      nullptr) != 0) {
        result.out.append(chunk.data(), n);
    }
    ::WaitForSingleObject(process_handle.get(), INFINITE);
    DWORD code = 1;
    ::GetExitCodeProcess(process_handle.get(), &code);
    result.exit_code = static_cast<int>(code);
    return result;
}

}  // namespace

// A program that was not started leaves the reason as the thread's last-error code, as a failed
// Windows call does (GetLastError right after the return): the closing of the handles on the
// way out does not overwrite it.
ChildOutput run_dialog_program(const DialogCommand& command) {
    DWORD error = ERROR_SUCCESS;
    ChildOutput result = start_and_wait(command, error);
    if (!result.started) {
        ::SetLastError(error);
    }
    return result;
}

}  // namespace pn::station

#endif

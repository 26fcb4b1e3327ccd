#include <windows.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "console.hpp"
#include "pn/transport/platform_text.hpp"

namespace pn::app {
namespace {

std::atomic<bool> g_close_requested{false};
std::atomic<bool> g_stderr_seen{true};

// Runs on a thread the system starts for the event.
BOOL WINAPI on_console_event(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            g_close_requested.store(true);
            return TRUE;
        case CTRL_CLOSE_EVENT:
            g_close_requested.store(true);
            // Windows ends the process as soon as this returns, or about 5 s after the event:
            // waiting here gives the window's shutdown those seconds. Its exit ends this thread.
            ::Sleep(INFINITE);
            return TRUE;
        default:
            return FALSE;
    }
}

// A handle the program was started with: a console, a file, a pipe, or a device such as NUL.
bool given(HANDLE handle) {
    return handle != nullptr && handle != INVALID_HANDLE_VALUE &&
           ::GetFileType(handle) != FILE_TYPE_UNKNOWN;
}

// Points a standard stream the program was not given at the console, for both the handle (the
// log's sink) and the C runtime's stream. The handle stays open for the life of the process, as
// the log may write through it until the end.
void to_console(DWORD which, std::FILE* stream) {
    if (given(::GetStdHandle(which))) {
        return;
    }
    const HANDLE out =
        ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                      nullptr, OPEN_EXISTING, 0, nullptr);
    if (out == INVALID_HANDLE_VALUE) {
        return;
    }
    ::SetStdHandle(which, out);
    static_cast<void>(std::freopen("CONOUT$", "w", stream));
}

}  // namespace

Console::Console() {
    const bool stderr_given = given(::GetStdHandle(STD_ERROR_HANDLE));
    // A console program has its console already (ERROR_ACCESS_DENIED); a GUI program started
    // from a console attaches to it; one started from Explorer has none.
    const bool attached =
        ::AttachConsole(ATTACH_PARENT_PROCESS) != 0 || ::GetLastError() == ERROR_ACCESS_DENIED;
    g_stderr_seen.store(stderr_given || attached);
    if (!attached) {
        return;
    }
    to_console(STD_OUTPUT_HANDLE, stdout);
    to_console(STD_ERROR_HANDLE, stderr);
    // Log lines are UTF-8 ("—", "→", paths beyond ASCII).
    const UINT old = ::GetConsoleOutputCP();
    if (old != 0 && old != CP_UTF8 && ::SetConsoleOutputCP(CP_UTF8) != 0) {
        old_output_code_page_ = old;
    }
    static_cast<void>(::SetConsoleCtrlHandler(on_console_event, TRUE));
}

Console::~Console() {
    static_cast<void>(::SetConsoleCtrlHandler(on_console_event, FALSE));
    if (old_output_code_page_ != 0) {
        static_cast<void>(::SetConsoleOutputCP(old_output_code_page_));
    }
}

bool console_close_requested() {
    return g_close_requested.load();
}

void report_start_failure(std::string_view title, std::string_view what) {
    const std::string text = "Error: " + std::string(what);
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
    if (!g_stderr_seen.load()) {
        // Started from Explorer or a shortcut: without this the failure is a silent flash.
        static_cast<void>(::MessageBoxW(nullptr, transport::platform::to_utf16(text).c_str(),
                                        transport::platform::to_utf16(title).c_str(),
                                        MB_OK | MB_ICONERROR | MB_SETFOREGROUND));
    }
}

}  // namespace pn::app

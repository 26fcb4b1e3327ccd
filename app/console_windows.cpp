#include "console_windows.hpp"

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "console.hpp"
#include "pn/transport/platform_text.hpp"

namespace pn::app {
namespace {

// Above any wait that close_wait_ms gives (four fifths of a UINT at most): no wait taken yet.
constexpr DWORD kNoWaitTaken = INFINITE;

// How long the handler of a console's close waits for the window's shutdown, taken before the
// handler is installed (see close_wait_ms).
std::atomic<DWORD> g_close_wait_ms{kNoWaitTaken};

std::atomic<bool> g_close_requested{false};
std::atomic<bool> g_stderr_seen{true};
std::atomic<int> g_exit_status{0};
HANDLE g_shutdown_done = nullptr;  // manual-reset; made before the handler is installed

// Who ends the process once the window's shutdown is done. Exactly one thread may: ExitProcess
// ends every other thread wherever it is, and a C runtime lock held by a thread ended in its exit
// would stop the DLLs' detach code (and so the process) until Windows ends it. Each side changes
// this state only by compare-and-exchange, so the two decide once between them.
enum class Ending : int {
    running,       // neither a close waits nor main has finished
    close_waits,   // a close's handler waits for the shutdown
    main_done,     // main finished while the close waited: the close's handler ends the process
    main_returns,  // main finished with no close waiting: its return ends the process
};
std::atomic<Ending> g_ending{Ending::running};

// A handle the program was started with: a console, a file, a pipe, or a device such as NUL.
bool given(HANDLE handle) {
    return handle != nullptr && handle != INVALID_HANDLE_VALUE &&
           ::GetFileType(handle) != FILE_TYPE_UNKNOWN;
}

// Points a standard stream at the console, for both the handle (the log's sink) and the C
// runtime's stream. The handle stays open for the life of the process, as the log may write
// through it until the end.
void to_console(DWORD which, std::FILE* stream) {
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

BOOL WINAPI on_console_event(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            // Sent to every process attached to the console, and the station is not that
            // console's foreground job: the key was meant for another command.
            return TRUE;
        case CTRL_CLOSE_EVENT: {
            // The system ends the process once this returns, and some seconds after the close
            // in any case. Wait for the window's shutdown (a fob being provisioned is finished),
            // then end the process here with main's status, which a return would race; main
            // waits for that in shutdown_done. The close is asked for once this thread's part
            // is set. The wait is taken before the system can call this; a caller of its own
            // before then gets the default's.
            const DWORD taken_ms = g_close_wait_ms.load();
            const DWORD wait_ms = taken_ms == kNoWaitTaken ? close_wait_ms(0) : taken_ms;
            Ending expected = Ending::running;
            const bool waits = g_ending.compare_exchange_strong(expected, Ending::close_waits);
            g_close_requested.store(true);
            if (!waits) {
                // main is on its way out already: its own exit ends the process, this thread
                // with it.
                ::Sleep(wait_ms);
                return TRUE;
            }
            if (g_shutdown_done != nullptr) {
                static_cast<void>(::WaitForSingleObject(g_shutdown_done, wait_ms));
            }
            // Decided here, whatever the wait gave: main finished (also just after the wait ran
            // out), so end the process with its status; or not, so give up and let the system
            // end the process; a shutdown done later then returns to main.
            expected = Ending::close_waits;
            if (!g_ending.compare_exchange_strong(expected, Ending::running)) {
                ::ExitProcess(static_cast<UINT>(g_exit_status.load()));
            }
            return TRUE;
        }
        default:
            // Logoff and shutdown reach a GUI program as window messages, not here.
            return FALSE;
    }
}

Console::Console() {
    // Asked before attaching: the attach fills in the handles a GUI program was started without.
    const bool stdout_given = given(::GetStdHandle(STD_OUTPUT_HANDLE));
    const bool stderr_given = given(::GetStdHandle(STD_ERROR_HANDLE));
    // A console program has its console already (ERROR_ACCESS_DENIED); a GUI program started
    // from a console attaches to it; one started from Explorer has none.
    const bool attached =
        ::AttachConsole(ATTACH_PARENT_PROCESS) != 0 || ::GetLastError() == ERROR_ACCESS_DENIED;
    g_stderr_seen.store(stderr_given || attached);
    if (!attached) {
        return;
    }
    if (!stdout_given) {
        to_console(STD_OUTPUT_HANDLE, stdout);
    }
    if (!stderr_given) {
        to_console(STD_ERROR_HANDLE, stderr);
    }
    // Log lines are UTF-8 ("—", "→", paths beyond ASCII).
    const UINT old = ::GetConsoleOutputCP();
    if (old != 0 && old != CP_UTF8 && ::SetConsoleOutputCP(CP_UTF8) != 0) {
        old_output_code_page_ = old;
    }
    UINT hung_app_timeout_ms = 0;
    if (::SystemParametersInfoW(SPI_GETHUNGAPPTIMEOUT, 0, &hung_app_timeout_ms, 0) == 0) {
        hung_app_timeout_ms = 0;
    }
    g_close_wait_ms.store(close_wait_ms(hung_app_timeout_ms));
    g_shutdown_done = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    static_cast<void>(::SetConsoleCtrlHandler(on_console_event, TRUE));
}

// The handler stays installed (it lives in the program's image until the process ends): removing
// it waits on the lock that a running handler's dispatch holds, and a close's handler may be
// waiting for this very shutdown.
Console::~Console() {
    if (old_output_code_page_ != 0) {
        static_cast<void>(::SetConsoleOutputCP(old_output_code_page_));
    }
}

void Console::shutdown_done(int status) const {
    g_exit_status.store(status);
    for (;;) {
        Ending expected = Ending::running;
        if (g_ending.compare_exchange_strong(expected, Ending::main_returns)) {
            return;  // no close waits: main's return ends the process
        }
        if (expected != Ending::close_waits) {
            return;  // called before: that call decided
        }
        if (g_ending.compare_exchange_strong(expected, Ending::main_done)) {
            // The close's handler ends the process with `status`; this thread holds no lock
            // meanwhile.
            if (g_shutdown_done != nullptr) {
                static_cast<void>(::SetEvent(g_shutdown_done));
            }
            ::Sleep(INFINITE);
        }
        // The close's handler gave up just now: the state is running again.
    }
}

DWORD close_wait_ms(UINT hung_app_timeout_ms) {
    constexpr UINT kDefault = 5000;  // the system's default, also where the query failed
    const UINT limit = hung_app_timeout_ms == 0 ? kDefault : hung_app_timeout_ms;
    // No floor: one above four fifths would leave the handler less than a fifth of a short
    // time-out to decide in, or outlast the process where it is the longer.
    return static_cast<DWORD>(static_cast<unsigned long long>(limit) * 4 / 5);
}

DWORD installed_close_wait_ms() {
    return g_close_wait_ms.load();
}

bool console_close_requested() {
    return g_close_requested.load();
}

void report_start_failure(std::string_view title, std::string_view what) {
    const std::string text = "Error: " + std::string(what);
    // Through the handle, as the log writes: a C runtime whose stream had no handle at start may
    // not take a new one (Wine's does not).
    const std::string line = text + "\r\n";
    DWORD written = 0;
    static_cast<void>(::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), line.data(),
                                  static_cast<DWORD>(line.size()), &written, nullptr));
    if (!g_stderr_seen.load()) {
        // Started from Explorer or a shortcut: without this the failure is a silent flash.
        static_cast<void>(::MessageBoxW(nullptr, transport::platform::to_utf16(text).c_str(),
                                        transport::platform::to_utf16(title).c_str(),
                                        MB_OK | MB_ICONERROR | MB_SETFOREGROUND));
    }
}

}  // namespace pn::app

// The console control handler's decisions, called as the system calls it (on a thread of its
// own): Ctrl+C and Ctrl+Break are passed over, logoff and shutdown are left to the default
// handling, and a close asks the window to close and waits for its shutdown, at most 4 s, before
// the process ends with main's status; exactly one thread ends the process. Three runs (no
// argument, close-first, main-first), each ending with status 0 when every check passed; the
// close-first run only through the handler's end of the process.
#include <windows.h>

#include <cstdio>
#include <string_view>

#include "console.hpp"
#include "console_windows.hpp"

namespace {

int g_failures = 0;

void check(bool ok, const char* what) {
    std::printf("%s %s\n", ok ? "ok  " : "FAIL", what);
    std::fflush(stdout);
    if (!ok) {
        ++g_failures;
    }
}

DWORD WINAPI dispatch(LPVOID event) {
    return static_cast<DWORD>(
        pn::app::on_console_event(static_cast<DWORD>(reinterpret_cast<UINT_PTR>(event))));
}

// Runs the handler on a thread of its own, as the system does; returns the thread.
HANDLE deliver(DWORD event) {
    return ::CreateThread(nullptr, 0, dispatch, reinterpret_cast<LPVOID>(UINT_PTR{event}), 0,
                          nullptr);
}

DWORD result_of(HANDLE thread) {
    ::WaitForSingleObject(thread, INFINITE);
    DWORD result = 0;
    ::GetExitCodeThread(thread, &result);
    ::CloseHandle(thread);
    return result;
}

}  // namespace

// `main-first`: main's shutdown is done before any close. shutdown_done returns (no close
// waits), and a close that comes after it leaves the process to main's own exit: it ends nothing
// itself and returns after the cap.
int main_first(const pn::app::Console& console) {
    console.shutdown_done(3);
    check(true, "with no close waiting, shutdown_done returns to main");
    check(result_of(deliver(CTRL_CLOSE_EVENT)) == TRUE,
          "a close after main's shutdown returns TRUE and does not end the process itself");
    return g_failures == 0 ? 0 : 1;
}

// `close-first`: a close comes while the window shuts down. Once main's shutdown is done, the
// close's handler ends the process with main's status, and shutdown_done does not return.
int close_first(const pn::app::Console& console) {
    const HANDLE closing = deliver(CTRL_CLOSE_EVENT);
    // The handler asks for the close once it has taken its part (at most 10 s for the thread).
    for (int i = 0; i < 1000 && !pn::app::console_close_requested(); ++i) {
        ::Sleep(10);
    }
    check(pn::app::console_close_requested(), "a close asks the window to close");
    console.shutdown_done(g_failures == 0 ? 0 : 1);
    ::WaitForSingleObject(closing, INFINITE);
    check(false, "once the shutdown is done, the close ends the process with main's status");
    return 1;
}

int wmain(int argc, wchar_t** argv) {
    // A console program: its console is there, and the handler is installed.
    const pn::app::Console console;
    const std::wstring_view mode = argc == 2 ? argv[1] : L"";
    if (mode == L"main-first") {
        return main_first(console);
    }
    if (mode == L"close-first") {
        return close_first(console);
    }

    struct Row {
        const char* what;
        DWORD event;
        DWORD result;
    };
    const Row rows[] = {
        {"Ctrl+C is handled (TRUE) and passed over", CTRL_C_EVENT, TRUE},
        {"Ctrl+Break is handled (TRUE) and passed over", CTRL_BREAK_EVENT, TRUE},
        {"logoff is left to the default handling (FALSE)", CTRL_LOGOFF_EVENT, FALSE},
        {"shutdown is left to the default handling (FALSE)", CTRL_SHUTDOWN_EVENT, FALSE},
    };
    for (const Row& row : rows) {
        check(result_of(deliver(row.event)) == row.result, row.what);
        check(!pn::app::console_close_requested(), "  ... and asks nothing of the window");
    }

    // A close without the shutdown's end: the handler gives up at its cap and returns TRUE (the
    // system then ends the process). Not removing the handler lets this thread finish first.
    check(result_of(deliver(CTRL_CLOSE_EVENT)) == TRUE,
          "a close whose shutdown does not end in time returns TRUE");
    check(pn::app::console_close_requested(), "a close asks the window to close");

    return g_failures == 0 ? 0 : 1;
}

// The console control handler's decisions, called as the system calls it (on a thread of its
// own): Ctrl+C and Ctrl+Break are passed over, logoff and shutdown are left to the default
// handling, and a close asks the window to close and waits for its shutdown, at most 4 s, before
// the process ends with main's status. Ends with status 0 only through that last step, when every
// check before it passed.
#include <windows.h>

#include <cstdio>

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

int main() {
    // A console program: its console is there, and the handler is installed.
    const pn::app::Console console;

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

    // A close whose shutdown ends: the handler ends the process with main's status.
    const HANDLE closing = deliver(CTRL_CLOSE_EVENT);
    console.shutdown_done(g_failures == 0 ? 0 : 1);
    ::WaitForSingleObject(closing, INFINITE);
    check(false, "once the shutdown is done, the close ends the process with main's status");
    return 1;
}

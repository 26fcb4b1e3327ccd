// The console control handler's decisions, called as the system calls it (on a thread of its
// own): Ctrl+C and Ctrl+Break are passed over, logoff and shutdown are left to the default
// handling, and a close asks the window to close and waits for its shutdown, for four fifths of
// the system's hung-program time-out, before the process ends with main's status; exactly one
// thread ends the process.
//
//   console_handler_test                     the handler's answers and the close's wait
//   console_handler_test expect N MODE       runs itself in MODE and checks it ended with N
//   console_handler_test close-first|main-first
//
// In a MODE run main's status is a value of its own (kCloseFirstStatus, kMainFirstStatus) when
// every check passed, and 1 otherwise, so that the run that expects it tells an exit with main's
// status from one with another (0, the system's, a status given to the handler but not main's).
// Every failed check prints a line starting "FAIL", which fails the test as well.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <string_view>

#include "console.hpp"
#include "console_windows.hpp"

namespace {

constexpr int kCloseFirstStatus = 57;
constexpr int kMainFirstStatus = 58;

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

// `main-first`: main's shutdown is done before any close. shutdown_done returns (no close
// waits), and a close that comes after it leaves the process to main's own exit: it ends nothing
// itself and returns after its wait. The status given to shutdown_done is not main's, so an end
// of the process by the handler shows in the status.
int main_first(const pn::app::Console& console) {
    console.shutdown_done(3);
    check(true, "with no close waiting, shutdown_done returns to main");
    check(result_of(deliver(CTRL_CLOSE_EVENT)) == TRUE,
          "a close after main's shutdown returns TRUE and does not end the process itself");
    return g_failures == 0 ? kMainFirstStatus : 1;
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
    console.shutdown_done(g_failures == 0 ? kCloseFirstStatus : 1);
    ::WaitForSingleObject(closing, INFINITE);
    check(false, "once the shutdown is done, the close ends the process with main's status");
    return 1;
}

// `expect N MODE`: this program in MODE, sharing this console and output; its exit status must
// be N.
int expect(const wchar_t* status, const wchar_t* mode) {
    wchar_t self[MAX_PATH] = {};
    if (::GetModuleFileNameW(nullptr, self, MAX_PATH) == 0) {
        check(false, "the program's own path");
        return 1;
    }
    std::wstring command = L"\"" + std::wstring(self) + L"\" " + mode;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (::CreateProcessW(self, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                         &startup, &process) == 0) {
        check(false, "the run in its mode starts");
        return 1;
    }
    const bool ended = ::WaitForSingleObject(process.hProcess, 50000) == WAIT_OBJECT_0;
    DWORD code = 0;
    ::GetExitCodeProcess(process.hProcess, &code);
    if (!ended) {
        ::TerminateProcess(process.hProcess, 99);
    }
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    const unsigned long wanted = std::wcstoul(status, nullptr, 10);
    const std::string what = "the run ends with main's status " + std::to_string(wanted) +
                             " (got " + (ended ? std::to_string(code) : "no end") + ")";
    check(ended && code == wanted, what.c_str());
    return g_failures == 0 ? 0 : 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const std::wstring_view mode = argc >= 2 ? argv[1] : L"";
    if (mode == L"expect" && argc == 4) {
        return expect(argv[2], argv[3]);
    }
    // A console program: its console is there, and the handler is installed.
    const pn::app::Console console;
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

    // The close's wait from the system's hung-program time-out: four fifths, rounded down, also
    // at 312 ms and below, where a floor of 250 ms would be more; the default where it could not
    // be read.
    struct WaitRow {
        UINT hung_app_timeout_ms;
        DWORD wait_ms;
    };
    const WaitRow waits[] = {{5000, 4000}, {2000, 1600}, {20000, 16000},
                             {313, 250},   {312, 249},   {200, 160},
                             {1, 0},       {0, 4000},    {0xFFFFFFFFu, 3435973836u}};
    for (const WaitRow& row : waits) {
        const std::string what =
            "a hung-program time-out of " + std::to_string(row.hung_app_timeout_ms) +
            " ms gives a wait of " + std::to_string(row.wait_ms) + " ms (got " +
            std::to_string(pn::app::close_wait_ms(row.hung_app_timeout_ms)) + ")";
        check(pn::app::close_wait_ms(row.hung_app_timeout_ms) == row.wait_ms, what.c_str());
    }
    UINT system_timeout_ms = 0;
    const bool read = ::SystemParametersInfoW(SPI_GETHUNGAPPTIMEOUT, 0, &system_timeout_ms, 0) != 0;
    const std::string installed = "the handler waits " +
                                  std::to_string(pn::app::installed_close_wait_ms()) +
                                  " ms, from this system's time-out of " +
                                  (read ? std::to_string(system_timeout_ms) + " ms" : "(unread)");
    check(
        pn::app::installed_close_wait_ms() == pn::app::close_wait_ms(read ? system_timeout_ms : 0),
        installed.c_str());

    // A close without the shutdown's end: the handler gives up after its wait and returns TRUE
    // (the system then ends the process). Not removing the handler lets this thread finish first.
    check(result_of(deliver(CTRL_CLOSE_EVENT)) == TRUE,
          "a close whose shutdown does not end in time returns TRUE");
    check(pn::app::console_close_requested(), "a close asks the window to close");

    return g_failures == 0 ? 0 : 1;
}

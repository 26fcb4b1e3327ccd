// Test tool: starts a GUI program from a console as cmd does, without handing it standard
// handles, waits for it, and writes what the console then shows to a result file.
//
//   console_launcher.exe RESULT [--until TEXT] [--ctrl] PROGRAM
//
// --until TEXT  once TEXT shows in the console (or the program ends), the program's visible
//               windows are sent WM_CLOSE
// --ctrl        before that, a Ctrl+C and then a Ctrl+Break are given to the program as Windows
//               gives them: a new thread in it runs the system's control routine (CtrlRoutine of
//               kernelbase.dll, at the same address in every process), which calls its handlers.
//               Not GenerateConsoleCtrlEvent: Wine delivers that as a Unix signal and creates the
//               handler's thread inside the signal handler, which hangs a program whose thread was
//               in malloc at that moment.
//
// RESULT (UTF-8) holds "ctrl-c N" and "ctrl-break N" (the control routine's result: 1 when a
// handler of the program took the event, "none" when its thread could not be started),
// "ended-after-ctrl 0|1" (the program ended within 3 s of them), "windows N closed V" (its windows
// and the visible ones sent WM_CLOSE), "not-ended ..." when it did not end, "exit N", then one
// "line\t..." per row of the console's screen buffer up to its cursor, trailing spaces cut.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string utf8(const std::wstring& text) {
    if (text.empty()) {
        return {};
    }
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                        nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                          nullptr, nullptr);
    return out;
}

HANDLE open_screen() {
    return ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
}

bool has_screen_buffer(HANDLE screen) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    return screen != INVALID_HANDLE_VALUE && ::GetConsoleScreenBufferInfo(screen, &info) != 0;
}

// The rows of the screen buffer up to the cursor's.
std::vector<std::wstring> screen_rows(HANDLE screen) {
    std::vector<std::wstring> rows;
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (::GetConsoleScreenBufferInfo(screen, &info) == 0) {
        return rows;
    }
    for (SHORT y = 0; y <= info.dwCursorPosition.Y && y < info.dwSize.Y; ++y) {
        std::wstring row(static_cast<std::size_t>(info.dwSize.X), L' ');
        DWORD read = 0;
        ::ReadConsoleOutputCharacterW(screen, row.data(), static_cast<DWORD>(row.size()),
                                      COORD{0, y}, &read);
        row.resize(read);
        while (!row.empty() && row.back() == L' ') {
            row.pop_back();
        }
        rows.push_back(row);
    }
    return rows;
}

bool screen_shows(HANDLE screen, const std::wstring& text) {
    for (const auto& row : screen_rows(screen)) {
        if (row.find(text) != std::wstring::npos) {
            return true;
        }
    }
    return false;
}

// Gives `event` to `process` as the system does: the control routine on a new thread there.
// Returns the routine's result, or "none".
std::string deliver_ctrl(HANDLE process, DWORD event) {
    const HMODULE kernelbase = ::GetModuleHandleW(L"kernelbase.dll");
    const FARPROC routine =
        kernelbase != nullptr ? ::GetProcAddress(kernelbase, "CtrlRoutine") : nullptr;
    if (routine == nullptr) {
        return "none";
    }
    // Through void (*)(), the type from which a function pointer may be cast to any other.
    const auto start =
        reinterpret_cast<LPTHREAD_START_ROUTINE>(reinterpret_cast<void (*)()>(routine));
    const HANDLE thread = ::CreateRemoteThread(
        process, nullptr, 0, start, reinterpret_cast<LPVOID>(UINT_PTR{event}), 0, nullptr);
    if (thread == nullptr) {
        return "none";
    }
    DWORD result = 0;
    const bool ended = ::WaitForSingleObject(thread, 10000) == WAIT_OBJECT_0;
    ::GetExitCodeThread(thread, &result);
    ::CloseHandle(thread);
    return ended ? std::to_string(result) : "running";
}

// The windows of one process: how many, how many visible; with `close`, each visible one is
// sent WM_CLOSE.
struct Windows {
    DWORD process = 0;
    bool close = false;
    int all = 0;
    int visible = 0;
};

BOOL CALLBACK visit_window(HWND window, LPARAM param) {
    auto& windows = *reinterpret_cast<Windows*>(param);
    DWORD owner = 0;
    ::GetWindowThreadProcessId(window, &owner);
    if (owner == windows.process) {
        ++windows.all;
        if (::IsWindowVisible(window) != 0) {
            ++windows.visible;
            if (windows.close) {
                ::PostMessageW(window, WM_CLOSE, 0, 0);
            }
        }
    }
    return TRUE;
}

Windows windows_of(DWORD process, bool close) {
    Windows windows{process, close};
    ::EnumWindows(visit_window, reinterpret_cast<LPARAM>(&windows));
    return windows;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: console_launcher RESULT [--until TEXT] [--ctrl] PROGRAM\n");
        return 2;
    }
    const HANDLE result =
        ::CreateFileW(argv[1], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (result == INVALID_HANDLE_VALUE) {
        return 2;
    }
    bool ctrl = false;
    std::wstring until;
    int i = 2;
    for (; i < argc - 1; ++i) {
        const std::wstring arg = argv[i];
        if (arg == L"--ctrl") {
            ctrl = true;
        } else if (arg == L"--until" && i + 1 < argc - 1) {
            until = argv[++i];
        } else {
            return 2;
        }
    }
    const std::wstring program = argv[argc - 1];
    std::string report;

    // Wine gives a console program started from outside a terminal a console without a screen
    // buffer; a console of its own (a window on the X display) has one.
    HANDLE screen = open_screen();
    if (!has_screen_buffer(screen)) {
        ::FreeConsole();
        if (::AllocConsole() == 0) {
            return 3;
        }
        screen = open_screen();
        if (!has_screen_buffer(screen)) {
            return 3;
        }
    }
    // Wide enough that no line of the program wraps.
    static_cast<void>(::SetConsoleScreenBufferSize(screen, COORD{400, 300}));

    // Started as from cmd: no standard handle is handed over or inherited. Wine attaches a GUI
    // program to its parent's console at start; Windows does not (DETACHED_PROCESS does the same
    // here): the program attaches itself.
    ::SetStdHandle(STD_INPUT_HANDLE, nullptr);
    ::SetStdHandle(STD_OUTPUT_HANDLE, nullptr);
    ::SetStdHandle(STD_ERROR_HANDLE, nullptr);
    std::wstring command = L"\"" + program + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (::CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS,
                         nullptr, nullptr, &startup, &process) == 0) {
        return 4;
    }

    if (!until.empty()) {
        for (int n = 0; n < 600 && !screen_shows(screen, until); ++n) {
            if (::WaitForSingleObject(process.hProcess, 100) == WAIT_OBJECT_0) {
                break;
            }
        }
        if (ctrl) {
            report += "ctrl-c " + deliver_ctrl(process.hProcess, CTRL_C_EVENT) + "\n";
            report += "ctrl-break " + deliver_ctrl(process.hProcess, CTRL_BREAK_EVENT) + "\n";
            const bool ended = ::WaitForSingleObject(process.hProcess, 3000) == WAIT_OBJECT_0;
            report += std::string("ended-after-ctrl ") + (ended ? "1" : "0") + "\n";
        }
        const Windows closed = windows_of(process.dwProcessId, true);
        report += "windows " + std::to_string(closed.all) + " closed " +
                  std::to_string(closed.visible) + "\n";
    }
    if (::WaitForSingleObject(process.hProcess, 120000) != WAIT_OBJECT_0) {
        // Still running: did its window go (its shutdown hangs) or stay (the close never came)?
        const Windows left = windows_of(process.dwProcessId, false);
        report += "not-ended windows " + std::to_string(left.all) + " visible " +
                  std::to_string(left.visible) + "\n";
        ::TerminateProcess(process.hProcess, 99);
        ::WaitForSingleObject(process.hProcess, INFINITE);
    }
    DWORD status = 0;
    ::GetExitCodeProcess(process.hProcess, &status);
    report += "exit " + std::to_string(status) + "\n";
    for (const auto& row : screen_rows(screen)) {
        report += "line\t" + utf8(row) + "\n";
    }
    DWORD written = 0;
    ::WriteFile(result, report.data(), static_cast<DWORD>(report.size()), &written, nullptr);
    ::CloseHandle(result);
    return 0;
}

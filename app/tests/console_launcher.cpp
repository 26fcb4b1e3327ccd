// Test tool: starts a GUI program from a console as cmd does, without handing it standard
// handles, waits for it, and writes what the console then shows to a result file.
//
//   console_launcher.exe RESULT [--until TEXT] [--ctrl] PROGRAM
//
// --until TEXT  once TEXT shows in the console (or the program ends), the program's visible
//               windows are sent WM_CLOSE
// --ctrl        before that, Ctrl+C and Ctrl+Break are sent to every process of the console
//
// RESULT (UTF-8) holds "ctrl-delivered C B" (this program's own handler saw C Ctrl+C and B
// Ctrl+Break), "ended-after-ctrl 0|1" (the program ended within 3 s of them), "exit N", then
// one "line\t..." per row of the console's screen buffer up to its cursor, trailing spaces cut.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

namespace {

std::atomic<int> g_ctrl_c{0};
std::atomic<int> g_ctrl_break{0};

BOOL WINAPI on_ctrl(DWORD event) {
    if (event == CTRL_C_EVENT) {
        ++g_ctrl_c;
        return TRUE;
    }
    if (event == CTRL_BREAK_EVENT) {
        ++g_ctrl_break;
        return TRUE;
    }
    return FALSE;
}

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
    ::SetConsoleCtrlHandler(on_ctrl, TRUE);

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
            ::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
            ::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0);
            for (int n = 0; n < 100 && (g_ctrl_c.load() == 0 || g_ctrl_break.load() == 0); ++n) {
                ::Sleep(100);
            }
            report += "ctrl-delivered " + std::to_string(g_ctrl_c.load()) + " " +
                      std::to_string(g_ctrl_break.load()) + "\n";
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

// What console_windows.cpp gives its test beside console.hpp.
#pragma once

#include <windows.h>

namespace pn::app {

// The console control handler that Console installs; the system runs it on a thread of its own.
// Ctrl+C and Ctrl+Break: TRUE, nothing else done. A close: asks the window to close, then ends the
// process with the status given to Console::shutdown_done once that is called, or returns TRUE
// (the system then ends the process) 4 s after the close. Anything else: FALSE.
BOOL WINAPI on_console_event(DWORD event);

}  // namespace pn::app

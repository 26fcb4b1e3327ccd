// What console_windows.cpp gives its test beside console.hpp.
#pragma once

#include <windows.h>

namespace pn::app {

// The console control handler that Console installs; the system runs it on a thread of its own.
// Ctrl+C and Ctrl+Break: TRUE, nothing else done. A close: asks the window to close, then ends the
// process with the status given to Console::shutdown_done once that is called, or returns TRUE
// (the system then ends the process) once installed_close_wait_ms() have passed since the close.
// Anything else: FALSE.
BOOL WINAPI on_console_event(DWORD event);

// How long a close waits for the shutdown, from the system's hung-program time-out (the time a
// program gets after the close of its console; SPI_GETHUNGAPPTIMEOUT, 5000 ms by default, 0 where
// it could not be read): four fifths of it, rounded down, so that the handler decides before the
// system ends the process, however short the time-out (a 200 ms one gives 160 ms, a 1 ms one no
// wait at all).
DWORD close_wait_ms(UINT hung_app_timeout_ms);

// The wait that Console took from the system before installing the handler; INFINITE, which
// close_wait_ms never gives, until then (a close handled before then waits close_wait_ms(0)).
DWORD installed_close_wait_ms();

}  // namespace pn::app

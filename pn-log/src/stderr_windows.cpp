#include <windows.h>

#include "stderr_platform.hpp"

namespace pn::log::platform {

bool stderr_takes_colour() {
    // The colour sink writes with WriteConsoleA, which fails on anything but a console.
    DWORD mode = 0;
    return ::GetConsoleMode(::GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

}  // namespace pn::log::platform

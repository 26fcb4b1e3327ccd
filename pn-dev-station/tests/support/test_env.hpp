// Setting an environment variable from a test, on either platform.
#pragma once

#include <cstdlib>

namespace pn::station::testing {

inline void set_env(const char* name, const char* value) {
#ifdef _WIN32
    static_cast<void>(::_putenv_s(name, value));
#else
    static_cast<void>(::setenv(name, value, 1));
#endif
}

}  // namespace pn::station::testing

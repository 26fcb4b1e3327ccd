/*
 * Off Windows Console does nothing, no console close is ever requested, and a start failure is
 * only written to standard error.
 */
#include <cstdio>
#include <string>

#include "console.hpp"

namespace pn::app {

Console::Console() = default;

Console::~Console() = default;

void Console::shutdown_done(int /*status*/) const {}

bool console_close_requested() {
    return false;
}

void report_start_failure(std::string_view /*title*/, std::string_view what) {
    std::fprintf(stderr, "Error: %s\n", std::string(what).c_str());
}

}  // namespace pn::app

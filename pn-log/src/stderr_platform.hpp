// What standard error is on the system the program runs on.
#pragma once

namespace pn::log::platform {

// Whether colour can reach standard error. POSIX colours with escape sequences inside the text,
// which a file or pipe keeps as they are; Windows colours through a console's text attributes,
// which only a console has: a file or pipe gets the plain line.
bool stderr_takes_colour();

}  // namespace pn::log::platform

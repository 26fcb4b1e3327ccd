/*
 * Reports that colour always reaches standard error, so NO_COLOR alone decides.
 */
#include "stderr_platform.hpp"

namespace pn::log::platform {

bool stderr_takes_colour() {
    return true;
}

}  // namespace pn::log::platform

// Log events with named fields (the PN_* macros carry a message only).
#pragma once

#include "pn/log/log.hpp"

#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace pn::provision::detail {

inline void log_event(log::Level level, std::string_view target, std::string message, std::vector<log::Field> fields,
                      std::source_location where = std::source_location::current()) {
    if (log::enabled(level, target)) {
        log::emit(log::Event{level, target, where, std::move(message), std::move(fields)});
    }
}

}  // namespace pn::provision::detail

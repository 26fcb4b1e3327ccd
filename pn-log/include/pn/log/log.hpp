// The one logging facility every layer writes through.
//
// An event has a level, a target (the module path, e.g. "pn_dev_station::nfc_reader"), the
// source location where it was logged, its message and optional named fields. A filter of
// target directives decides what passes; what passes goes to standard error through spdlog and
// then to the capture hook (the window's log panel).
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pn::log {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_name(Level level);

struct Field {
    std::string name;
    std::string value;
};

struct Event {
    Level level;
    std::string_view target;
    std::source_location location;
    std::string message;
    std::vector<Field> fields;
};

// One directive: events of `target` (and of its sub-modules, "a::b" covers "a::b::c") at
// `level` or above pass. No target: the directive applies to every target. No level: off.
struct Directive {
    std::optional<std::string> target;
    std::optional<Level> level;
};

class Filter {
public:
    Filter() = default;  // no directives: nothing passes
    explicit Filter(std::vector<Directive> directives);

    // Comma-separated directives "target=level" or a bare "level" (trace, debug, info, warn,
    // error, off; any case). Returns nullopt when any part does not parse.
    static std::optional<Filter> parse(std::string_view text);

    // pn_dev_station=warn,pn_provision=warn
    static Filter defaults();

    // The filter for the value of the log variable: unset gives the defaults, empty gives no
    // directives, a value with a malformed directive gives the defaults.
    static Filter from_env_value(const char* value);

    // The most specific directive whose target covers `target` decides.
    bool enabled(Level level, std::string_view target) const;

    const std::vector<Directive>& directives() const { return directives_; }

private:
    std::vector<Directive> directives_;
};

// Name of the environment variable that holds the filter directives.
inline constexpr const char* kFilterVariable = "PN_LOG";

using CaptureHook = std::function<void(const Event&)>;

// Installs the process-wide stack: the filter from PN_LOG, spdlog on standard error (colours
// unless NO_COLOR is set and not empty), then the capture hook. A second call is ignored.
void install(CaptureHook capture = {});

// For tests and tools: replaces the filter / the capture hook of the installed stack.
void set_filter(Filter filter);
void set_capture(CaptureHook capture);

bool enabled(Level level, std::string_view target);
void emit(Event event);

}  // namespace pn::log

#define PN_LOG_AT(lvl, target, ...)                                                       \
    do {                                                                                  \
        if (::pn::log::enabled((lvl), (target))) {                                        \
            ::pn::log::emit(::pn::log::Event{(lvl), (target),                             \
                                             std::source_location::current(),             \
                                             ::fmt::format(__VA_ARGS__),                  \
                                             {}});                                        \
        }                                                                                 \
    } while (false)

#define PN_TRACE(target, ...) PN_LOG_AT(::pn::log::Level::Trace, target, __VA_ARGS__)
#define PN_DEBUG(target, ...) PN_LOG_AT(::pn::log::Level::Debug, target, __VA_ARGS__)
#define PN_INFO(target, ...) PN_LOG_AT(::pn::log::Level::Info, target, __VA_ARGS__)
#define PN_WARN(target, ...) PN_LOG_AT(::pn::log::Level::Warn, target, __VA_ARGS__)
#define PN_ERROR(target, ...) PN_LOG_AT(::pn::log::Level::Error, target, __VA_ARGS__)

/*
 * Filters, formats and sends out log events. A process-wide State holds the filter, an optional
 * capture hook and the standard-error logger. It is published through an atomic shared pointer:
 * enabled and emit read it without locking, while install, set_filter and set_capture replace it
 * whole under a mutex. The first read installs a state from the environment if nothing has. Spans
 * form a per-thread linked stack that emit walks, so each event gets its enclosing spans before it
 * is written as one standard-error line and handed to the capture hook.
 */
#include "pn/log/log.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <mutex>
#include <type_traits>

#include "pn/bytes/codec.hpp"
#include "stderr_platform.hpp"

namespace pn::log {
namespace {

// Indexed by the Level's underlying value, so the order must match the enum from Trace to Error;
// the static_assert below checks only the count.
constexpr std::array<std::string_view, 5> kLevelNames = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};
static_assert(kLevelNames.size() == static_cast<std::size_t>(Level::Error) + 1);

// A level word: kLevelOff for "off", kLevelBad when it is no level at all.
constexpr int kLevelOff = -1;
constexpr int kLevelBad = -2;
// Case-insensitive because it lowercases a copy, so "WARN" and "Warn" both return 3, the word's
// position in names, which as_level then casts straight to a Level. An empty word matches nothing
// and gives kLevelBad.
int parse_level(std::string_view text) {
    std::string lower(text);
    std::ranges::transform(lower, lower.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == "off") {
        return kLevelOff;
    }
    constexpr std::array<std::string_view, 5> names = {"trace", "debug", "info", "warn", "error"};
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (lower == names[i]) {
            return static_cast<int>(i);
        }
    }
    return kLevelBad;
}

// Both negative codes give no level. Filter::parse calls this only after ruling out kLevelBad, so
// nullopt here means "off".
std::optional<Level> as_level(int parsed) {
    if (parsed < 0) {
        return std::nullopt;
    }
    return static_cast<Level>(parsed);
}

// Any character outside letters, digits, '_', ':' and '-' makes Filter::parse reject the whole
// filter text.
bool valid_target(std::string_view target) {
    if (target.empty()) {
        return false;
    }
    return std::ranges::all_of(target, [](unsigned char c) {
        return std::isalnum(c) != 0 || c == '_' || c == ':' || c == '-';
    });
}

// "a::b" covers "a::b" and "a::b::c", not "a::bc".
bool covers(std::string_view directive, std::string_view target) {
    if (!target.starts_with(directive)) {
        return false;
    }
    // The remainder must be empty or begin with "::", so a shared spelling prefix alone never
    // counts as coverage.
    return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

spdlog::level::level_enum to_spdlog(Level level) {
    switch (level) {
        case Level::Trace:
            return spdlog::level::trace;
        case Level::Debug:
            return spdlog::level::debug;
        case Level::Info:
            return spdlog::level::info;
        case Level::Warn:
            return spdlog::level::warn;
        case Level::Error:
            return spdlog::level::err;
    }
    // Reached only for a value outside the enumerators, which is then logged as an error.
    return spdlog::level::err;
}

// One immutable snapshot of the configuration. Readers hold a shared_ptr to it, so an emit already
// under way keeps the logger and hook it loaded even if a replacement is published meanwhile.
struct State {
    Filter filter = Filter::defaults();
    CaptureHook capture;
    std::shared_ptr<spdlog::logger> stderr_logger;
};

// Serialises writers: update copies, changes and republishes under it, so two concurrent changes
// cannot both start from the same snapshot and lose one edit. Readers never take it.
std::mutex g_install_mutex;
// Empty until the first install or update; current() treats empty as not yet installed.
std::atomic<std::shared_ptr<const State>> g_state;

// The innermost span entered on this thread; each span links to the one it was entered in. A
// plain pointer: a thread-local with a destructor would run it, under MinGW's emulated TLS, after
// its storage was freed.
thread_local Span* t_innermost = nullptr;
static_assert(std::is_trivially_destructible_v<decltype(t_innermost)>);

// "outer{a=1}:inner: " for the standard-error line; empty outside any span.
std::string span_prefix(const std::vector<SpanRecord>& spans) {
    // Spans are joined by ':' and fields by spaces inside braces. For example, spans
    // outer{a=1,b=2} and inner with no fields give "outer{a=1 b=2}:inner: ".
    std::string out;
    for (const auto& span : spans) {
        if (!out.empty()) {
            out += ':';
        }
        out += span.name;
        if (!span.fields.empty()) {
            out += '{';
            for (std::size_t i = 0; i < span.fields.size(); ++i) {
                fmt::format_to(std::back_inserter(out), "{}{}={}", i == 0 ? "" : " ",
                               span.fields[i].name, span.fields[i].value);
            }
            out += '}';
        }
    }
    if (!out.empty()) {
        out += ": ";
    }
    return out;
}

// Logging before any explicit install installs the environment's filter with no capture hook; if
// another thread installed first, install returns early and the second load sees its state.
std::shared_ptr<const State> current() {
    auto state = g_state.load();
    if (!state) {
        install();
        state = g_state.load();
    }
    return state;
}

std::shared_ptr<spdlog::logger> make_stderr_logger() {
    // Colour needs both the NO_COLOR rule and a stream able to show it, decided once when the
    // first update builds the logger.
    const bool colour = colours_wanted(std::getenv("NO_COLOR")) && platform::stderr_takes_colour();
    auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(
        colour ? spdlog::color_mode::always : spdlog::color_mode::never);
    auto logger = std::make_shared<spdlog::logger>("pn", std::move(sink));
    // UTC timestamp, then the level name padded to at least five columns inside the colour range
    // marked by %^ and %$, then the message.
    logger->set_formatter(std::make_unique<spdlog::pattern_formatter>(
        "%Y-%m-%dT%H:%M:%S.%fZ %^%5l%$ %v", spdlog::pattern_time_type::utc));
    // The logger itself passes every level and flushes after each line; filtering is already done
    // by Filter, and no line waits in a buffer if the process exits.
    logger->set_level(spdlog::level::trace);
    logger->flush_on(spdlog::level::trace);
    return logger;
}

// Copy-on-write: copies the current snapshot or a default one, builds the logger only if none
// exists, applies the change and publishes the result. The logger is carried over, so later
// changes keep the same sink and colour choice.
void update(const std::function<void(State&)>& change) {
    const std::lock_guard lock(g_install_mutex);
    auto old = g_state.load();
    State next = old ? *old : State{};
    if (!next.stderr_logger) {
        next.stderr_logger = make_stderr_logger();
    }
    change(next);
    g_state.store(std::make_shared<const State>(std::move(next)));
}

}  // namespace

// .at throws std::out_of_range for a value outside Trace to Error.
std::string_view level_name(Level level) {
    return kLevelNames.at(static_cast<std::size_t>(level));
}

// Unset or empty keeps colour, and any non-empty value that bytes::is_valid_utf8 accepts turns it
// off. A value it rejects is ignored, so colour stays on.
bool colours_wanted(const char* no_color) {
    if (no_color == nullptr) {
        return true;
    }
    const std::string_view value(no_color);
    return value.empty() || !bytes::is_valid_utf8(bytes::bytes_of(value));
}

Filter::Filter(std::vector<Directive> directives) : directives_(std::move(directives)) {}

// Splits on commas and skips empty parts, so "info,,debug" and a trailing comma parse. Each part
// is a bare level for every target, a bare target (Trace), or target=level. One bad part rejects
// the whole text: "pn_provision=loud" makes parse_level return kLevelBad and the result is
// nullopt.
std::optional<Filter> Filter::parse(std::string_view text) {
    std::vector<Directive> directives;
    while (true) {
        const auto comma = text.find(',');
        const std::string_view part = text.substr(0, comma);
        if (!part.empty()) {
            const auto eq = part.find('=');
            if (eq == std::string_view::npos) {
                // Level words are tried first, so a bare part spelled like a level is a level,
                // never a target.
                if (const int level = parse_level(part); level != kLevelBad) {
                    directives.push_back({std::nullopt, as_level(level)});
                } else if (valid_target(part)) {
                    // A bare target turns everything on for it.
                    directives.push_back({std::string(part), Level::Trace});
                } else {
                    return std::nullopt;
                }
            } else {
                // Splits at the first '=' only: "a=b=c" yields the level word "b=c", which is
                // rejected, and "=" yields an empty target, which valid_target refuses.
                const auto target = part.substr(0, eq);
                const int level = parse_level(part.substr(eq + 1));
                if (level == kLevelBad || !valid_target(target)) {
                    return std::nullopt;
                }
                directives.push_back({std::string(target), as_level(level)});
            }
        }
        if (comma == std::string_view::npos) {
            break;
        }
        text.remove_prefix(comma + 1);
    }
    return Filter(std::move(directives));
}

// Warn and above for pn_dev_station, pn_provision and their sub-targets; any other target has no
// directive and nothing passes for it. The fixed text always parses, which is why the result is
// dereferenced unchecked.
Filter Filter::defaults() {
    const std::string_view level = "warn";
    return *parse(fmt::format("pn_dev_station={},pn_provision={}", level, level));
}

// Unset gives defaults, empty gives no directives so nothing passes, and unparsable text falls
// back to defaults rather than to nothing.
Filter Filter::from_env_value(const char* value) {
    if (value == nullptr) {
        return defaults();
    }
    if (*value == '\0') {
        return Filter{};
    }
    if (auto parsed = parse(value)) {
        return *std::move(parsed);
    }
    return defaults();
}

// The longest covering target wins, and because of >= a later directive with the same target beats
// an earlier one; the last bare level applies only when no target covers. For
// "pn_dev_station=error,pn_dev_station::worker=trace" and target "pn_dev_station::worker", both
// cover, but 22 characters beat 14, so Trace passes.
bool Filter::enabled(Level level, std::string_view target) const {
    const Directive* global = nullptr;
    const Directive* best = nullptr;
    for (const auto& d : directives_) {
        if (!d.target) {
            global = &d;
        } else if (covers(*d.target, target) &&
                   (best == nullptr || d.target->size() >= best->target->size())) {
            best = &d;
        }
    }
    const Directive* decides = best != nullptr ? best : global;
    // An "off" directive, or no deciding directive at all, blocks every level; otherwise Level
    // order decides, Trace lowest.
    return decides != nullptr && decides->level.has_value() && level >= *decides->level;
}

// Only the first install has effect; later calls, with their capture hook, are ignored, and
// set_capture replaces a hook afterwards.
void install(CaptureHook capture) {
    {
        const std::lock_guard lock(g_install_mutex);
        if (g_state.load()) {
            return;
        }
    }
    update([&](State& s) {
        s.filter = Filter::from_env_value(std::getenv(kFilterVariable));
        s.capture = std::move(capture);
    });
}

void set_filter(Filter filter) {
    update([&](State& s) { s.filter = std::move(filter); });
}

void set_capture(CaptureHook capture) {
    update([&](State& s) { s.capture = std::move(capture); });
}

// May install the environment's state as a side effect.
bool enabled(Level level, std::string_view target) {
    return current()->filter.enabled(level, target);
}

void emit(Event event) {
    const auto state = current();
    if (!state->filter.enabled(event.level, event.target)) {
        return;
    }
    // Walked innermost first, recorded outermost first.
    const auto first = static_cast<std::ptrdiff_t>(event.spans.size());
    // Only spans actually entered are on this thread's stack, so spans the filter blocked never
    // appear.
    for (const Span* span = t_innermost; span != nullptr; span = span->outer()) {
        SpanRecord record{std::string(span->name()), span->target(), {}};
        for (const auto& f : span->fields()) {
            // A declared field that was never recorded is left out, so the span shows without
            // braces until a value is set.
            if (f.value) {
                record.fields.push_back(Field{f.name, *f.value});
            }
        }
        event.spans.push_back(std::move(record));
    }
    // Spans the caller already put in the event stay in front; only the appended run from first is
    // reversed.
    std::reverse(event.spans.begin() + first, event.spans.end());
    // The standard-error text appends fields as " name=value" after the message, while the event
    // given to the hook keeps message and fields apart.
    std::string text = event.message;
    for (const auto& f : event.fields) {
        fmt::format_to(std::back_inserter(text), " {}={}", f.name, f.value);
    }
    const spdlog::source_loc loc{event.location.file_name(),
                                 static_cast<int>(event.location.line()),
                                 event.location.function_name()};
    // After timestamp and level the line holds span prefix, target, ": ", then message and fields,
    // e.g. "run_with_channel{transaction_id=vopa-7}:inner: pn_provision: provisioning input
    // fetched uid=04a1".
    state->stderr_logger->log(loc, to_spdlog(event.level), "{}{}: {}", span_prefix(event.spans),
                              event.target, text);
    // Called on the emitting thread after the line is written, using the snapshot loaded at the
    // start, so a hook cleared concurrently can still run once.
    if (state->capture) {
        state->capture(event);
    }
}

// The span enters this thread's stack only if its own level and target pass the filter at
// construction; otherwise its destructor does nothing. While entered, t_innermost or an inner span
// points at it, so it must not move.
Span::Span(Level level, std::string_view target, std::string_view name,
           std::initializer_list<SpanField> fields, std::source_location where)
    : level_(level), target_(target), name_(name), fields_(fields), location_(where) {
    if (enabled(level, target)) {
        outer_ = t_innermost;
        t_innermost = this;
        entered_ = true;
    }
}

Span::~Span() {
    if (!entered_) {
        return;
    }
    // Normally the innermost; searched so that an out-of-order end cannot leave a dangling link.
    for (Span** link = &t_innermost; *link != nullptr; link = &(*link)->outer_) {
        if (*link == this) {
            *link = outer_;
            return;
        }
    }
}

// Overwrites only a field declared at construction; an undeclared name is ignored and a later call
// replaces an earlier value. emit reads the values when it runs, so a value counts only for events
// emitted after it is set.
void Span::record_text(std::string_view name, std::string value) {
    for (auto& f : fields_) {
        if (f.name == name) {
            f.value = std::move(value);
            return;
        }
    }
}

}  // namespace pn::log

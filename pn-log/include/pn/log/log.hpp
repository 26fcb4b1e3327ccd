// The one logging facility every layer writes through.
//
// An event has a level, a target (the module path, e.g. "pn_dev_station::nfc_reader"), the
// source location where it was logged, its message, optional named fields and the spans the
// logging thread is inside. A filter of target directives decides what passes; what passes goes
// to standard error through spdlog and then to the capture hook (the window's log panel).
//
//   PN_INFO(kTarget, "blocks sent: {}", n, pn::log::field("uid", uid_hex));
//   const pn::log::Span span(pn::log::Level::Info, kTarget, "run", {pn::log::declare("id")});
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace pn::log {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_name(Level level);

// What a field's value was when it was logged: a string, or any other value (number, boolean,
// ...) kept in its display text. The log panel treats the two differently.
enum class FieldKind : std::uint8_t { Text, Other };

struct Field {
    std::string name;
    std::string value;
    FieldKind kind = FieldKind::Other;
};

// std::string, std::string_view, C strings and character arrays.
template <typename T>
inline constexpr bool kIsTextValue = std::is_convertible_v<const T&, std::string_view>;

// A named field, its value in its display text: `field("count", 3)`, `field("uid", uid_hex)`.
template <typename T>
Field field(std::string_view name, const T& value) {
    if constexpr (kIsTextValue<T>) {
        return Field{std::string(name), std::string(std::string_view(value)), FieldKind::Text};
    } else {
        return Field{std::string(name), fmt::format("{}", value), FieldKind::Other};
    }
}

// A span the event was logged in: its name and the fields that have a value.
struct SpanRecord {
    std::string name;
    std::string_view target;
    std::vector<Field> fields;
};

struct Event {
    Level level;
    std::string_view target;
    std::source_location location;
    std::string message;
    std::vector<Field> fields;
    // The enclosing spans of the logging thread, outermost first.
    std::vector<SpanRecord> spans = {};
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

// Whether standard-error lines are coloured, given the value of NO_COLOR (nullptr: unset): yes
// unless it is set to a non-empty value. A value that is not UTF-8 counts as unset.
bool colours_wanted(const char* no_color);

// Installs the process-wide stack: the filter from PN_LOG, spdlog on standard error (coloured as
// `colours_wanted` says; on Windows only when standard error is a console, a file or pipe gets
// the plain line), then the capture hook. A second call is ignored.
void install(CaptureHook capture = {});

// For tests and tools: replaces the filter / the capture hook of the installed stack.
void set_filter(Filter filter);
void set_capture(CaptureHook capture);

bool enabled(Level level, std::string_view target);

// Sends an event through the filter, fills in the spans of the calling thread, writes the line
// and hands the event to the capture hook.
void emit(Event event);

// A field a span declares; it stays empty (and is not shown) until recorded.
struct SpanField {
    std::string name;
    std::optional<std::string> value;
};

inline SpanField declare(std::string_view name) {
    return SpanField{std::string(name), std::nullopt};
}

template <typename T>
SpanField declare(std::string_view name, const T& value) {
    return SpanField{std::string(name), fmt::format("{}", value)};
}

// A named scope: while it lives, every event logged on this thread carries it (innermost last).
// A span the filter does not pass at its level and target is not entered. Bound to the thread
// that made it; neither copied nor moved.
class Span final {
  public:
    Span(Level level, std::string_view target, std::string_view name,
         std::initializer_list<SpanField> fields = {},
         std::source_location where = std::source_location::current());
    ~Span();
    Span(const Span&) = delete;
    Span& operator=(const Span&) = delete;
    Span(Span&&) = delete;
    Span& operator=(Span&&) = delete;

    // Gives a declared field its value; a name the span did not declare is ignored.
    template <typename T>
    void record(std::string_view name, const T& value) {
        if (entered_) {
            record_text(name, fmt::format("{}", value));
        }
    }

    bool entered() const { return entered_; }
    std::string_view name() const { return name_; }
    std::string_view target() const { return target_; }
    Level level() const { return level_; }
    const std::source_location& location() const { return location_; }
    const std::vector<SpanField>& fields() const { return fields_; }
    // The span this one was entered in on its thread; null for the outermost or one not entered.
    const Span* outer() const { return outer_; }

  private:
    void record_text(std::string_view name, std::string value);

    Span* outer_ = nullptr;  // the span this one was entered in, on the same thread
    Level level_;
    std::string_view target_;
    std::string name_;
    std::vector<SpanField> fields_;
    std::source_location location_;
    bool entered_ = false;
};

namespace detail {

template <typename T>
inline constexpr bool kIsField = std::is_same_v<std::remove_cvref_t<T>, Field>;

// How many arguments come before the first field.
template <typename... Args>
constexpr std::size_t leading_arguments() {
    constexpr bool is_field[] = {kIsField<Args>..., true};
    std::size_t n = 0;
    while (!is_field[n]) {
        ++n;
    }
    return n;
}

template <typename Tuple, typename Seq>
struct PrefixFormat;
template <typename Tuple, std::size_t... I>
struct PrefixFormat<Tuple, std::index_sequence<I...>> {
    using type = fmt::format_string<std::tuple_element_t<I, Tuple>...>;
};

// The format string of an event whose arguments end with named fields: checked at compile time
// against the arguments before the first field.
template <typename... Args>
struct FieldFormat {
    static constexpr std::size_t kArguments = leading_arguments<Args...>();
    using Checked =
        typename PrefixFormat<std::tuple<Args...>, std::make_index_sequence<kArguments>>::type;

    template <typename S>
        requires std::is_convertible_v<const S&, std::string_view>
    consteval FieldFormat(const S& text) : format(text) {
        constexpr bool is_field[] = {kIsField<Args>..., true};
        for (std::size_t i = kArguments; i < sizeof...(Args); ++i) {
            if (!is_field[i]) {
                throw "named fields must come after every format argument";
            }
        }
    }

    Checked format;
};

template <typename... Args>
void log_at(Level level, std::string_view target, std::source_location where,
            FieldFormat<std::type_identity_t<Args>...> format, Args&&... args) {
    constexpr std::size_t n = FieldFormat<Args...>::kArguments;
    auto refs = std::forward_as_tuple(std::forward<Args>(args)...);
    Event event{level, target, where, {}, {}};
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        event.message = fmt::vformat(fmt::string_view(format.format),
                                     fmt::make_format_args(std::get<I>(refs)...));
    }(std::make_index_sequence<n>{});
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        event.fields.reserve(sizeof...(I));
        (event.fields.push_back(std::get<n + I>(std::move(refs))), ...);
    }(std::make_index_sequence<sizeof...(Args) - n>{});
    emit(std::move(event));
}

}  // namespace detail

}  // namespace pn::log

// PN_INFO(target, format, format arguments..., named fields...): the format is checked at
// compile time; nothing is formatted when the filter does not pass the event.
#define PN_LOG_AT(lvl, target, ...)                                                     \
    do {                                                                                \
        if (::pn::log::enabled((lvl), (target))) {                                      \
            ::pn::log::detail::log_at((lvl), (target), std::source_location::current(), \
                                      __VA_ARGS__);                                     \
        }                                                                               \
    } while (false)

#define PN_TRACE(target, ...) PN_LOG_AT(::pn::log::Level::Trace, target, __VA_ARGS__)
#define PN_DEBUG(target, ...) PN_LOG_AT(::pn::log::Level::Debug, target, __VA_ARGS__)
#define PN_INFO(target, ...) PN_LOG_AT(::pn::log::Level::Info, target, __VA_ARGS__)
#define PN_WARN(target, ...) PN_LOG_AT(::pn::log::Level::Warn, target, __VA_ARGS__)
#define PN_ERROR(target, ...) PN_LOG_AT(::pn::log::Level::Error, target, __VA_ARGS__)

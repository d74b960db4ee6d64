// Logging facade: structured events with a level and a target naming the module
// (`simulator::simulator`, `tarvix_cache`, ...). Logging is off until `activate` installs
// the process-wide logger; until then every check is one relaxed atomic load.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace kelvara::log {

// From most to least verbose.
enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 5 };

std::string_view level_name(Level level);        // "trace", "debug", ... "off"
std::string_view level_label(Level level);       // "TRACE", "DEBUG", " INFO", " WARN", "ERROR"

// Environment filter: comma-separated directives, each a level ("info") or a target with a
// level ("kelvara=debug"). Directives that do not parse are ignored.
class Filter {
public:
    static Filter parse(std::string_view spec);
    // The single default directive that passes ERROR events of every target.
    static Filter errors_only();

    bool empty() const { return directives_.empty(); }
    // Whether an event of `level` from `target` passes: the directive with the longest target that
    // is `target` or a `::`-separated prefix of it decides; else the bare level directive; else none.
    bool allows(Level level, std::string_view target) const;
    // The most verbose level any directive lets through.
    Level max_level() const;

private:
    struct Directive {
        std::string target;  // empty: applies to every target
        Level level;
    };
    std::vector<Directive> directives_;
};

namespace detail {
extern std::atomic<std::uint8_t> g_max_level;  // Off until a logger is installed
bool enabled_slow(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view message);
}  // namespace detail

inline bool enabled(Level level, std::string_view target) {
    if (static_cast<std::uint8_t>(level) < detail::g_max_level.load(std::memory_order_relaxed)) return false;
    return detail::enabled_slow(level, target);
}

template <class... Args>
void event(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    if (enabled(level, target)) detail::emit(level, target, fmt::format(f, std::forward<Args>(args)...));
}

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    event(Level::Error, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    event(Level::Warn, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    event(Level::Info, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    event(Level::Debug, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    event(Level::Trace, target, f, std::forward<Args>(args)...);
}

// A span: while it lives, events on this thread are prefixed with its name.
// Entering costs nothing while the span's level is filtered out.
class Span {
public:
    Span(Level level, std::string_view target, std::string_view name);
    ~Span();
    Span(const Span&) = delete;
    Span& operator=(const Span&) = delete;

private:
    bool entered_ = false;
};

// The text of the refusal of a second process-wide logger.
inline constexpr std::string_view kAlreadySet = "a global default trace dispatcher has already been set";

// Installs the process-wide logger (formatted lines on standard output, coloured when `color`),
// filtered by `filter`. Exactly one call per process succeeds; later ones return kAlreadySet and
// leave the first logger in force. On success returns the filter's maximum level.
std::expected<Level, std::string> activate(Filter filter, bool color);

// Makes the console's lines safe across fork (once; later calls cost a check): a fork waits for the
// line being written, and the child finds the lines' lock free, whatever thread was logging. Fork
// handlers take their locks in the reverse order of their registration, and a line may be logged
// under a lock of ours that a fork takes (ForkLocked's, the runtime's pools'): each registers its
// handlers after calling this, so that a fork takes the lines' lock last, after every lock a
// logging thread may hold. `activate` calls it.
void lock_lines_at_fork();

// Test hook: installs a logger whose lines go to `sink` instead of standard output.
using LineSink = void (*)(std::string_view line);
std::expected<Level, std::string> activate_with_sink(Filter filter, LineSink sink);

}  // namespace kelvara::log

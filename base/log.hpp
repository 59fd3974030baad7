#pragma once
// Structured logging: one formatted line per event on standard output, with a level, a target
// (the emitting module's path, "qm_engine::threads") and named fields:
//
//   2026-12-14T13:46:37.120482Z  INFO qm_engine::threads: threads started cores=8 jobs=3
//
//   QM_INFO("qm_engine::threads", "threads started", {"cores", cores}, {"jobs", jobs});
//
// Field values are formatted only when the event passes the filter.

#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/std.h>

namespace qm::log {

// Ordered from most to least verbose.
enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

std::string_view level_name(Level level);  // "TRACE" ... "ERROR"

// The environment variable that holds the filter.
inline constexpr const char* kFilterVariable = "CINDRAL_LOG";

// Which events pass: a default level, and levels for targets and their sub-modules. Written
// as comma-separated directives, each `level` or `target=level`, where a level is one of off,
// error, warn, info, debug, trace (any case). The most specific matching target wins; a
// target matches itself and the modules below it ("qm_gpu" matches "qm_gpu::hal").
class Filter {
 public:
  // None when any directive does not parse.
  static std::optional<Filter> parse(std::string_view text);
  // info and above, except warn and above for the GPU layer's core and backend modules.
  static Filter default_filter();
  // The filter in `value` (the variable's content, null when unset), or the default when it
  // is unset or does not parse.
  static Filter from_variable(const char* value);

  bool enabled(Level level, std::string_view target) const;

 private:
  // The least severe level that passes; nullopt means off.
  using Threshold = std::optional<Level>;
  struct Directive {
    std::string target;
    Threshold threshold;
  };
  Threshold default_ = Level::Info;
  std::vector<Directive> directives_;  // most specific first
};

// One named value of an event.
struct Field {
  template <class T>
  Field(std::string_view name, const T& value) : name(name), value(fmt::format("{}", value)) {}

  std::string_view name;
  std::string value;
};

struct Options {
  Filter filter = Filter::default_filter();
  // Colour is wanted. Lines are coloured only where a person reads them: on standard output
  // while it is a terminal. A file or a pipe (a capture run's log, `| tail`, a test reading a
  // child's output) never gets escape codes, nor does a stream given in `out`.
  bool colour = true;
  // Where lines go; standard output when null. Must outlive the logger (tests).
  std::ostream* out = nullptr;
};

// Options as the process environment gives them: the filter from CINDRAL_LOG, no colour when
// NO_COLOR is set to a non-empty value.
Options options_from_environment();

// Whether lines written with `options` carry colour codes: colour is wanted, and the lines go
// to standard output, which is a terminal.
bool colours_lines(const Options& options);

// Replaces the process-wide logger. Until the first call, the logger is built from the
// environment on first use.
void install(const Options& options);

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields);

// The event's line without timestamp or line end (exposed for tests).
std::string format_event(Level level, std::string_view target, std::string_view message,
                         std::initializer_list<Field> fields, bool colour);

}  // namespace qm::log

#define QM_LOG(level, target, message, ...)                    \
  do {                                                         \
    if (::qm::log::enabled(level, target)) {                   \
      ::qm::log::write(level, target, message, {__VA_ARGS__}); \
    }                                                          \
  } while (0)

#define QM_TRACE(target, message, ...) \
  QM_LOG(::qm::log::Level::Trace, target, message __VA_OPT__(, ) __VA_ARGS__)
#define QM_DEBUG(target, message, ...) \
  QM_LOG(::qm::log::Level::Debug, target, message __VA_OPT__(, ) __VA_ARGS__)
#define QM_INFO(target, message, ...) \
  QM_LOG(::qm::log::Level::Info, target, message __VA_OPT__(, ) __VA_ARGS__)
#define QM_WARN(target, message, ...) \
  QM_LOG(::qm::log::Level::Warn, target, message __VA_OPT__(, ) __VA_ARGS__)
#define QM_ERROR(target, message, ...) \
  QM_LOG(::qm::log::Level::Error, target, message __VA_OPT__(, ) __VA_ARGS__)

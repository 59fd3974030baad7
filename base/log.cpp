/*
 * Implements the process-wide logger: the QM_ macros call enabled(), which asks the current Filter
 * whether a level and target pass, and only then call write(), which builds the line with
 * format_event and hands it to spdlog to prefix a UTC timestamp. Filter::parse turns
 * comma-separated directives into a default threshold plus target thresholds sorted longest first.
 * The current Logger sits behind an atomic pointer, built from the environment on first use under
 * a mutex or replaced by install.
 */
#include "base/log.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <spdlog/details/os.h>
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "base/utf8.hpp"

namespace qm::log {

namespace {

// Returns none for an unknown word, an engaged optional holding none for "off", and a level
// otherwise, so callers can tell "off" from a parse failure; case is ignored, so "WARN" gives
// Level::Warn.
std::optional<std::optional<Level>> parse_threshold(std::string_view text) {
  std::string lower(text);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "off") return std::optional<std::optional<Level>>(std::in_place);  // no level
  if (lower == "error") return std::optional<Level>{Level::Error};
  if (lower == "warn") return std::optional<Level>{Level::Warn};
  if (lower == "info") return std::optional<Level>{Level::Info};
  if (lower == "debug") return std::optional<Level>{Level::Debug};
  if (lower == "trace") return std::optional<Level>{Level::Trace};
  return std::nullopt;
}

// Only these four characters are stripped, so " qm_gpu = warn " yields "qm_gpu" and "warn".
std::string_view trim(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// An empty target or any other character, as in "a b=info", fails the whole filter.
bool valid_target(std::string_view target) {
  return !target.empty() && std::ranges::all_of(target, [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == ':' || c == '-' || c == '.';
  });
}

// A target matches itself and the modules below it, never a sibling that merely shares a
// prefix ("qm_gpu" must not match "qm_gpux").
bool target_matches(std::string_view prefix, std::string_view target) {
  return target.starts_with(prefix) &&
         (target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::"));
}

// Field values are written as logfmt writes them: bare when they hold no space, quotation mark,
// equals sign, backslash or control character, otherwise in quotation marks with `"` and `\`
// escaped, \n \r \t, and every other control byte as \xNN, so a log reader splits a line into
// its fields without ambiguity.
bool needs_quotes(std::string_view value) {
  // An empty value is quoted so it prints as "" and stays visible; bytes from 0x80 up pass bare,
  // leaving UTF-8 text readable.
  return value.empty() || std::ranges::any_of(value, [](unsigned char c) {
           return c <= ' ' || c == '"' || c == '=' || c == '\\' || c == 0x7f;
         });
}

void append_value(std::string& out, std::string_view value) {
  if (!needs_quotes(value)) {
    out += value;
    return;
  }
  // Example: the value say "hi" becomes "say \"hi\"", and byte 0x01 becomes \x01.
  out += '"';
  for (unsigned char c : value) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Trace: return "\x1b[35m";
    case Level::Debug: return "\x1b[34m";
    case Level::Info: return "\x1b[32m";
    case Level::Warn: return "\x1b[33m";
    case Level::Error: return "\x1b[31m";
  }
  return "";
}

class Logger {
 public:
  explicit Logger(const Options& options)
      : filter_(options.filter), colour_(colours_lines(options)) {
    spdlog::sink_ptr sink;
    if (options.out != nullptr) {
      sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(*options.out, true);
    } else {
      sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    }
    // The pattern adds only the timestamp; level, target and fields are already in the message.
    sink->set_formatter(std::make_unique<spdlog::pattern_formatter>(
        "%Y-%m-%dT%H:%M:%S.%fZ %v", spdlog::pattern_time_type::utc));
    sink_ = std::make_unique<spdlog::logger>("qm", std::move(sink));
    sink_->set_level(spdlog::level::trace);  // filtering is ours
    sink_->flush_on(spdlog::level::trace);   // a line is visible as soon as it is written
  }

  bool enabled(Level level, std::string_view target) const {
    return filter_.enabled(level, target);
  }

  // Does not consult the filter; the macros check enabled first, so a direct call always writes.
  void write(Level level, std::string_view target, std::string_view message,
             std::initializer_list<Field> fields) {
    const std::string line = format_event(level, target, message, fields, colour_);
    // The spdlog level is fixed because the real level is already in the line and filtering
    // happened before this call.
    sink_->log(spdlog::level::info, spdlog::string_view_t(line.data(), line.size()));
  }

 private:
  Filter filter_;
  bool colour_;
  std::unique_ptr<spdlog::logger> sink_;
};

// Read without the mutex on every event; the release store paired with acquire loads means a
// thread seeing the pointer also sees a fully built Logger.
std::atomic<Logger*> g_logger{nullptr};
std::mutex g_install_mutex;

// Replaced loggers are kept rather than freed: another thread may still be writing through a
// pointer it loaded a moment ago. Only tests install more than once.
std::vector<std::unique_ptr<Logger>>& all_loggers() {
  static std::vector<std::unique_ptr<Logger>> loggers;
  return loggers;
}

// The fast path is one acquire load; on first use the mutex lets only one thread build the logger,
// and the second load picks up one stored while this thread waited.
Logger& logger() {
  Logger* current = g_logger.load(std::memory_order_acquire);
  if (current != nullptr) {
    return *current;
  }
  std::lock_guard lock(g_install_mutex);
  current = g_logger.load(std::memory_order_acquire);
  if (current == nullptr) {
    current =
        all_loggers().emplace_back(std::make_unique<Logger>(options_from_environment())).get();
    g_logger.store(current, std::memory_order_release);
  }
  return *current;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "?";
}

// Empty pieces are skipped, but text with no directive at all, such as "" or " , ", is rejected,
// as is any bad level or target. A repeated target keeps only its last setting.
std::optional<Filter> Filter::parse(std::string_view text) {
  Filter filter;
  filter.default_ = Level::Error;  // a filter naming only targets lets other errors through
  bool saw_default = false;
  std::string_view rest = text;
  while (true) {
    const std::size_t comma = rest.find(',');
    const std::string_view directive = trim(rest.substr(0, comma));
    if (!directive.empty()) {
      const std::size_t eq = directive.find('=');
      if (eq == std::string_view::npos) {
        auto threshold = parse_threshold(directive);
        if (!threshold) return std::nullopt;
        filter.default_ = *threshold;
        saw_default = true;
      } else {
        const std::string_view target = trim(directive.substr(0, eq));
        auto threshold = parse_threshold(trim(directive.substr(eq + 1)));
        if (!threshold || !valid_target(target)) return std::nullopt;
        std::erase_if(filter.directives_, [&](const Directive& d) { return d.target == target; });
        filter.directives_.push_back({std::string(target), *threshold});
      }
    } else if (comma == std::string_view::npos && !saw_default && filter.directives_.empty()) {
      return std::nullopt;  // nothing at all
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // A sub-module's target is longer than its parent's, so the first match in enabled is the most
  // specific; two distinct targets of equal length never both match one target.
  std::ranges::stable_sort(filter.directives_, [](const Directive& a, const Directive& b) {
    return a.target.size() > b.target.size();
  });
  return filter;
}

Filter Filter::default_filter() { return *parse("info,qm_gpu::core=warn,qm_gpu::hal=warn"); }

Filter Filter::from_variable(const char* value) {
  if (value == nullptr) return default_filter();
  if (auto parsed = parse(value)) return *std::move(parsed);
  return default_filter();
}

// Example with "warn,qm_gpu=debug,qm_gpu::hal=off": Debug on "qm_gpu::hal::vk" hits off and fails,
// Debug on "qm_gpu::core" passes, Info on "qm_net" falls to warn and fails.
bool Filter::enabled(Level level, std::string_view target) const {
  Threshold threshold = default_;
  for (const Directive& d : directives_) {
    if (target_matches(d.target, target)) {
      threshold = d.threshold;
      break;
    }
  }
  return threshold.has_value() && level >= *threshold;
}

Options options_from_environment() {
  // NO_COLOR set to an empty string leaves colour on.
  const char* no_color = std::getenv("NO_COLOR");
  return Options{
      .filter = Filter::from_variable(std::getenv(kFilterVariable)),
      .colour = no_color == nullptr || *no_color == '\0',
  };
}

bool colours_lines(const Options& options) {
  return options.colour && options.out == nullptr && spdlog::details::os::in_terminal(stdout);
}

// Shares the mutex with logger()'s first-use path; the replaced logger stays in all_loggers for
// threads still writing through it.
void install(const Options& options) {
  std::lock_guard lock(g_install_mutex);
  Logger* fresh = all_loggers().emplace_back(std::make_unique<Logger>(options)).get();
  g_logger.store(fresh, std::memory_order_release);
}

bool enabled(Level level, std::string_view target) { return logger().enabled(level, target); }

void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
  logger().write(level, target, message, fields);
}

// Example without colour: Info, "qm_engine::threads", "threads started", cores=8 gives " INFO
// qm_engine::threads: threads started cores=8". With colour, the level, target and field names are
// each wrapped in escape codes and reset.
std::string format_event(Level level, std::string_view target, std::string_view message,
                         std::initializer_list<Field> fields, bool colour) {
  std::string line;
  line.reserve(64 + message.size());
  if (colour) line += level_colour(level);
  // Width 5 gives "INFO" and "WARN" a leading space so targets line up after five-letter names.
  line += fmt::format("{:>5}", level_name(level));
  if (colour) line += "\x1b[0m";
  line += ' ';
  if (colour) line += "\x1b[2m";
  line += target;
  line += ':';
  if (colour) line += "\x1b[0m";
  line += ' ';
  // Messages quote outside text (paths, server replies): its control characters are shown,
  // never acted on by the terminal, and the event stays one line.
  utf8::append_escaped(line, message);
  for (const Field& f : fields) {
    line += ' ';
    if (colour) line += "\x1b[3m";
    line += f.name;
    if (colour) line += "\x1b[0m";
    line += '=';
    append_value(line, f.value);
  }
  return line;
}

}  // namespace qm::log

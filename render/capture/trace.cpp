/*
 * Gathers per-frame capture statistics, joins them with the engine's frame times into a Trace with
 * one column per metric, and writes that trace as JSON text. During a run, FrameStatsTable::store
 * files each frame's stats by frame number. Trace::build then walks the engine's frame records,
 * looks each one up in the table and uses an all-zero record when none is found, so every column
 * ends up with one value per frame. TraceWriter emits the members in a fixed order through any
 * sink with a put method; to_json uses it to fill a string, and write uses it for a file that only
 * appears under its final name once fully written. Durations become milliseconds rounded to whole
 * microseconds by trace_ms.
 */
#include "render/capture/trace.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "platform/os/replace.hpp"
#include "render/capture/frame_csv.hpp"

namespace qm_render::capture {

// ---- CaptureFrameStats and its table ----

void CaptureFrameStats::set_pass_gpu(const PassGpuTimes& times) {
  // Passes without a time store 0 and leave their mask bit clear, so pass_gpu_times can tell a
  // missing time from a zero one.
  has_pass_gpu = true;
  pass_gpu_mask = 0;
  for (std::size_t i = 0; i < kPassCount; ++i) {
    pass_gpu[i] = times[i].value_or(Duration{0});
    if (times[i]) pass_gpu_mask |= 1U << i;
  }
}

std::optional<PassGpuTimes> CaptureFrameStats::pass_gpu_times() const {
  // Returns none when set_pass_gpu was never called on these stats.
  if (!has_pass_gpu) return std::nullopt;
  PassGpuTimes times{};
  for (std::size_t i = 0; i < kPassCount; ++i) {
    if ((pass_gpu_mask >> i) & 1U) times[i] = pass_gpu[i];
  }
  return times;
}

// Dense storage: slot k holds frame first_ + k, and present_ marks which slots were stored.
// stored_ counts distinct frames, so storing a frame again overwrites it without counting it
// twice.
void FrameStatsTable::store(std::uint64_t frame, const CaptureFrameStats& stats) {
  if (records_.empty()) {
    first_ = frame;
  } else if (frame < first_) {
    // Frames come in increasing order; an earlier one still finds its place.
    const auto gap = static_cast<std::size_t>(first_ - frame);
    records_.insert(records_.begin(), gap, CaptureFrameStats{});
    present_.insert(present_.begin(), gap, false);
    first_ = frame;
  }
  const auto at = static_cast<std::size_t>(frame - first_);
  if (at >= records_.size()) {
    // Frames skipped between stores leave empty slots, which find reports as absent.
    records_.resize(at + 1);
    present_.resize(at + 1, false);
  }
  records_[at] = stats;
  if (!present_[at]) {
    present_[at] = true;
    ++stored_;
  }
}

CaptureFrameStats* FrameStatsTable::find(std::uint64_t frame) {
  // The first test runs first so that the unsigned subtraction can't wrap.
  if (frame < first_ || frame - first_ >= records_.size()) return nullptr;
  const auto at = static_cast<std::size_t>(frame - first_);
  return present_[at] ? &records_[at] : nullptr;
}

const CaptureFrameStats* FrameStatsTable::find(std::uint64_t frame) const {
  return const_cast<FrameStatsTable*>(this)->find(frame);
}

// ---- Building ----

double trace_ms(Duration d) {
  // Whole microseconds with halves rounded up, in integers: the double formula misrounds
  // exact halves (124,500 ns would give 124.49999999999999 µs).
  const auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(d.count(), 0));
  // Negative durations clamp to 0. Example: 124,500 ns gives 124 + 1 = 125 µs, or 0.125 ms;
  // 124,499 ns gives 0.124 ms.
  const std::uint64_t us = ns / 1000 + (ns % 1000 >= 500 ? 1 : 0);
  return static_cast<double>(us) / 1000.0;
}

std::string TraceError::to_string() const { return source.message(); }

Trace Trace::build(const TraceRig& rig, const CaptureSettings& settings,
                   std::span<const qm_engine::FrameTimes> frames, const FrameStatsTable& stats,
                   std::span<const TraceMarker> markers) {
  const Script& script = settings.script;
  Trace t;
  t.script = settings.name;
  t.commit = settings.commit;
  t.overlay = script.overlay;
  t.timestep_hz = script.timestep_hz;
  // steps comes from the script's run length and timestep rate through step_of; the trace is
  // complete once at least that many frame records arrived.
  t.steps = step_of(Script::run_seconds(script), script.timestep_hz);
  t.complete = frames.size() >= t.steps;
  t.rig = rig;
  t.scene = trace_scene(script.scene);
  t.shots.reserve(script.shots.size());
  for (const Shot& shot : script.shots) t.shots.push_back(shot.name);
  t.markers.assign(markers.begin(), markers.end());

  TraceFrames& f = t.frames;
  const std::size_t n = frames.size();
  // Reserves n entries in every listed column with a fold over the parameter pack.
  auto reserve = [n](auto&... columns) { (columns.reserve(n), ...); };
  reserve(f.frame, f.cpu_ms, f.wait_ms, f.present_interval_ms, f.gpu_ms, f.draws, f.prepass_draws,
          f.shadow_cascades, f.list_rebuilt, f.characters_rebuilt, f.origin_moved, f.streamed_bytes,
          f.stream_cpu_ms, f.submit_cpu_ms, f.animate_cpu_ms, f.animate_busy_ms, f.merges_landed,
          f.characters_swapped, f.characters_skinned, f.skinned_vertices, f.point_lights,
          f.shadowed_lights, f.froxel_lights_mean, f.froxel_lights_lit_mean, f.froxel_lights_max,
          f.shot);
  for (std::size_t p = 0; p < kPassCount; ++p) reserve(f.pass_gpu_ms[p], f.pass_cpu_ms[p]);

  auto optional_ms = [](const std::optional<Duration>& d) -> std::optional<double> {
    if (!d) return std::nullopt;
    return trace_ms(*d);
  };
  // Used for frames with no stored stats, so their columns get zeros instead of being skipped and
  // every column keeps one value per frame.
  static const CaptureFrameStats kZero{};
  for (const qm_engine::FrameTimes& record : frames) {
    f.frame.push_back(record.frame);
    f.cpu_ms.push_back(trace_ms(record.cpu));
    f.wait_ms.push_back(trace_ms(record.wait));
    f.present_interval_ms.push_back(optional_ms(record.present_interval));
    f.gpu_ms.push_back(optional_ms(record.gpu));
    f.draws.push_back(record.draws);
    f.prepass_draws.push_back(record.prepass_draws);

    const CaptureFrameStats* found = stats.find(record.frame);
    const CaptureFrameStats& s = found != nullptr ? *found : kZero;
    for (std::size_t p = 0; p < kPassCount; ++p) {
      f.pass_cpu_ms[p].push_back(trace_ms(s.pass_cpu[p]));
      std::optional<double> gpu;
      // A pass value is null only when the frame had no pass GPU times at all; in a frame that had
      // them, a pass without a time is written as 0.
      if (s.has_pass_gpu) {
        gpu = ((s.pass_gpu_mask >> p) & 1U) != 0 ? trace_ms(s.pass_gpu[p]) : 0.0;
      }
      f.pass_gpu_ms[p].push_back(gpu);
    }
    f.shadow_cascades.push_back(s.shadow_cascades);
    f.list_rebuilt.push_back(s.list_rebuilt);
    f.characters_rebuilt.push_back(s.characters_rebuilt);
    f.origin_moved.push_back(s.origin_moved);
    f.streamed_bytes.push_back(s.streamed_bytes);
    f.stream_cpu_ms.push_back(trace_ms(s.stream_cpu));
    f.submit_cpu_ms.push_back(trace_ms(s.submit_cpu));
    f.animate_cpu_ms.push_back(trace_ms(s.animate_cpu));
    f.animate_busy_ms.push_back(trace_ms(s.animate_busy));
    f.merges_landed.push_back(s.merges_landed);
    f.characters_swapped.push_back(s.characters_swapped);
    f.characters_skinned.push_back(s.characters_skinned);
    f.skinned_vertices.push_back(s.skinned_vertices);
    f.point_lights.push_back(s.point_lights);
    f.shadowed_lights.push_back(s.shadowed_lights);
    f.froxel_lights_mean.push_back(s.froxel_lights_mean);
    f.froxel_lights_lit_mean.push_back(s.froxel_lights_lit_mean);
    f.froxel_lights_max.push_back(s.froxel_lights_max);
    f.shot.push_back(s.shot);
  }
  return t;
}

// ---- JSON text ----

namespace json_out {
namespace {

// Digits of a shortest form need a point or an exponent to read back as a number with a
// fraction; "1000" would read as an integer.
void append_shortest(std::string& out, std::string_view digits) {
  // Example: "1000" becomes "1000.0", while text that already has a point or an exponent stays as
  // it is.
  out += digits;
  if (digits.find_first_of(".e") == std::string_view::npos) out += ".0";
}

}  // namespace

void append_number(std::string& out, double v) {
  // JSON has no NaN or infinity, so those values become null.
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // Most values are whole microseconds in milliseconds: print them from the integer. Below
  // 10^12 the spacing of doubles is under 0.0005, so the three-decimal text is the only
  // short one that reads back as `v`, which is what the general formatter would find.
  if (v >= 0.0 && v < 1e12 && !std::signbit(v)) {
    const auto us = static_cast<std::uint64_t>(std::llround(v * 1000.0));
    // Only values that are exactly a whole number of thousandths as doubles take this path; others
    // go to the general formatter.
    if (static_cast<double>(us) / 1000.0 == v) {
      const fmt::format_int whole(us / 1000);
      out.append(whole.data(), whole.size());
      out += '.';
      // Prints up to three fraction digits with trailing zeros trimmed, or a lone 0 for whole
      // values: 0.125 prints "0.125", 2.5 gives frac 500 and prints "2.5", and 3.0 prints "3.0".
      std::uint64_t frac = us % 1000;
      if (frac == 0) {
        out += '0';
        return;
      }
      char digits[3] = {static_cast<char>('0' + frac / 100),
                        static_cast<char>('0' + frac / 10 % 10),
                        static_cast<char>('0' + frac % 10)};
      std::size_t len = 3;
      while (digits[len - 1] == '0') --len;
      out.append(digits, len);
      return;
    }
  }
  // fmt's "{}" gives the shortest text that reads back as v.
  fmt::memory_buffer text;
  fmt::format_to(std::back_inserter(text), "{}", v);
  append_shortest(out, std::string_view(text.data(), text.size()));
}

// Floats always take the general formatter, so a float prints as the shortest text for the float
// itself, not for its double value.
void append_number(std::string& out, float v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  fmt::memory_buffer text;
  fmt::format_to(std::back_inserter(text), "{}", v);
  append_shortest(out, std::string_view(text.data(), text.size()));
}

namespace {

// The length of the well-formed UTF-8 sequence at the start of `s`, or the length of its
// maximal ill-formed prefix as a negative number (at least 1 byte), the unit one U+FFFD
// replaces (the Unicode standard's recommended practice).
int utf8_sequence(std::string_view s) {
  // s must be non-empty. Each lead byte range sets how many continuation bytes follow and narrows
  // the allowed range (lo, hi) for the first of them; later continuation bytes use 0x80 to 0xBF.
  // Lead bytes outside every range, lone continuation bytes among them, return -1.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(0);
  int need = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 == 0xE0) {
    need = 2, lo = 0xA0;
  } else if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) {
    need = 2;
  } else if (b0 == 0xED) {
    need = 2, hi = 0x9F;  // no surrogates
  } else if (b0 == 0xF0) {
    need = 3, lo = 0x90;
  } else if (b0 >= 0xF1 && b0 <= 0xF3) {
    need = 3;
  } else if (b0 == 0xF4) {
    need = 3, hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return -1;
  }
  // Returning -k covers the lead byte and the k - 1 continuation bytes that were valid. For E2 82
  // followed by 'A', the check fails at k = 2, the two bytes become one U+FFFD, and 'A' is copied
  // next. A sequence cut off by the end of s fails the same way.
  for (int k = 1; k <= need; ++k) {
    if (static_cast<std::size_t>(k) >= s.size()) return -k;
    const unsigned char b = byte(static_cast<std::size_t>(k));
    if (b < lo || b > hi) return -k;
    lo = 0x80;
    hi = 0xBF;
  }
  return need + 1;
}

}  // namespace

// Writes text as a quoted JSON string. Plain ASCII is copied in runs; quote, backslash and
// controls below 0x20 are escaped; well-formed UTF-8 is copied; and each ill-formed unit becomes
// one U+FFFD.
void append_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    // A run of bytes that need nothing.
    std::size_t run = i;
    while (run < text.size()) {
      const auto c = static_cast<unsigned char>(text[run]);
      if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
      ++run;
    }
    out.append(text.data() + i, run - i);
    i = run;
    if (i == text.size()) break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
      }
      ++i;
      continue;
    }
    const int len = utf8_sequence(text.substr(i));
    if (len < 0) {
      // The UTF-8 bytes of U+FFFD.
      out += "\xEF\xBF\xBD";
      i += static_cast<std::size_t>(-len);
      continue;
    }
    const std::string_view sequence = text.substr(i, static_cast<std::size_t>(len));
    // U+2028 and U+2029 are valid JSON but end lines in JavaScript source.
    if (sequence == "\xE2\x80\xA8") {
      out += "\\u2028";
    } else if (sequence == "\xE2\x80\xA9") {
      out += "\\u2029";
    } else {
      out += sequence;
    }
    i += static_cast<std::size_t>(len);
  }
  out += '"';
}

}  // namespace json_out

// ---- Writing ----

namespace {

// The pass ids in ascending byte order of their trace keys, the order of the pass objects.
const std::array<std::size_t, kPassCount>& passes_by_key() {
  // Built once, on the first call; the object keys then come out sorted however the pass enum is
  // ordered.
  static const std::array<std::size_t, kPassCount> order = [] {
    std::array<std::size_t, kPassCount> ids{};
    for (std::size_t i = 0; i < kPassCount; ++i) ids[i] = i;
    std::sort(ids.begin(), ids.end(), [](std::size_t a, std::size_t b) {
      return pass_trace_key(static_cast<Pass>(a)) < pass_trace_key(static_cast<Pass>(b));
    });
    return ids;
  }();
  return order;
}

// Emits a Trace into any Sink that has put(string_view). Each object's first member is written
// together with its opening brace, and each later member goes through key, which supplies the
// leading comma. scratch_ is reused to build keys, strings and numbers before each put.
template <class Sink>
class TraceWriter {
 public:
  explicit TraceWriter(Sink& sink) : out_(sink) {}

  void write(const Trace& t) {
    put("{\"version\":");
    number(t.version);
    key("script");
    string(t.script);
    key("commit");
    string(t.commit);
    key("overlay");
    boolean(t.overlay);
    key("timestep_hz");
    number(t.timestep_hz);
    key("steps");
    number(t.steps);
    key("complete");
    boolean(t.complete);
    key("rig");
    rig(t.rig);
    key("scene");
    put("{\"name\":");
    string(t.scene.name);
    key("draws");
    number(t.scene.draws);
    key("triangles");
    number(t.scene.triangles);
    put('}');
    key("shots");
    list(t.shots, [this](const std::string& s) { string(s); });
    key("markers");
    list(t.markers, [this](const TraceMarker& m) {
      put("{\"name\":");
      string(m.name);
      key("frame");
      number(m.frame);
      key("step");
      number(m.step);
      key("shot");
      number(m.shot);
      put('}');
    });
    key("frames");
    frames(t.frames);
    put('}');
  }

 private:
  void put(std::string_view s) { out_.put(s); }
  void put(char c) { out_.put(std::string_view(&c, 1)); }
  // A key after an earlier member.
  void key(std::string_view name) {
    scratch_.clear();
    scratch_ += ",\"";
    scratch_ += name;
    scratch_ += "\":";
    put(scratch_);
  }
  void string(std::string_view s) {
    scratch_.clear();
    json_out::append_string(scratch_, s);
    put(scratch_);
  }
  void boolean(bool b) { put(b ? "true" : "false"); }
  void null() { put("null"); }
  template <std::integral T>
  void number(T v) {
    const fmt::format_int text(v);
    put(std::string_view(text.data(), text.size()));
  }
  void number(double v) {
    scratch_.clear();
    json_out::append_number(scratch_, v);
    put(scratch_);
  }
  void number(float v) {
    scratch_.clear();
    json_out::append_number(scratch_, v);
    put(scratch_);
  }
  // An empty optional prints null; a present one prints as its value type does.
  template <class T>
  void value(const std::optional<T>& v) {
    if (v) {
      value(*v);
    } else {
      null();
    }
  }
  void value(bool b) { boolean(b); }
  // Other arithmetic types print as numbers, while bool goes to value(bool) and prints true or
  // false.
  template <class T>
  requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) void value(T v) { number(v); }

  template <class Range, class Each>
  void list(const Range& items, Each each) {
    put('[');
    bool first = true;
    for (const auto& item : items) {
      if (!first) put(',');
      first = false;
      each(item);
    }
    put(']');
  }
  template <class Range>
  void column(std::string_view name, const Range& items) {
    key(name);
    list(items, [this](const auto& v) { this->value(v); });
  }
  template <class Columns>
  void pass_object(std::string_view name, const Columns& columns) {
    key(name);
    put('{');
    bool first = true;
    for (const std::size_t id : passes_by_key()) {
      if (!first) put(',');
      first = false;
      string(pass_trace_key(static_cast<Pass>(id)));
      put(':');
      list(columns[id], [this](const auto& v) { this->value(v); });
    }
    put('}');
  }

  void rig(const TraceRig& r) {
    put("{\"gpu\":");
    string(r.gpu);
    key("driver");
    string(r.driver);
    key("backend");
    string(r.backend);
    key("present_mode");
    string(r.present_mode);
    key("core_cap");
    value(r.core_cap);
    key("display_name");
    // Written out by hand because value() takes only numbers, booleans and optionals of them, not
    // strings.
    if (r.display_name) {
      string(*r.display_name);
    } else {
      null();
    }
    key("refresh_hz");
    value(r.refresh_hz);
    key("resolution");
    put('[');
    number(r.resolution[0]);
    put(',');
    number(r.resolution[1]);
    put(']');
    key("gpu_timestamps");
    boolean(r.gpu_timestamps);
    put('}');
  }

  void frames(const TraceFrames& f) {
    put("{\"frame\":");
    // The frame column opens the object without a leading comma; every later column goes through
    // column, whose key supplies the comma.
    list(f.frame, [this](std::uint64_t v) { number(v); });
    column("cpu_ms", f.cpu_ms);
    column("wait_ms", f.wait_ms);
    column("present_interval_ms", f.present_interval_ms);
    column("gpu_ms", f.gpu_ms);
    column("draws", f.draws);
    column("prepass_draws", f.prepass_draws);
    pass_object("pass_gpu_ms", f.pass_gpu_ms);
    pass_object("pass_cpu_ms", f.pass_cpu_ms);
    column("shadow_cascades", f.shadow_cascades);
    column("list_rebuilt", f.list_rebuilt);
    column("characters_rebuilt", f.characters_rebuilt);
    column("origin_moved", f.origin_moved);
    column("streamed_bytes", f.streamed_bytes);
    column("stream_cpu_ms", f.stream_cpu_ms);
    column("submit_cpu_ms", f.submit_cpu_ms);
    column("animate_cpu_ms", f.animate_cpu_ms);
    column("animate_busy_ms", f.animate_busy_ms);
    column("merges_landed", f.merges_landed);
    column("characters_swapped", f.characters_swapped);
    column("characters_skinned", f.characters_skinned);
    column("skinned_vertices", f.skinned_vertices);
    column("point_lights", f.point_lights);
    column("shadowed_lights", f.shadowed_lights);
    column("froxel_lights_mean", f.froxel_lights_mean);
    column("froxel_lights_lit_mean", f.froxel_lights_lit_mean);
    column("froxel_lights_max", f.froxel_lights_max);
    column("shot", f.shot);
    put('}');
  }

  Sink& out_;
  std::string scratch_;
};

struct StringSink {
  std::string& text;
  void put(std::string_view s) { text += s; }
};

struct FileSink {
  BufferedFile& file;
  std::error_code error{};
  // The first write error is kept and later writes are skipped, so write reports the earliest
  // failure.
  void put(std::string_view s) {
    if (!error) error = file.write(s);
  }
};

}  // namespace

std::string Trace::to_json() const {
  std::string text;
  StringSink sink{text};
  TraceWriter(sink).write(*this);
  return text;
}

// Creates missing parent folders, writes the JSON to a partial file, closes it and renames it over
// the target; on failure, returns the first error with the path it concerns.
std::expected<void, TraceError> Trace::write(const std::filesystem::path& path) const {
  const std::filesystem::path folder = path.parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return std::unexpected(TraceError{.path = folder, .source = ec});
  }
  // Hidden and beside the target, so that the rename stays on one file system and a reader
  // never sees a partial trace.
  std::string name = ".";
  name += path.filename().string();
  name += ".partial";
  const std::filesystem::path temp = folder / name;
  auto file = BufferedFile::create(temp);
  if (!file) return std::unexpected(TraceError{.path = temp, .source = file.error()});
  FileSink sink{*file};
  TraceWriter(sink).write(*this);
  // A write error takes precedence over a close error, and the file is closed either way.
  std::error_code ec = sink.error;
  const std::error_code closed = file->close();
  if (!ec) ec = closed;
  // Write and close failures name the partial file; a rename failure, set below, names the target.
  TraceError failure{.path = temp, .source = ec};
  if (!ec) {
    ec = qm_os::rename_replacing(temp, path);
    failure = {.path = path, .source = ec};
  }
  if (ec) {
    std::error_code ignored;
    // A failure to remove the partial file is ignored, so the original error is the one returned.
    std::filesystem::remove(temp, ignored);
    return std::unexpected(failure);
  }
  return {};
}

}  // namespace qm_render::capture

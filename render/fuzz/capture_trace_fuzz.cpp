// The trace carries texts from scripts and drivers and numbers from timers: whatever they are,
// the written trace must be JSON the project's reader accepts, every frame column must have
// one entry per frame, and texts must come back as written, with each ill-formed UTF-8
// sequence as U+FFFD (checked against ICU's own conversion), numbers as written or null.
//
// The trace is read back with the project's scanning reader, which checks the whole text as
// strictly as its tree reader does without building a tree: reading the text back is most of
// an input's work, and the tree (a value per number) was not what this target tests.
#include <fuzzer/FuzzedDataProvider.h>
#include <unicode/ustring.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/json/json.hpp"
#include "base/json/scan.hpp"
#include "render/capture/trace.hpp"

namespace {

using namespace qm_render;
using namespace qm_render::capture;
using qm::json::Kind;

void check(bool ok) {
  if (!ok) std::abort();
}

// What a JSON reader should get back for `text`: ICU's UTF-8 to UTF-16 conversion with U+FFFD
// for ill-formed sequences, converted back.
std::string expected_text(const std::string& text) {
  std::vector<UChar> utf16(text.size() + 1);
  std::int32_t length = 0;
  std::int32_t substitutions = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(utf16.data(), static_cast<std::int32_t>(utf16.size()), &length, text.data(),
                       static_cast<std::int32_t>(text.size()), 0xFFFD, &substitutions, &status);
  check(U_SUCCESS(status));
  std::string out(static_cast<std::size_t>(length) * 3 + 1, '\0');
  std::int32_t out_length = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<std::int32_t>(out.size()), &out_length, utf16.data(), length,
              &status);
  check(U_SUCCESS(status));
  out.resize(static_cast<std::size_t>(out_length));
  return out;
}

// A value of the trace's text, valid while the text lives.
using Scanned = qm::json::Scanned;

// The members of the object that `text` is, which must be valid JSON.
std::vector<std::pair<std::string, Scanned>> members(std::string_view text) {
  std::vector<std::pair<std::string, Scanned>> out;
  check(qm::json::scan_object(text, [&](std::string_view key, const Scanned& value) {
    out.emplace_back(std::string(key), value);
    return true;
  }));
  return out;
}

// The elements of the array that `text` is, which must be valid JSON.
std::vector<Scanned> elements(std::string_view text) {
  std::vector<Scanned> out;
  check(qm::json::scan_array(text, [&](std::size_t, const Scanned& value) {
    out.push_back(value);
    return true;
  }));
  return out;
}

Scanned member(const std::vector<std::pair<std::string, Scanned>>& object, std::string_view key) {
  for (const auto& [name, value] : object) {
    if (name == key) return value;
  }
  std::abort();
}

double number_of(const Scanned& value) {
  check(value.kind() == Kind::Integer || value.kind() == Kind::Float);
  return std::strtod(std::string(value.raw()).c_str(), nullptr);
}

std::uint64_t magnitude(const Scanned& value) {
  check(value.kind() == Kind::Integer);
  std::uint64_t out = 0;
  const auto raw = value.raw();
  check(std::from_chars(raw.data(), raw.data() + raw.size(), out).ec == std::errc());
  return out;
}

void check_text(const Scanned& value, const std::string& written) {
  std::string text;
  check(value.decode(text) && text == expected_text(written));
}

// A double from raw bits: every value, NaN and the infinities included.
double any_double(FuzzedDataProvider& in) {
  return std::bit_cast<double>(in.ConsumeIntegral<std::uint64_t>());
}
float any_float(FuzzedDataProvider& in) {
  return std::bit_cast<float>(in.ConsumeIntegral<std::uint32_t>());
}
Duration any_duration(FuzzedDataProvider& in) {
  return Duration(in.ConsumeIntegral<std::int64_t>());
}
std::string any_text(FuzzedDataProvider& in) { return in.ConsumeRandomLengthString(40); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);

  CaptureSettings settings;
  settings.name = any_text(in);
  settings.commit = any_text(in);
  settings.script.timestep_hz = in.ConsumeIntegralInRange<std::uint32_t>(1, 1000);
  settings.script.duration_seconds = any_float(in);
  settings.script.overlay = in.ConsumeBool();
  const std::size_t shots = in.ConsumeIntegralInRange<std::size_t>(0, 3);
  for (std::size_t i = 0; i < shots; ++i) {
    settings.script.shots.push_back(Shot{.name = any_text(in), .duration_seconds = any_float(in)});
  }

  TraceRig rig{.gpu = any_text(in),
               .driver = any_text(in),
               .backend = any_text(in),
               .present_mode = any_text(in)};
  if (in.ConsumeBool()) rig.core_cap = in.ConsumeIntegral<std::uint64_t>();
  if (in.ConsumeBool()) rig.display_name = any_text(in);
  if (in.ConsumeBool()) rig.refresh_hz = any_double(in);

  std::vector<TraceMarker> markers(in.ConsumeIntegralInRange<std::size_t>(0, 3));
  for (TraceMarker& m : markers) {
    m = {.name = any_text(in),
         .frame = in.ConsumeIntegral<std::uint64_t>(),
         .step = in.ConsumeIntegral<std::uint32_t>(),
         .shot = in.ConsumeIntegral<std::uint64_t>()};
  }

  std::vector<qm_engine::FrameTimes> frames(in.ConsumeIntegralInRange<std::size_t>(0, 12));
  FrameStatsTable stats;
  std::uint64_t number = in.ConsumeIntegral<std::uint32_t>();
  for (qm_engine::FrameTimes& f : frames) {
    number += in.ConsumeIntegralInRange<std::uint64_t>(1, 3);
    f.frame = number;
    f.cpu = any_duration(in);
    f.wait = any_duration(in);
    if (in.ConsumeBool()) f.present_interval = any_duration(in);
    if (in.ConsumeBool()) f.gpu = any_duration(in);
    f.draws = in.ConsumeIntegral<std::uint32_t>();
    if (!in.ConsumeBool()) continue;
    CaptureFrameStats s;
    for (Duration& d : s.pass_cpu) d = any_duration(in);
    if (in.ConsumeBool()) {
      PassGpuTimes gpu{};
      for (auto& d : gpu) {
        if (in.ConsumeBool()) d = any_duration(in);
      }
      s.set_pass_gpu(gpu);
    }
    s.stream_cpu = any_duration(in);
    s.froxel_lights_mean = any_float(in);
    s.froxel_lights_lit_mean = any_float(in);
    if (in.ConsumeBool()) s.shot = in.ConsumeIntegral<std::uint16_t>();
    stats.store(f.frame, s);
  }

  const Trace trace = Trace::build(rig, settings, frames, stats, markers);
  const std::string json = trace.to_json();
  const auto root = members(json);

  check_text(member(root, "script"), settings.name);
  check_text(member(root, "commit"), settings.commit);
  const auto r = members(member(root, "rig").raw());
  check_text(member(r, "gpu"), rig.gpu);
  check_text(member(r, "driver"), rig.driver);
  check_text(member(r, "backend"), rig.backend);
  check_text(member(r, "present_mode"), rig.present_mode);
  if (rig.display_name) {
    check_text(member(r, "display_name"), *rig.display_name);
  } else {
    check(member(r, "display_name").kind() == Kind::Null);
  }
  const Scanned refresh = member(r, "refresh_hz");
  if (rig.refresh_hz && std::isfinite(*rig.refresh_hz)) {
    check(refresh.kind() != Kind::Null && number_of(refresh) == *rig.refresh_hz);
  } else {
    check(refresh.kind() == Kind::Null);
  }
  const auto shot_names = elements(member(root, "shots").raw());
  check(shot_names.size() == shots);
  for (std::size_t i = 0; i < shots; ++i) check_text(shot_names[i], settings.script.shots[i].name);
  const auto marker_list = elements(member(root, "markers").raw());
  check(marker_list.size() == markers.size());
  for (std::size_t i = 0; i < markers.size(); ++i) {
    const auto marker = members(marker_list[i].raw());
    check_text(member(marker, "name"), markers[i].name);
    check(magnitude(member(marker, "frame")) == markers[i].frame);
  }

  // Every column, pass lists included, has one entry per frame; numbers read back as built.
  const auto columns = members(member(root, "frames").raw());
  check(columns.size() == 28);
  for (const auto& [name, column] : columns) {
    if (column.kind() == Kind::Object) {
      const auto passes = members(column.raw());
      check(passes.size() == kPassCount);
      for (const auto& [pass, list] : passes) check(elements(list.raw()).size() == frames.size());
    } else {
      check(column.kind() == Kind::Array);
      check(elements(column.raw()).size() == frames.size());
    }
  }
  const auto cpu = elements(member(columns, "cpu_ms").raw());
  const auto mean = elements(member(columns, "froxel_lights_mean").raw());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    check(number_of(cpu[i]) == trace.frames.cpu_ms[i]);
    const float m = trace.frames.froxel_lights_mean[i];
    if (std::isfinite(m)) {
      // Decimal straight to float: through a double could round twice.
      check(mean[i].kind() == Kind::Float &&
            std::strtof(std::string(mean[i].raw()).c_str(), nullptr) == m);
    } else {
      check(mean[i].kind() == Kind::Null);
    }
  }
  return 0;
}

// The trace carries texts from scripts and drivers and numbers from timers: whatever they are,
// the written trace must be JSON the project's reader accepts, every frame column must have
// one entry per frame, and texts must come back as written, with each ill-formed UTF-8
// sequence as U+FFFD (checked against ICU's own conversion), numbers as written or null.
#include <fuzzer/FuzzedDataProvider.h>
#include <unicode/ustring.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/json/json.hpp"
#include "render/capture/trace.hpp"

namespace {

using namespace qm_render;
using namespace qm_render::capture;
using qm::json::Kind;
using qm::json::Value;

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

const Value* member(const Value& object, std::string_view key) {
  check(object.kind() == Kind::Object);
  for (const auto& m : object.members()) {
    if (m.key == key) return &m.value;
  }
  std::abort();
}

void check_text(const Value& value, const std::string& written) {
  check(value.kind() == Kind::String && value.text() == expected_text(written));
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
  const auto parsed = qm::json::parse(json);
  check(parsed.has_value());
  const Value& root = *parsed;

  check_text(*member(root, "script"), settings.name);
  check_text(*member(root, "commit"), settings.commit);
  const Value& r = *member(root, "rig");
  check_text(*member(r, "gpu"), rig.gpu);
  check_text(*member(r, "driver"), rig.driver);
  check_text(*member(r, "backend"), rig.backend);
  check_text(*member(r, "present_mode"), rig.present_mode);
  if (rig.display_name) {
    check_text(*member(r, "display_name"), *rig.display_name);
  } else {
    check(member(r, "display_name")->kind() == Kind::Null);
  }
  const Value& refresh = *member(r, "refresh_hz");
  if (rig.refresh_hz && std::isfinite(*rig.refresh_hz)) {
    check(refresh.kind() != Kind::Null && refresh.number() == *rig.refresh_hz);
  } else {
    check(refresh.kind() == Kind::Null);
  }
  const auto& shot_names = member(root, "shots")->elements();
  check(shot_names.size() == shots);
  for (std::size_t i = 0; i < shots; ++i) check_text(shot_names[i], settings.script.shots[i].name);
  const auto& marker_list = member(root, "markers")->elements();
  check(marker_list.size() == markers.size());
  for (std::size_t i = 0; i < markers.size(); ++i) {
    check_text(*member(marker_list[i], "name"), markers[i].name);
    check(member(marker_list[i], "frame")->magnitude() == markers[i].frame);
  }

  // Every column, pass lists included, has one entry per frame; numbers read back as built.
  const Value& columns = *member(root, "frames");
  check(columns.members().size() == 28);
  for (const auto& column : columns.members()) {
    if (column.value.kind() == Kind::Object) {
      check(column.value.members().size() == kPassCount);
      for (const auto& pass : column.value.members()) {
        check(pass.value.elements().size() == frames.size());
      }
    } else {
      check(column.value.kind() == Kind::Array);
      check(column.value.elements().size() == frames.size());
    }
  }
  const auto& cpu = member(columns, "cpu_ms")->elements();
  const auto& mean = member(columns, "froxel_lights_mean")->elements();
  for (std::size_t i = 0; i < frames.size(); ++i) {
    check(cpu[i].number() == trace.frames.cpu_ms[i]);
    const float m = trace.frames.froxel_lights_mean[i];
    if (std::isfinite(m)) {
      // Decimal straight to float: through a double could round twice.
      check(mean[i].kind() == Kind::Float && std::strtof(mean[i].text().c_str(), nullptr) == m);
    } else {
      check(mean[i].kind() == Kind::Null);
    }
  }
  return 0;
}

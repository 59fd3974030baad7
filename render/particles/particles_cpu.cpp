/*
 * Builds the CPU side of the particle pass: the seeded instance records made once, the day's
 * schedule weights, night factor and key light, the world's sources put in identity order, the
 * ambient simulation's input, and the packed uniform. The uniform is packed in three parts (view
 * terms, frame head, slot rows) so prepare can repack only what moved. changed_rows then finds the
 * single span of 16-byte rows that differs from the uniform written last, which is all that goes
 * to the queue.
 */
#include "render/particles/particles_cpu.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>

#include "render/frame_math.hpp"
#include "render/lights/mulberry32.hpp"
#include "render/lights/night_lights_cpu.hpp"

namespace qm_render::particles {

// ---- Instances ----

std::vector<ParticleInstance> instances() {
  std::vector<ParticleInstance> out;
  out.reserve(kInstanceCount);
  for (const ParticleKind& kind : kKinds) {
    // Each kind restarts from its own seed, so a kind's records do not depend on the kinds listed
    // before it.
    std::uint32_t state = kind.seed;
    const auto draw = [&state] { return static_cast<float>(lights::mulberry32(state)); };
    for (std::uint32_t i = 0; i < kind.count; ++i) {
      ParticleInstance p;
      for (float& v : p.offset) v = draw();
      p.index = static_cast<float>(i);
      for (float& v : p.look) v = draw();
      out.push_back(p);
    }
  }
  return out;
}

// ---- The day ----

float schedule_weight(double hour, double daylight, double width, std::uint32_t mask) {
  return static_cast<float>(lights::mask_weight(hour, daylight, width / 2.0, mask));
}

std::array<float, 16> schedule(double hour, double daylight, double day_minutes) {
  // Five real minutes of ramp, however long the day; a day under a minute counts as one.
  const double width = 5.0 / std::max(day_minutes, 1.0);
  std::array<float, 16> out{};
  for (std::uint32_t m = 0; m < 16; ++m) out[m] = schedule_weight(hour, daylight, width, m);
  return out;
}

float night_factor(const lighting::LightingInput& lighting, double hour, double daylight) {
  // Under the fixed palette the night factor is 0 whatever the hour.
  if (lighting.fixed_palette) return 0.0F;
  return static_cast<float>(frame::night_weight(hour, daylight));
}

DayTerms day_terms(const lighting::LightingInput& lighting, double hour, double daylight) {
  return {.schedule = schedule(hour, daylight, lighting.day_length),
          .night = night_factor(lighting, hour, daylight),
          .key_light = lighting::key_light_colour(lighting, hour, daylight)};
}

// ---- The simulation's input ----

void sort_sources(std::vector<AmbientSource>& sources) {
  std::ranges::stable_sort(sources, {}, &AmbientSource::identity);
}

void SourceOrder::sort(std::span<const AmbientSource> handed, std::vector<AmbientSource>& sorted) {
  const std::size_t n = handed.size();
  const auto key_of = [&handed](std::size_t i) {
    const AmbientSource& s = handed[i];
    // The first word orders by region x then region y, and the second by index then handed
    // position. Comparing keys therefore compares the identity triple first, and duplicates fall
    // back to the order they were handed in, as the stable sort does.
    return Key{(std::uint64_t{s.region_x} << 32U) | s.region_y,
               (std::uint64_t{s.index} << 32U) | static_cast<std::uint32_t>(i)};
  };
  // With the same count, the keys are rebuilt in last call's sorted order, so a list handed in the
  // same order is already sorted and the insertion pass below shifts nothing.
  if (keys_.size() == n) {
    // Last call's order, this call's keys.
    for (Key& k : keys_) k = key_of(k.from());
  } else {
    keys_.resize(n);
    for (std::size_t i = 0; i < n; ++i) keys_[i] = key_of(i);
  }
  // Insertion from the kept order: a pass when it still holds. A list far from it (a world
  // that reordered its sources) is sorted whole once the shifts pass a few per key.
  std::size_t shifts = 0;
  // For example, 100 sources allow 416 shifts before giving up on insertion.
  const std::size_t budget = 4 * n + 16;
  // Once the budget is passed, the loop stops, leaving keys_ partly ordered for the full sort
  // below.
  for (std::size_t i = 1; i < n && shifts <= budget; ++i) {
    if (!(keys_[i] < keys_[i - 1])) continue;
    const Key key = keys_[i];
    std::size_t j = i;
    for (; j > 0 && key < keys_[j - 1]; --j) keys_[j] = keys_[j - 1];
    keys_[j] = key;
    shifts += i - j;
  }
  // The handed position completes the key, so every sort gives the one order.
  if (shifts > budget) std::sort(keys_.begin(), keys_.end());
  sorted.resize(n);
  for (std::size_t i = 0; i < n; ++i) sorted[i] = handed[keys_[i].from()];
}

std::array<std::uint8_t, 4> tint_bytes(std::uint32_t word) {
  // The lowest byte comes first: the word 0x11223344 gives {0x44, 0x33, 0x22, 0x11}, read as r, g,
  // b and alpha.
  return {static_cast<std::uint8_t>(word & 0xFFU), static_cast<std::uint8_t>((word >> 8U) & 0xFFU),
          static_cast<std::uint8_t>((word >> 16U) & 0xFFU),
          static_cast<std::uint8_t>((word >> 24U) & 0xFFU)};
}

AmbientInput ambient_input(const AmbientContext& c, std::span<const AmbientSource> sorted) {
  AmbientInput in;
  in.viewer_world = c.viewer_world;
  in.sources = sorted;
  in.phase_weights = c.day.schedule;
  in.clock = static_cast<float>(c.clock);
  in.viewer = c.viewer;
  in.night = c.day.night;
  in.level = c.level;
  // Without a unit word, dust_tint stays empty.
  if (c.unit_word) in.dust_tint = tint_bytes(*c.unit_word);
  // Any roof byte other than 255 counts as roofed, and so does the fixed palette.
  in.roofed = c.roof_byte != 255 || c.lighting.fixed_palette;
  in.airless = c.lighting.sky == lighting::SkyKind::Airless;
  return in;
}

// ---- The uniform ----

math::Mat4 jittered_view_projection(const CameraView& view, std::uint32_t width,
                                    std::uint32_t height, std::array<float, 2> jitter) {
  const std::uint32_t w = std::max<std::uint32_t>(width, 1);
  const std::uint32_t h = std::max<std::uint32_t>(height, 1);
  math::Mat4 m = frame::view_projection(view, w, h);
  // Jitter is in render pixels; one pixel is 2 / w in normalised device units. The y term is
  // negated because pixel rows run down. For example, w = 1920 and a jitter of 0.5 give dx ≈
  // 0.00052.
  const float dx = 2.0F * jitter[0] / static_cast<float>(w);
  const float dy = -2.0F * jitter[1] / static_cast<float>(h);
  for (std::size_t c = 0; c < 4; ++c) {
    // Adding dx times the clip w term to the x term shifts x by dx after the perspective divide,
    // at any depth.
    m[4 * c + 0] += dx * m[4 * c + 3];
    m[4 * c + 1] += dy * m[4 * c + 3];
  }
  return m;
}

double wrap(double v, double span) {
  if (!std::isfinite(v)) return 0.0;
  const double r = std::fmod(v, span);
  // For example, v = −1 with a span of 10 gives an fmod result of −1, moved up to 9.
  const double up = r < 0.0 ? r + span : r;
  // A tiny negative remainder moved up by the span rounds to the span itself; + 0.0 turns a
  // remainder of −0 into 0.
  return up >= span ? 0.0 : up + 0.0;
}

ParticleUniform pack_uniform(const UniformInput& in) {
  ParticleUniform u;
  pack_view_terms(in, u);
  pack_frame_terms(in, u);
  return u;
}

void pack_view_terms(const UniformInput& in, ParticleUniform& u) {
  const std::uint32_t w = std::max<std::uint32_t>(in.width, 1);
  const std::uint32_t h = std::max<std::uint32_t>(in.height, 1);
  u.view_proj = jittered_view_projection(in.view, w, h, in.jitter);
  u.camera[0] = 2.0F / static_cast<float>(w);
  u.camera[1] = 2.0F / static_cast<float>(h);
  u.camera[2] = 0.5F * static_cast<float>(h) * frame::kFocal;
  u.depth = {frame::kNear, frame::usable_far(in.view.far), kSoftEdge, 0.0F};
  u.centre = {in.view.target[0], in.view.target[1], in.view.target[2], kDriftOpacity};
  // The position is wrapped in double before it is narrowed, so the float stays within one span
  // however far the viewer is from the origin.
  u.wrapped = {static_cast<float>(wrap(in.viewer_world[0], kDriftSpan[0])),
               static_cast<float>(wrap(in.viewer_world[1], kDriftSpan[1])),
               static_cast<float>(wrap(in.viewer_world[2], kDriftSpan[2])), 0.0F};
  u.light = {in.key_light[0], in.key_light[1], in.key_light[2], 0.0F};
}

void pack_frame_terms(const UniformInput& in, ParticleUniform& u) {
  pack_frame_head(in, u);
  const AmbientFrame& f = in.frame;
  u.plume = f.plume;
  u.sparks = f.sparks;
  // Only each moth slot's a row is packed; the moth rows carry no b terms.
  for (std::size_t i = 0; i < kMothSlots; ++i) u.moths[i] = f.moths[i].a;
}

void pack_frame_head(const UniformInput& in, ParticleUniform& u) {
  const AmbientFrame& f = in.frame;
  // The clock lives in the head, not the view terms, because it changes every frame; the head is
  // what prepare repacks when the picks stand.
  u.camera[3] = static_cast<float>(in.clock);
  u.wind = {f.displacement[0], f.displacement[1], f.bend[0], f.bend[1]};
  u.drift_tint = {f.dust_tint[0], f.dust_tint[1], f.dust_tint[2], 0.0F};
  for (std::size_t i = 0; i < 4; ++i) u.drawn[i] = static_cast<float>(f.drawn[i]);
  u.opacity = {kDriftOpacity, 1.0F, 1.0F, f.moth_opacity};
}

ViewTermsKey view_terms_key(const UniformInput& in) {
  return {.eye = in.view.eye,
          .target = in.view.target,
          .far = in.view.far,
          .width = in.width,
          .height = in.height,
          .jitter = in.jitter,
          .viewer_world = in.viewer_world,
          .key_light = in.key_light};
}

std::pair<std::size_t, std::size_t> changed_rows(const ParticleUniform& a, const ParticleUniform& b,
                                                 std::size_t bytes) {
  constexpr std::size_t kRow = 16;
  static_assert(sizeof(ParticleUniform) % kRow == 0);
  // The byte count is rounded down to whole rows, so a partial last row is never compared.
  const std::size_t rows = std::min(bytes, sizeof(ParticleUniform)) / kRow;
  const auto same = [&](std::size_t row) { return !row_differs(a, b, row * kRow); };
  const auto* x = reinterpret_cast<const std::byte*>(&a);
  const auto* y = reinterpret_cast<const std::byte*>(&b);
  std::size_t first = 0;
  while (first < rows && same(first)) ++first;
  // With every row equal, the empty span makes write_span write nothing.
  if (first == rows) return {0, 0};
  // The slots at the end change only when the sources are picked again: passed over eight
  // rows at a time.
  constexpr std::size_t kBlock = 8;
  std::size_t end = rows;
  // The block skip stops while more than eight rows lie above first, so the row-by-row scan below
  // always stays above first.
  while (end - first > kBlock &&
         std::memcmp(x + (end - kBlock) * kRow, y + (end - kBlock) * kRow, kBlock * kRow) == 0) {
    end -= kBlock;
  }
  std::size_t last = end - 1;
  while (same(last)) --last;
  // For example, first = 2 and last = 5 give offset 32 and size 64: rows 2 to 5, including any
  // equal rows between them.
  return {first * kRow, (last + 1 - first) * kRow};
}

}  // namespace qm_render::particles

#include "render/characters/palette.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <utility>

#include "base/assert.hpp"
#include "base/numeric.hpp"

namespace qm_render::characters {

Palette::Palette(std::uint32_t rows_per_slot) : stride(rows_per_slot) {
  QM_ASSERT(stride > 0, "a palette of empty slots");
  // The allocator starts empty; taking and giving back the first slots leaves one free run.
  const auto first = slots.allocate(kFirstSlots);
  QM_ASSERT(first.has_value(), "the first palette slots");
  slots.free(*first);
}

namespace {

// The first slot from `from` on that is (`carried`) or is not (!`carried`) live and unwritten,
// or the slot count. The flags are 0 or 1, so eight slots are tested at once.
std::size_t next_slot(const Palette& palette, std::size_t from, bool carried) {
  const std::size_t slots = palette.live.size();
  const std::uint8_t* live = palette.live.data();
  const std::uint8_t* written = palette.written.data();
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  std::size_t i = from;
  for (; i + 8 <= slots; i += 8) {
    std::uint64_t l = 0, w = 0;
    std::memcpy(&l, live + i, 8);
    std::memcpy(&w, written + i, 8);
    std::uint64_t hits = l & ~w & kOnes;
    if (!carried) hits ^= kOnes;
    if (hits != 0) return i + static_cast<std::size_t>(std::countr_zero(hits)) / 8;
  }
  for (; i < slots; ++i) {
    if ((live[i] != 0 && written[i] == 0) == carried) return i;
  }
  return slots;
}

}  // namespace

namespace palette {

scene::Allocation bind_poses(Palette& palette, std::span<const PaletteRow> bind) {
  const auto slot = palette.slots.allocate(1);
  QM_ASSERT(slot.has_value(), "a palette slot: {}", slot ? "" : slot.error().to_string());
  const std::size_t capacity = palette.capacity();
  if (capacity != palette.live.size()) {
    for (auto& buffer : palette.ring) buffer.resize(capacity * palette.stride, kIdentityRow);
    palette.live.resize(capacity, 0);
    palette.written.resize(capacity, 0);
    palette.posed.resize(capacity, 0);
  }
  palette.live[slot->first] = 1;
  set_bind_pose(palette, slot->first, bind);
  return *slot;
}

void set_bind_pose(Palette& palette, std::uint32_t slot, std::span<const PaletteRow> bind) {
  QM_ASSERT(bind.size() <= palette.stride, "a bind pose longer than the stride ({} > {})",
            bind.size(), palette.stride);
  QM_ASSERT(slot < palette.live.size(), "palette slot {} is past the {} slots", slot,
            palette.live.size());
  for (auto& buffer : palette.ring) {
    const auto first = buffer.begin() + std::ptrdiff_t{slot} * palette.stride;
    std::copy(bind.begin(), bind.end(), first);
    std::fill(first + static_cast<std::ptrdiff_t>(bind.size()), first + palette.stride,
              kIdentityRow);
  }
}

std::span<PaletteRow> slot_rows(Palette& palette, std::uint32_t slot) {
  QM_ASSERT(slot < palette.live.size(), "palette slot {} is past the {} slots", slot,
            palette.live.size());
  return std::span(palette.ring[palette.ring_index])
      .subspan(std::size_t{slot} * palette.stride, palette.stride);
}

void advance(Palette& palette) {
  palette.ring_index = (palette.ring_index + 1) % kRingLength;
  std::ranges::fill(palette.written, 0);
  palette.built = false;
}

std::span<const PaletteRow> build(Palette& palette) {
  if (!palette.built) {
    palette.posed = palette.written;
    palette.built = true;
  }
  const auto& previous = palette.ring[palette.previous_index()];
  auto& current = palette.ring[palette.ring_index];
  // Carried slots come in runs between the sampled ones: one copy per run.
  const std::size_t slots = palette.live.size();
  std::uint8_t* written = palette.written.data();
  const std::size_t row_bytes = std::size_t{palette.stride} * sizeof(PaletteRow);
  for (std::size_t first = next_slot(palette, 0, true); first < slots;) {
    const std::size_t end = next_slot(palette, first, false);
    std::memset(written + first, 1, end - first);
    std::memcpy(current.data() + first * palette.stride, previous.data() + first * palette.stride,
                (end - first) * row_bytes);
    first = next_slot(palette, end, true);
  }
  return current;
}

}  // namespace palette

std::vector<GpuPalette> palette_records(std::span<const std::uint32_t> colour_table) {
  constexpr std::size_t kTints = std::tuple_size_v<decltype(GpuPalette::tints)>;
  std::vector<GpuPalette> records(
      std::max<std::size_t>(1, (colour_table.size() + kTints - 1) / kTints));
  for (std::size_t i = 0; i < colour_table.size(); ++i) {
    records[i / kTints].tints[i % kTints] = colour_table[i];
  }
  return records;
}

std::uint8_t fade_byte(float opacity) {
  // std::clamp passes a NaN through, and converting a NaN to an integer is undefined: the
  // saturating conversion makes it 0, fully shown.
  return qm::saturate_cast<std::uint8_t>(
      std::round((1.0f - std::clamp(opacity, 0.0f, 1.0f)) * 255.0f));
}

std::array<float, 3> transform_point(const Transform& t, const std::array<float, 3>& p) {
  std::array<float, 3> out{};
  for (std::size_t r = 0; r < 3; ++r) {
    out[r] = t[r][0] * p[0] + t[r][1] * p[1] + t[r][2] * p[2] + t[r][3];
  }
  return out;
}

Planes planes_from_bytes(std::span<const std::byte, 96> bytes) {
  Planes planes{};
  static_assert(sizeof(planes) == 96);
  std::memcpy(planes.data(), bytes.data(), sizeof(planes));
  return planes;
}

bool outside(const Transform& transform, const std::array<float, 4>& sphere, const Planes& planes) {
  const auto centre = transform_point(transform, {sphere[0], sphere[1], sphere[2]});
  float scale = 0;
  for (std::size_t c = 0; c < 3; ++c) {
    const float x = transform[0][c], y = transform[1][c], z = transform[2][c];
    scale = std::max(scale, std::sqrt(x * x + y * y + z * z));
  }
  // A NaN radius gives 0: the sphere is then tested as its centre.
  const float radius = std::max(0.0f, sphere[3] * scale);
  for (const auto& plane : planes) {
    const float d = plane[0] * centre[0] + plane[1] * centre[1] + plane[2] * centre[2] + plane[3];
    if (d < -radius || std::isnan(d)) return true;
  }
  return false;
}

SkinStep skin_step(const SkinFrame& frame, const SkinSubject& subject, bool posed,
                   SkinFlags& flags) {
  SkinStep step;
  const bool second_half_before = flags.second_half;
  const bool still_before = flags.still;
  if (posed) flags.pose_current = false;
  const bool posed_before = std::exchange(flags.posed_before, false);

  auto palette_base = [&](std::uint32_t ring) {
    const std::uint64_t row =
        (std::uint64_t{ring} * frame.capacity + subject.slot) * std::uint64_t{frame.stride};
    QM_ASSERT(row <= UINT32_MAX, "palette row {} is past the u32 range", row);
    return static_cast<std::uint32_t>(row);
  };
  const std::uint32_t second_half_base = subject.target_base + subject.vertices;

  const bool skip = flags.hidden_applied || flags.pose_current ||
                    (flags.skinned_once && frame.planes &&
                     outside(subject.transform, subject.sphere, *frame.planes));
  if (skip) {
    flags.still = true;
  } else {
    if (frame.motion) {
      if (flags.skinned_once) {
        // The half written last frame keeps last frame's positions.
        flags.second_half = !flags.second_half;
        flags.still = false;
      } else if (posed_before && frame.last_ring_matches) {
        // A switched mesh whose slot held a pose last frame: that pose fills the second half.
        step.jobs.push_back(SkinJob{
            .source_base = subject.source_base,
            .target_base = subject.target_base,
            .count = subject.vertices,
            .palette_base = palette_base((frame.ring_index + kRingLength - 1) % kRingLength),
            .positions_base = second_half_base,
            .normals = 0});
        flags.still = false;
      }
    }
    step.jobs.push_back(
        SkinJob{.source_base = subject.source_base,
                .target_base = subject.target_base,
                .count = subject.vertices,
                .palette_base = palette_base(frame.ring_index),
                .positions_base = flags.second_half ? second_half_base : subject.target_base,
                .normals = 1});
    flags.skinned_once = true;
    flags.pose_current = true;
  }
  if (frame.motion && (flags.second_half != second_half_before || flags.still != still_before)) {
    step.motion_flags = (flags.second_half ? instance_flags::SECOND_HALF : 0u) |
                        (flags.still ? instance_flags::STILL : 0u);
  }
  return step;
}

}  // namespace qm_render::characters

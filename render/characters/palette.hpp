#pragma once
// The characters' skinning matrices and what the skinning pass is built from. A `Palette` keeps
// one slot of `stride` rows per bound character in each of two CPU buffers (a ring), so that
// last frame's pose stays readable for the pass that writes last frame's positions; each frame
// samples some slots and carries the rest forward. The pure pieces beside it (palette records,
// the fade byte, the frustum test and the per-character skinning step) are what the character
// system's GPU side runs every frame.
//
// CPU code: the render thread owns a palette, except inside `animate::sample`, whose jobs each
// write one slot.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "assets/character.hpp"
#include "render/records.hpp"
#include "render/scene/alloc.hpp"

namespace qm_render::characters {

// A 3 x 4 row-major matrix (three rows of four floats, 48 bytes), the GPU's vec4 triple.
using PaletteRow = qm_assets::PaletteMatrix;
inline constexpr PaletteRow kIdentityRow{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
static_assert(sizeof(PaletteRow) == 48);

// A character's world transform as instance rows: rotation and, in the w column, translation.
using Transform = std::array<std::array<float, 4>, 3>;
inline constexpr Transform kIdentityTransform{{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}}};

inline constexpr std::uint32_t kRingLength = 2;
inline constexpr std::uint32_t kFirstSlots = 32;

struct Palette {
  // Slots, one granule each; the flag lists and ring buffers follow its capacity.
  scene::RangeAllocator slots{1};
  // Slot-major: slot s owns rows [s x stride, (s + 1) x stride) of each buffer.
  std::array<std::vector<PaletteRow>, kRingLength> ring{};
  std::vector<std::uint8_t> live{};     // a character holds the slot
  std::vector<std::uint8_t> written{};  // the current buffer holds this frame's pose
  std::vector<std::uint8_t> posed{};    // sampled this frame (`written` before the carry)
  std::uint32_t stride = 0;             // rows per slot: the longest bind palette
  std::uint32_t ring_index = 0;
  bool built = false;  // `palette::build` has run this frame

  // 32 free slots and an empty ring; a stride of 0 is a programming error.
  explicit Palette(std::uint32_t stride);

  std::uint32_t capacity() const { return slots.capacity(); }
  // The ring buffer before the current one.
  std::uint32_t previous_index() const { return (ring_index + kRingLength - 1) % kRingLength; }
};

namespace palette {

// Takes a slot with `bind` in every ring buffer (the rest of the slot identity), growing the
// ring and flag lists when the capacity grew. A bind pose longer than the stride is a
// programming error.
scene::Allocation bind_poses(Palette& palette, std::span<const PaletteRow> bind);
// Writes `bind` into the slot in every ring buffer (a character switching model set).
void set_bind_pose(Palette& palette, std::uint32_t slot, std::span<const PaletteRow> bind);
// The slot's rows in the current ring buffer.
std::span<PaletteRow> slot_rows(Palette& palette, std::uint32_t slot);
// Starts a frame: the next ring buffer, nothing written or built yet.
void advance(Palette& palette);
// Completes the frame, once (later calls in the frame change nothing): every live slot that
// was not sampled takes last frame's rows. Gives the current buffer.
std::span<const PaletteRow> build(Palette& palette);

}  // namespace palette

// A merged look's colour table as tint-palette records of five tints each (missing tints 0);
// one zero record for an empty table. Tint key k reads tint (k - 1) % 5 of record (k - 1) / 5.
std::vector<GpuPalette> palette_records(std::span<const std::uint32_t> colour_table);

// The instance's fade byte for an opacity (1 fully shown, 0 gone): round((1 - o) x 255) with
// o clamped to [0, 1]; NaN counts as fully shown.
std::uint8_t fade_byte(float opacity);

// `point` moved by a 3 x 4 row-major transform.
std::array<float, 3> transform_point(const Transform& transform, const std::array<float, 3>& point);

// Six frustum planes (x, y, z, w), inside where x px + y py + z pz + w >= 0.
using Planes = std::array<std::array<float, 4>, 6>;
// The planes as the first 96 bytes of a view's cull parameters hold them.
Planes planes_from_bytes(std::span<const std::byte, 96> bytes);
// Whether a model-space sphere (centre, radius) under `transform` lies wholly outside some
// plane: the radius scales by the rotation's longest column; a NaN distance counts as outside.
bool outside(const Transform& transform, const std::array<float, 4>& sphere, const Planes& planes);

// ---------------------------------------------------------------------------------------------
// One bound character's skinning step.

// A bound character's skinning flags.
struct SkinFlags {
  bool skinned_once = false;  // skinned at least once since binding
  bool pose_current = false;  // its positions show its slot's pose
  bool second_half = false;   // its positions are in the run's second half
  bool still = true;          // its positions did not move since last frame
  bool posed_before = false;  // its slot held a valid pose last frame (a switched mesh)
  bool hidden_applied = false;
};

// What the step reads of a bound character.
struct SkinSubject {
  std::uint32_t slot = 0;
  std::uint32_t source_base = 0;
  std::uint32_t target_base = 0;
  std::uint32_t vertices = 0;
  std::array<float, 4> sphere{};  // model-space centre and radius
  Transform transform = kIdentityTransform;
};

// The frame's side of the step.
struct SkinFrame {
  std::uint32_t ring_index = 0;
  std::uint32_t capacity = 0;  // slots
  std::uint32_t stride = 0;
  bool motion = false;  // last frame's positions are kept (temporal anti-aliasing)
  // The ring was filled last frame with this frame's capacity.
  bool last_ring_matches = false;
  std::optional<Planes> planes{};
};

struct SkinStep {
  std::vector<SkinJob> jobs{};  // last frame's pose first when there are two
  // The SECOND_HALF and STILL bits (mask 0x600) when they changed under motion.
  std::optional<std::uint32_t> motion_flags{};
};

// Decides whether a bound character is skinned this frame, into which half, and with which
// palettes; `posed` is whether its slot was sampled this frame. Updates its flags.
SkinStep skin_step(const SkinFrame& frame, const SkinSubject& subject, bool posed,
                   SkinFlags& flags);

}  // namespace qm_render::characters

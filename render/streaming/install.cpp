/*
 * Turns a parsed chunk into the records a region install uploads, and sequences that install.
 * step_of maps one flat step counter onto the textures, a single terrain set, the models, the
 * pieces and a final step, and install_order ranks the installing cells by distance. instances
 * builds the GPU instance list together with a map from chunk record to built position.
 * door_leaves and roof_pieces later resolve that map against the uploaded handles, so they need
 * the handles of instances' records, in the same order. roof_tiles, region_lights and copy_layers
 * carry the other chunk and load tables across.
 */
#include "render/streaming/install.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <compare>
#include <string>

#include "render/scene/cooked_layout.hpp"

namespace qm_render::streaming::install {

// Each section's length is subtracted in turn. With 2 textures, 3 models and 1 piece: s=1 is
// Texture 1, s=2 the terrain set, s=3 Model 0, s=5 Model 2, s=6 Piece 0, and s=7 or more Final.
Step step_of(std::uint64_t s, std::uint64_t textures, std::uint64_t models, std::uint64_t pieces) {
  if (s < textures) return {StepKind::Texture, s};
  s -= textures;
  if (s == 0) return {StepKind::TerrainSet, 0};
  s -= 1;
  if (s < models) return {StepKind::Model, s};
  s -= models;
  if (s < pieces) return {StepKind::Piece, s};
  return {StepKind::Final, 0};
}

std::vector<RegionCell> install_order(std::vector<std::pair<RegionCell, double>> cells) {
  // std::strong_order is total over doubles (-0 before +0, NaNs at the ends by sign), so a NaN
  // distance cannot break the ordering stable_sort relies on. Equal distances fall back to the
  // cell's own operator<.
  std::stable_sort(cells.begin(), cells.end(), [](const auto& a, const auto& b) {
    const std::strong_ordering by_distance = std::strong_order(a.second, b.second);
    if (by_distance != 0) return by_distance < 0;
    return a.first < b.first;
  });
  std::vector<RegionCell> out;
  out.reserve(cells.size());
  for (const auto& [cell, distance] : cells) out.push_back(cell);
  return out;
}

std::array<float, 4> origin_offset(const RegionGrid& grid, RegionCell cell, RegionCell home) {
  // The differences are taken in i64 so that subtracting two cell coordinates cannot wrap.
  std::int64_t dx = std::int64_t{cell.x} - std::int64_t{home.x};
  const std::int64_t dz = std::int64_t{cell.y} - std::int64_t{home.y};
  if (grid.wraps && grid.columns > 0) {
    const std::int64_t columns = grid.columns;
    const std::int64_t half = columns / 2;
    // This wraps dx into [-half, columns - half). With 10 columns, home x 9 and cell x 0: dx=-9,
    // m=(-9+5)%10=-4, lifted to 6, so dx=1, one cell east rather than nine west. C++ % keeps the
    // dividend's sign, hence the lift.
    std::int64_t m = (dx + half) % columns;
    if (m < 0) m += columns;
    dx = m - half;
  }
  const std::int64_t cell_size = grid.cell;
  return {static_cast<float>(dx * cell_size), 0.0F, static_cast<float>(dz * cell_size), 0.0F};
}

std::vector<GpuPalette> palettes(const qm_assets::ChunkAsset& chunk) {
  std::vector<GpuPalette> out;
  out.reserve(chunk.tints.size());
  for (const qm_assets::TintRecord tint : chunk.tints) out.push_back(scene::region_palette(tint));
  return out;
}

// built is sized to every chunk record up front so its indices follow chunk.instances. A skipped
// record leaves its slot empty, while records grows only for built ones, so built[i] is the
// record's position in records.
BuiltInstances instances(const qm_assets::ChunkAsset& chunk, const InstanceInputs& inputs) {
  BuiltInstances out;
  out.built.resize(chunk.instances.size());
  out.records.reserve(chunk.instances.size());
  for (std::size_t i = 0; i < chunk.instances.size(); ++i) {
    const qm_assets::InstanceRecord record = chunk.instances[i];
    PieceMesh mesh;
    if (record.piece != qm_assets::kNoIndex) {
      // A piece index past the install's meshes leaves the record out silently, with nothing
      // reported.
      if (record.piece >= inputs.pieces.size()) continue;
      mesh = inputs.pieces[record.piece];
    } else {
      // A named record needs a readable string and a loaded model. With no ModelLookup set, every
      // named record counts as missing.
      if (record.name == qm_assets::kNoString) continue;
      const std::optional<std::string_view> name = chunk.strings.get(record.name);
      if (!name) continue;
      const std::optional<PieceMesh> model = inputs.model ? inputs.model(*name) : std::nullopt;
      if (!model) {
        // Linear searches keep missing_models and shared_meshes free of repeats, in first-use
        // order.
        if (std::find(out.missing_models.begin(), out.missing_models.end(), *name) ==
            out.missing_models.end()) {
          out.missing_models.emplace_back(*name);
        }
        continue;
      }
      mesh = *model;
      if (std::find(out.shared_meshes.begin(), out.shared_meshes.end(), mesh.mesh) ==
          out.shared_meshes.end()) {
        out.shared_meshes.push_back(mesh.mesh);
      }
    }
    GpuInstance instance =
        scene::region_instance(record, mesh.mesh, mesh.material_base, inputs.palette_base);
    // The region's origin slot replaces whatever region_instance put there.
    instance.origin = inputs.origin;
    // This is the index the record takes in records, read before the push.
    const auto built = static_cast<std::uint32_t>(out.records.size());
    // Records on storey 1 or above become roof pieces. Their anchor moves to world units by adding
    // the corner (anchor 3, corner 128 gives 131). When the applied roof cut already hides that
    // storey there, the instance starts out HIDDEN.
    if (record.group >= 1) {
      const std::int64_t unit_x = std::int64_t{record.anchor_x} + inputs.corner[0];
      const std::int64_t unit_z = std::int64_t{record.anchor_z} + inputs.corner[1];
      if (inputs.hides && inputs.hides(record.group, unit_x, unit_z)) {
        instance.flags |= instance_flags::HIDDEN;
      }
      out.roof_pieces.push_back(PendingRoofPiece{
          .unit_x = unit_x, .unit_z = unit_z, .level = record.group, .built = built});
    }
    out.built[i] = built;
    out.records.push_back(instance);
  }
  return out;
}

TransformRows affine_inverse(const TransformRows& rows) {
  // m[r][c] for the 3 x 3 part; t the translation column.
  const auto m = [&](int r, int c) { return static_cast<double>(rows[r * 4 + c]); };
  const double c00 = m(1, 1) * m(2, 2) - m(1, 2) * m(2, 1);
  const double c01 = m(1, 2) * m(2, 0) - m(1, 0) * m(2, 2);
  const double c02 = m(1, 0) * m(2, 1) - m(1, 1) * m(2, 0);
  // The determinant is the cofactor expansion along row 0, reusing c00, c01 and c02 as the
  // inverse's first column.
  const double det = m(0, 0) * c00 + m(0, 1) * c01 + m(0, 2) * c02;
  // The test is written as !(>=) so that a NaN determinant also falls back to the identity.
  if (!(std::abs(det) >= 1e-12)) return {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
  // The inverse is the transposed cofactor matrix over the determinant.
  const double inv[3][3] = {
      {c00 / det, (m(0, 2) * m(2, 1) - m(0, 1) * m(2, 2)) / det,
       (m(0, 1) * m(1, 2) - m(0, 2) * m(1, 1)) / det},
      {c01 / det, (m(0, 0) * m(2, 2) - m(0, 2) * m(2, 0)) / det,
       (m(0, 2) * m(1, 0) - m(0, 0) * m(1, 2)) / det},
      {c02 / det, (m(0, 1) * m(2, 0) - m(0, 0) * m(2, 1)) / det,
       (m(0, 0) * m(1, 1) - m(0, 1) * m(1, 0)) / det},
  };
  const double t[3] = {m(0, 3), m(1, 3), m(2, 3)};
  TransformRows out{};
  for (int r = 0; r < 3; ++r) {
    double moved = 0;
    for (int c = 0; c < 3; ++c) {
      out[r * 4 + c] = static_cast<float>(inv[r][c]);
      // The inverse translation is -inv·t, because x = M⁻¹(y - t).
      moved += inv[r][c] * t[c];
    }
    out[r * 4 + 3] = static_cast<float>(-moved);
  }
  return out;
}

std::vector<DoorLeaf> door_leaves(const qm_assets::ChunkAsset& chunk, const BuiltInstances& built,
                                  std::span<const std::uint32_t> handles) {
  std::vector<DoorLeaf> out;
  for (const qm_assets::DoorLeafRecord leaf : chunk.door_leaves) {
    // Each leaf goes from chunk instance to built position to handle. A leaf whose instance was
    // left out, whose position has no handle, or whose name does not read is skipped.
    if (leaf.instance >= built.built.size() || !built.built[leaf.instance]) continue;
    const std::uint32_t position = *built.built[leaf.instance];
    if (position >= handles.size()) continue;
    const std::optional<std::string_view> name = chunk.strings.get(leaf.name);
    if (!name) continue;
    const qm_assets::InstanceRecord record = chunk.instances[leaf.instance];
    const GpuInstance& instance = built.records[position];
    DoorLeaf out_leaf;
    // On storey 1 or above, the roof key comes from the pending roof piece with the same built
    // position, giving the leaf its instance's world anchor and storey.
    if (record.group >= 1) {
      const auto& piece =
          std::find_if(built.roof_pieces.begin(), built.roof_pieces.end(),
                       [&](const PendingRoofPiece& p) { return p.built == position; });
      if (piece != built.roof_pieces.end()) {
        out_leaf.roof_key =
            RoofKey{.level = piece->level, .unit_x = piece->unit_x, .unit_z = piece->unit_z};
      }
    }
    out_leaf.name = std::make_shared<const std::string>(*name);
    // Word 0 holds the amount and words 1 to 12 the transform's three rows of four, all
    // reinterpreted bit for bit as f32.
    for (std::size_t k = 0; k < 12; ++k) {
      out_leaf.transform[k] = std::bit_cast<float>(leaf.words_12[1 + k]);
    }
    out_leaf.inverse = affine_inverse(out_leaf.transform);
    out_leaf.motion = std::bit_cast<std::int32_t>(leaf.kind);
    out_leaf.amount = std::bit_cast<float>(leaf.words_12[0]);
    // source copies the first three rows of the built instance.
    for (std::size_t r = 0; r < 3; ++r) {
      for (std::size_t c = 0; c < 4; ++c) out_leaf.source[r * 4 + c] = instance.rows[r][c];
    }
    out_leaf.handle = handles[position];
    out.push_back(std::move(out_leaf));
  }
  return out;
}

std::vector<RoofPiece> roof_pieces(const BuiltInstances& built,
                                   std::span<const std::uint32_t> handles) {
  std::vector<RoofPiece> out;
  out.reserve(built.roof_pieces.size());
  for (const PendingRoofPiece& piece : built.roof_pieces) {
    // A built position with no handle drops the piece.
    if (piece.built >= handles.size()) continue;
    out.push_back(RoofPiece{.unit_x = piece.unit_x,
                            .unit_z = piece.unit_z,
                            .level = piece.level,
                            .handle = handles[piece.built]});
  }
  return out;
}

std::vector<RoofTile> roof_tiles(const qm_assets::ChunkAsset& chunk,
                                 std::array<std::int64_t, 2> corner) {
  std::vector<RoofTile> out;
  out.reserve(chunk.cover.size());
  for (const qm_assets::CoverRecord cover : chunk.cover) {
    // Words 0 to 2 are bit-cast to i32 so that negative offsets survive. Only x and z gain the
    // region corner, and word 3 is the roof height as f32.
    out.push_back(RoofTile{
        .unit_x = std::bit_cast<std::int32_t>(cover.words[0]) + corner[0],
        .unit_z = std::bit_cast<std::int32_t>(cover.words[1]) + corner[1],
        .level = std::bit_cast<std::int32_t>(cover.words[2]),
        .roof_height = static_cast<double>(std::bit_cast<float>(cover.words[3])),
    });
  }
  return out;
}

RegionLights region_lights(const qm_assets::ChunkAsset& chunk) {
  // The tables are taken for the header's tile count and sized tiles_x by tiles_z.
  return RegionLights{.tables = chunk.lights.to_owned(chunk.header.tile_count()),
                      .width = chunk.header.tiles_x,
                      .depth = chunk.header.tiles_z};
}

void copy_layers(const RegionLoadBody& load, const qm_assets::ChunkAsset& chunk, Region& region) {
  // Everything is assigned from const inputs, so the load and the chunk keep their own tables.
  region.height_samples = load.ground.heights;
  region.samples_per_side = load.ground.width;
  region.base_height = load.ground.flat;
  region.tile_sounds = load.sounds.tiles;
  region.emitters = load.sounds.emitters;
  region.surface_sounds = load.sounds.surfaces;
  region.tile_sound_stride = load.sounds.width;
  region.ambient_sources.assign(chunk.ambient_sources.begin(), chunk.ambient_sources.end());
  region.drift_looks.assign(chunk.drift_looks.begin(), chunk.drift_looks.end());
}

}  // namespace qm_render::streaming::install

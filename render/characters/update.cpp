// The per-frame update: submitting and re-levelling, binding characters to landed looks, the
// instance rows and hidden flags, and the held item box.
#include <algorithm>
#include <utility>

#include "assets/mesh.hpp"
#include "base/assert.hpp"
#include "base/log.hpp"
#include "render/characters/system.hpp"
#include "render/scene/material_conversion.hpp"
#include "render/stress/box.hpp"

namespace qm_render::characters {

namespace {

// Advances the character system by one frame. update_tables records the viewer, lands finished
// merges, submits due merges and relevels, advances the palette, binds each slot to its landed
// look, animates, and then writes instance rows and hidden flags into the scene tables. Binding
// does one of two things. For a new character it reserves a geometry run and inserts the
// character's instance, plus a held-item instance when needed. For a character that is already
// bound it switches the run in place and adds or drops the held instance. The held item is one box
// mesh, built on first use and cached in held_box_.
constexpr const char* kUpdateTarget = "qm_render::characters";

// The held box has no textures.
class NoTextures final : public scene::TextureNames {
 public:
  // Every material of the held box resolves to NO_TEXTURE whatever name it asks for, so converting
  // its materials needs no texture store.
  std::uint32_t base_texture(std::string_view) override { return NO_TEXTURE; }
};

// transform x attach x a move of kHeldOffset along the attach joint's y axis.
Transform held_rows(const Transform& transform, const PaletteRow& attach) {
  // hand is the attach row unpacked from its flat 12 floats into three rows of four. Adding
  // kHeldOffset times column 1 to the translation moves the origin along the joint's own y axis:
  // for an identity attach row and an offset d, the translation becomes (0, d, 0).
  std::array<std::array<float, 4>, 3> hand{};
  for (std::size_t r = 0; r < 3; ++r) {
    for (std::size_t c = 0; c < 4; ++c) hand[r][c] = attach[4 * r + c];
    hand[r][3] += kHeldOffset * hand[r][1];
  }
  Transform out{};
  for (std::size_t r = 0; r < 3; ++r) {
    for (std::size_t c = 0; c < 4; ++c) {
      // This is the affine product transform · hand: the 3×3 parts multiply, and transform's
      // translation is added once, only into column 3.
      float sum = c == 3 ? transform[r][3] : 0.0f;
      for (std::size_t k = 0; k < 3; ++k) sum += transform[r][k] * hand[k][c];
      out[r][c] = sum;
    }
  }
  return out;
}

}  // namespace

// The per-frame counters are zeroed before anything counts into them. Merges land before submit
// and bind look them up. write_rows runs after binding, so a character bound this frame gets its
// rows and hidden flag written in the same frame.
void CharacterSystem::update_tables(SceneTables& scene, float dt, const Vec3f& viewer,
                                    float view_height, float fov) {
  landed_ = 0;
  rebuilt_ = 0;
  skinned_ = 0;
  skinned_vertices_ = 0;
  viewer_ = viewer;
  view_height_ = view_height;
  fov_ = fov;
  viewer_known_ = true;
  land_merges(scene);
  submit(scene);
  palette::advance(palette_);
  // With no looks the slot pass is skipped entirely, so pending keys stay pending rather than
  // being released as gone.
  if (!looks_.empty()) {
    for (std::uint32_t i = 0; i < characters_.size(); ++i) bind(scene, i);
  }
  animate(dt);
  write_rows(scene);
}

void CharacterSystem::submit(SceneTables& scene) {
  // Each due merge sets its key's level before the merge is spawned, and marks the slot submitted,
  // which is what lets bind try a first bind for it later.
  for (const auto& [slot, level] : due_merges()) {
    Character& c = characters_[slot];
    c.key->set_level(level);
    c.submitted = true;
    spawn_merge(*c.key);
  }
  // redress takes each relevel's key by move, together with its held flag.
  for (Relevel& relevel : due_relevels()) {
    redress(scene, relevel.slot, std::move(relevel.key), relevel.held);
  }
}

// ---------------------------------------------------------------------------------------------
// Binding

Transform CharacterSystem::held_transform(const Character& character) {
  // The attach row is the row of the character's palette slot indexed by the set's joint count;
  // held_rows places the box relative to it in the character's frame.
  const ModelSet& set = *model_sets_[character.key->set()];
  return held_rows(character.transform,
                   palette::slot_rows(palette_, character.palette_slot.first)[set.joints]);
}

GpuInstance CharacterSystem::character_record(const Character& c, const LandedLook& look) const {
  // A character record is always flagged CHARACTER, STILL and CASTS_SHADOW. HIDDEN follows the
  // hidden state already applied, not the requested one, so write_rows still sees and sends any
  // change.
  std::uint32_t flags =
      instance_flags::CHARACTER | instance_flags::STILL | instance_flags::CASTS_SHADOW;
  if (c.skin.hidden_applied) flags |= instance_flags::HIDDEN;
  return GpuInstance{.rows = c.transform,
                     .mesh = c.mesh,
                     .material_base = look.materials.first,
                     .tint = look.palettes.first,
                     .flags = flags,
                     .origin = 0,
                     .reach = UNBOUNDED_REACH,
                     .sway = 0,
                     .motion = 0};
}

GpuInstance CharacterSystem::held_record(const Character& c, const HeldBox& box) {
  // The held item never casts a sun shadow; it carries DITHERED instead.
  std::uint32_t flags = instance_flags::DITHERED;
  if (c.skin.hidden_applied) flags |= instance_flags::HIDDEN;
  // Its rows come from held_transform, so the character's palette slot and key must already be
  // set; its tint is all ones.
  return GpuInstance{.rows = held_transform(c),
                     .mesh = box.mesh,
                     .material_base = box.material,
                     .tint = 0xFFFFFFFFu,
                     .flags = flags,
                     .origin = 0,
                     .reach = UNBOUNDED_REACH,
                     .sway = 0,
                     .motion = 0};
}

void CharacterSystem::bind(SceneTables& scene, std::uint32_t slot) {
  Character& c = characters_[slot];
  if (!c.occupied()) return;
  // A pending key is acted on only once its merge is no longer in progress: a landed look is
  // adopted, and a failed or missing one is dropped.
  if (c.pending) {
    const auto it = looks_.find(*c.pending);
    const bool merging =
        it != looks_.end() && std::holds_alternative<PendingLook>(it->second.state);
    if (!merging) {
      MergeKey next = std::move(*c.pending);
      c.pending.reset();
      const LandedLook* look =
          it == looks_.end() ? nullptr : std::get_if<LandedLook>(&it->second.state);
      // An unbound character adopts the new key at once and is bound by the block below; a bound
      // one adopts it only if switch_look reserved the new run. Whichever key loses has its look
      // released.
      if (look != nullptr && (!c.bound() || switch_look(scene, c, next, c.pending_held, *look))) {
        MergeKey old = std::exchange(*c.key, std::move(next));
        c.held = c.pending_held;
        release_look(scene, old);
      } else {
        // Failed, gone, or its run did not fit: the current mesh stays.
        release_look(scene, next);
      }
    }
  }
  // A submitted but unbound character retries bind_first every frame until its look lands and the
  // stores have room; a look still merging or absent leaves it waiting.
  if (c.submitted && !c.bound()) {
    const auto it = looks_.find(*c.key);
    if (it == looks_.end()) return;
    if (const auto* look = std::get_if<LandedLook>(&it->second.state)) bind_first(scene, c, *look);
  }
}

void CharacterSystem::bind_first(SceneTables& scene, Character& c, const LandedLook& look) {
  const ModelSet& set = *model_sets_[c.key->set()];
  // The palette slot is taken before the run. If the run cannot be reserved, the slot is marked
  // not live and freed again, so repeated retries do not pile up slots.
  const scene::Allocation slot = palette::bind_poses(palette_, set.bind_palette);
  const auto mesh =
      scene.geometry.reserve_run(look.mesh, look.colours, look.slots, look.sources.count,
                                 look.sphere, look.materials.first, scene.stores);
  if (!mesh) {
    // Stores full: it stays unbound and tries again next frame, warned about once.
    palette_.live[slot.first] = 0;
    palette_.slots.free(slot);
    if (!c.bind_warned) {
      QM_WARN(kUpdateTarget, "a character didn't bind", {"error", mesh.error().to_string()});
      c.bind_warned = true;
    }
    return;
  }
  c.palette_slot = slot;
  c.mesh = *mesh;
  c.skin = SkinFlags{};
  c.fade_bits = 0;
  // The character record goes first, so handles[0] is always the character and handles[1], when
  // present, is the held box.
  std::vector<GpuInstance> records{character_record(c, look)};
  if (c.held) records.push_back(held_record(c, held_box(scene)));
  const std::vector<std::uint32_t> handles = scene.instances.insert_records(records);
  // The changed range is widened to cover both dense indices: for dense 7 and 8, lo is 7 and hi is
  // 9. A handle with no dense index counts as 0.
  std::uint32_t lo = UINT32_MAX, hi = 0;
  for (const std::uint32_t handle : handles) {
    const std::uint32_t dense = scene.instances.dense_index(handle).value_or(0);
    lo = std::min(lo, dense);
    hi = std::max(hi, dense + 1);
  }
  scene.instances.widen_changed(lo, hi);
  c.instance = handles[0];
  c.held_instance = handles.size() > 1 ? handles[1] : 0;
  c.state = handles.size() > 1 ? kBoundWithHeld : kBoundAlone;
  c.source_base = look.sources.first;
  c.target_base = scene.geometry.row(*mesh)->vertices.first;
  c.vertices = look.sources.count;
  c.sphere = look.sphere;
}

bool CharacterSystem::switch_look(SceneTables& scene, Character& c, const MergeKey& next,
                                  bool next_held, const LandedLook& look) {
  // The new run is reserved before anything changes, so on failure the old mesh, pose and
  // instances are left as they were.
  const auto mesh =
      scene.geometry.reserve_run(look.mesh, look.colours, look.slots, look.sources.count,
                                 look.sphere, look.materials.first, scene.stores);
  if (!mesh) {
    QM_WARN(kUpdateTarget, "a character didn't bind", {"error", mesh.error().to_string()});
    return false;
  }
  // A switch to another model set needs that set's bind pose in the existing palette slot.
  if (next.set() != c.key->set()) {
    palette::set_bind_pose(palette_, c.palette_slot.first, model_sets_[next.set()]->bind_palette);
  }
  // Its slot holds a valid pose of last frame when the old mesh was skinned and shown.
  c.skin = SkinFlags{.posed_before = c.skin.skinned_once && !c.skin.hidden_applied,
                     .hidden_applied = c.skin.hidden_applied};
  c.fade_bits = 0;
  const std::uint32_t old_mesh = c.mesh;
  c.mesh = *mesh;
  // The instance is repointed to the new mesh before the old run is removed, so it never refers to
  // a removed run.
  scene.instances.replace(c.instance, character_record(c, look));
  scene.geometry.remove(old_mesh);
  c.source_base = look.sources.first;
  c.target_base = scene.geometry.row(*mesh)->vertices.first;
  c.vertices = look.sources.count;
  c.sphere = look.sphere;
  if (next_held && c.state == kBoundAlone) {
    // The attach row is read from the new key's set.
    const std::optional<MergeKey> drawn = std::exchange(c.key, next);
    c.held_instance = scene.instances.insert(std::array{held_record(c, held_box(scene))})[0];
    c.key = drawn;
    c.state = kBoundWithHeld;
  } else if (!next_held && c.state == kBoundWithHeld) {
    // Dropping the held item removes only its instance; the shared box mesh stays.
    scene.instances.remove(std::array{c.held_instance});
    c.held_instance = 0;
    c.state = kBoundAlone;
  }
  ++rebuilt_;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Instance rows

void CharacterSystem::write_rows(SceneTables& scene) {
  // Rows and hidden changes are gathered over all characters and handed to the scene as two
  // batches at the end.
  std::vector<scene::RowsUpdate> rows;
  std::vector<scene::Visibility> hidden;
  for (Character& c : characters_) {
    if (!c.occupied()) continue;
    // A turning, animated character has its 3×3 part rebuilt as a pure yaw about y from the
    // locomotion heading, keeping its translation. Heading 0 gives the identity; π/2 gives rows
    // (0,0,1), (0,1,0), (−1,0,0). This also runs for unbound characters, so their transform is
    // current when they bind.
    if (c.turn && c.animation) {
      const float h = c.animation->locomotion.heading;
      const float cos_h = std::cos(h), sin_h = std::sin(h);
      c.transform[0] = {cos_h, 0, sin_h, c.transform[0][3]};
      c.transform[1] = {0, 1, 0, c.transform[1][3]};
      c.transform[2] = {-sin_h, 0, cos_h, c.transform[2][3]};
    }
    if (!c.bound()) continue;
    rows.push_back({.handle = c.instance, .rows = c.transform});
    if (c.state == kBoundWithHeld) {
      rows.push_back({.handle = c.held_instance, .rows = held_transform(c)});
    }
    // Hidden flags are sent only when they change, and the held instance always follows its
    // character.
    if (c.hidden != c.skin.hidden_applied) {
      c.skin.hidden_applied = c.hidden;
      hidden.push_back({.handle = c.instance, .hidden = c.hidden});
      if (c.state == kBoundWithHeld) {
        hidden.push_back({.handle = c.held_instance, .hidden = c.hidden});
      }
    }
  }
  scene.instances.set_rows(rows);
  scene.instances.set_hidden(hidden);
}

// ---------------------------------------------------------------------------------------------
// The held item box

HeldBox CharacterSystem::held_box(SceneTables& scene) {
  // The box is built once; later calls return the same material and mesh, which every held
  // instance shares.
  if (held_box_) return *held_box_;
  qm_assets::MeshData data = stress::box_mesh(kHeldBoxHalfExtents);
  // Every vertex colour is set to 65535 in all four channels, so all vertices carry the same
  // colour and the material below decides the look.
  if (data.colours) {
    for (qm_assets::PackedColour& colour : *data.colours)
      colour.rgba = {65535, 65535, 65535, 65535};
  }
  qm_assets::MeshMaterialRecord& material = data.materials.front();
  material.base_colour = {0.32f, 0.34f, 0.37f, 1.0f};
  material.metallic = 0.4f;
  material.roughness = 0.5f;
  // The box is cooked and parsed back so it enters the scene as a MeshAsset, the same type
  // convert_materials and geometry.insert take. The asserts make any failure to parse or fit
  // fatal.
  const qm_assets::CookedContainer container = stress::round_trip_mesh(data);
  const auto mesh = qm_assets::MeshAsset::parse(container);
  QM_ASSERT(mesh.has_value(), "the held box parses");
  NoTextures textures;
  const std::vector<GpuMaterial> materials = scene::convert_materials(*mesh, textures);
  const auto inserted = scene.materials.insert(materials, scene.stores);
  QM_ASSERT(inserted.has_value(), "the held box fits");
  const auto id = scene.geometry.insert(*mesh, inserted->first, scene.stores);
  QM_ASSERT(id.has_value(), "the held box fits");
  held_box_ = HeldBox{.material = inserted->first, .mesh = *id};
  return *held_box_;
}

}  // namespace qm_render::characters

/*
 * Builds in-memory recipes for cooked test assets and turns them into container bytes and cooked
 * folders. There are three character model sets (a tiny sample, a dressable set of grid parts, and
 * a figure made of boxes) plus catalogues that name wearables, appearance options and NPCs. A
 * CharacterSpec gathers joints, parts, level runs, submeshes, vertex streams, clips and samples,
 * and its StringList interns every text. character_parts then writes those vectors as tagged
 * sections in a fixed order. Material, part and clip-box fields are set by writing values at byte
 * offsets in a RecordBytes buffer and loading it back. character_folder and characters_tool_folder
 * gather bodies, catalogue, sets and regions into one folder; the tool folder also merges the
 * sample tool folder and refuses clashing asset names.
 */
#include "tools/cooked/characters.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

#include "assets/records.hpp"
#include "base/bytes.hpp"

namespace qm_cooked {

using namespace qm_assets;

// A linear search over the list, so equal texts share one index, and that index is the text's
// position in the STR section written later. For example, calling with "a", "b", "a" on an empty
// list returns 0, 1, 0 and leaves two texts.
std::uint32_t StringList::operator()(std::string_view text) {
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (texts[i] == text) return static_cast<std::uint32_t>(i);
  }
  texts.emplace_back(text);
  return static_cast<std::uint32_t>(texts.size() - 1);
}

// ---------------------------------------------------------------------------------------------
// Character model sets

JointTransform marker_pose(std::uint32_t frame, std::uint32_t joint, float tag) {
  // The translation carries frame, joint and tag, so a test can tell which sample it read back.
  // For example, frame 2, joint 1 and tag 1 give (2, 1, 1). The rotation keeps JointTransform's
  // default.
  JointTransform t;
  t.translation = {static_cast<float>(frame), static_cast<float>(joint), tag};
  return t;
}

// Samples are laid out frame by frame, one per joint, so joint j of frame f is at first_sample + f
// * joints.size() + j. The joints must all be added before any clip, or earlier clips would hold
// too few samples per frame. For example, with 4 joints a 2-frame clip takes samples 0 to 7, and
// the next clip starts at 8. Returns the new clip's index.
std::uint32_t CharacterSpec::add_clip(
    std::string_view name, std::uint32_t frames, float duration, float stride, bool loops,
    const std::function<JointTransform(std::uint32_t, std::uint32_t)>& pose) {
  ClipRecord clip;
  clip.name = strings(name);
  clip.flags = loops ? kClipLoops : 0;
  clip.frame_count = frames;
  // This is read before the loop below appends, so it points at this clip's first sample.
  clip.first_sample = static_cast<std::uint32_t>(samples.size());
  clip.duration = duration;
  clip.stride = stride;
  for (std::uint32_t f = 0; f < frames; ++f) {
    for (std::uint32_t j = 0; j < joints.size(); ++j) samples.push_back(pose(f, j));
  }
  clips.push_back(clip);
  return static_cast<std::uint32_t>(clips.size() - 1);
}

// A minimal set: four joints, one body, one hidden region, one part drawing a unit square, two
// coarser levels, one material, one morph and three clips. Every string is interned into the set's
// own list.
CharacterSpec sample_character() {
  CharacterSpec s;
  // Joints get indices in call order, so the parent arguments below refer to the joints already
  // pushed. Each bind is a pure y offset from the parent.
  const auto joint = [&](std::string_view name, std::uint32_t parent, float y) {
    JointRecord j;
    j.name = s.strings(name);
    j.parent = parent;
    j.bind.translation = {0, y, 0};
    j.inverse_bind = kIdentityMat4;
    j.inverse_bind[13] = -y;  // undoes the bind translation of a chain along y
    s.joints.push_back(j);
  };
  // Root has no parent; spine hangs from root (0); hand_R and head both hang from spine (1).
  joint("root", kNoJoint, 0);
  joint("spine", 0, 1);
  joint("hand_R", 1, 0.5f);
  joint("head", 1, 0.75f);
  s.bodies.push_back(BodyRecord{s.strings("masculine"), 1.0f});
  s.hidden.push_back(HiddenRegion{s.strings("chest")});

  // The part spans all four vertices, all six indices, one submesh and the one hidden region, each
  // starting at 0.
  PartRecord part;
  part.name = s.strings("torso");
  part.first_hidden = 0;
  part.hidden_count = 1;
  part.first_vertex = 0;
  part.vertex_count = 4;
  part.first_index = 0;
  part.index_count = 6;
  part.first_submesh = 0;
  part.submesh_count = 1;
  s.parts.push_back(part);
  // Fields are first index, index count, first submesh, submesh count and error. Both levels start
  // at index 0: the first draws all 6 indices through submesh 0, the second only the first
  // triangle (3 indices) through submesh 1.
  s.levels.push_back(PartLevelRecord{0, 6, 0, 1, 0.01f});
  s.levels.push_back(PartLevelRecord{0, 3, 1, 1, 0.02f});
  // Material, first index and count: both submeshes use material 0, over 6 and 3 indices.
  s.submeshes.push_back(CharacterSubmeshRecord{0, 0, 6});
  s.submeshes.push_back(CharacterSubmeshRecord{0, 0, 3});
  CharacterMaterialRecord material;
  material.name_2 = s.strings("skin");
  material.slots[0].texture = s.strings("texture:skin");
  s.materials.push_back(material);

  // The bits of i place the square's corners: i = 0, 1, 2, 3 give (0,0), (1,0), (0,1), (1,1). The
  // feminine shape narrows x by a tenth.
  for (int i = 0; i < 4; ++i) {
    const float x = static_cast<float>(i & 1);
    const float y = static_cast<float>(i >> 1);
    s.positions.push_back(Position{{x, y, 0}});
    s.feminine_positions.push_back(Position{{x * 0.9f, y, 0}});
    s.normals.push_back(OctNormal{encode_octahedral_normal(0, 0, 1)});
    s.feminine_normals.push_back(OctNormal{encode_octahedral_normal(0, 0, 1)});
    s.colours.push_back(PackedColour{{65535, 65535, 65535, 65535}});
    // The first array holds joint indices and the second their weights, so every vertex follows
    // joint 1 (spine) fully.
    s.skin.push_back(SkinWeights{{1, 0, 0, 0}, {255, 0, 0, 0}});
  }
  // Two triangles, (0,1,2) and (0,2,3), over the four corners.
  s.indices = {0, 1, 2, 0, 2, 3};
  // Part 0's morph "smile" owns one delta from index 0. That delta names vertex 2 with
  // value-initialised offsets.
  s.morphs.push_back(MorphRecord{0, s.strings("smile"), 0, 1});
  s.deltas.push_back(MorphDeltaRecord{2, {}});

  // Tags 0, 1 and 2 make each clip's samples distinct. Only walk has a stride, and wave is the one
  // that does not loop and lasts half a second.
  s.add_clip("idle", 2, 1.0f, 0.0f, true, [](auto f, auto j) { return marker_pose(f, j, 0); });
  s.add_clip("walk", 3, 1.0f, 1.0f, true, [](auto f, auto j) { return marker_pose(f, j, 1); });
  s.add_clip("wave", 2, 0.5f, 0.0f, false, [](auto f, auto j) { return marker_pose(f, j, 2); });
  return s;
}

// Takes the spec by value and writes the header counts from the vector sizes. Vertex count comes
// from positions alone; the other vertex streams are written as they stand. STR is written last
// from the strings as interned while the spec was built; nothing here interns more.
ContainerParts character_parts(CharacterSpec s) {
  CharacterHeader h;
  const auto count = [](std::size_t n) { return static_cast<std::uint32_t>(n); };
  h.joint_count = count(s.joints.size());
  h.body_count = count(s.bodies.size());
  h.part_count = count(s.parts.size());
  h.material_count = count(s.materials.size());
  h.vertex_count = count(s.positions.size());
  h.index_count = count(s.indices.size());
  h.clip_count = count(s.clips.size());
  ContainerParts parts;
  parts.kind = AssetKind::Character;
  auto& out = parts.sections;
  out.emplace_back("CHAR", records(std::vector<CharacterHeader>{h}));
  out.emplace_back("JNT ", records(s.joints));
  out.emplace_back("BODY", records(s.bodies));
  out.emplace_back("PART", records(s.parts));
  out.emplace_back("LEVL", records(s.levels));
  out.emplace_back("HIDE", records(s.hidden));
  out.emplace_back("SUBM", records(s.submeshes));
  out.emplace_back("MATL", records(s.materials));
  out.emplace_back("POS ", records(s.positions));
  out.emplace_back("NRM ", records(s.normals));
  out.emplace_back("COL ", records(s.colours));
  out.emplace_back("SKIN", records(s.skin));
  out.emplace_back("FPOS", records(s.feminine_positions));
  out.emplace_back("FNRM", records(s.feminine_normals));
  out.emplace_back("IDX ", records(s.indices));
  out.emplace_back("CLIP", records(s.clips));
  out.emplace_back("SMPL", records(s.samples));
  out.emplace_back("MRPH", records(s.morphs));
  out.emplace_back("MDLT", records(s.deltas));
  out.emplace_back("STR ", strings(s.strings.texts));
  return parts;
}

// Encodes the sections above into one character container.
Bytes character_file(const CharacterSpec& recipe) { return encode(character_parts(recipe)); }

// ---------------------------------------------------------------------------------------------
// Records written by byte offset

namespace {

// A record's file bytes, edited at byte offsets and read back through the reader's layout.
template <class R>
class RecordBytes {
 public:
  // bytes_ starts zeroed and then receives start through the reader's layout. Any offset not
  // overwritten afterwards keeps start's stored value.
  explicit RecordBytes(const R& start = R{}) { RecordLayout<R>::store(bytes_.data(), start); }
  // Offsets are bytes from the record's start. Values are stored little-endian whatever the host
  // order.
  void u32(std::size_t at, std::uint32_t v) { qm::store_le<std::uint32_t>(bytes_.data() + at, v); }
  void f32(std::size_t at, float v) { qm::store_le<float>(bytes_.data() + at, v); }
  void u8(std::size_t at, std::uint8_t v) { bytes_[at] = std::byte{v}; }
  template <std::size_t N>
  void floats(std::size_t at, const std::array<float, N>& v) {
    for (std::size_t i = 0; i < N; ++i) f32(at + 4 * i, v[i]);
  }
  // Reads the bytes back through the same layout the reader uses, so the result is the record a
  // reader would see.
  R load() const { return RecordLayout<R>::load(bytes_.data()); }

 private:
  std::array<std::byte, R::kSize> bytes_{};
};

// An absent text becomes kNoString without adding anything to the list; a present one is interned.
std::uint32_t text_or_none(StringList& strings, const std::optional<std::string>& text) {
  return text ? strings(*text) : kNoString;
}

}  // namespace

// Starts from a default record whose name is kNoString and writes each MaterialSpec field at its
// byte offset. Bytes between the written fields keep what that start record stored. The material
// name is interned even when another material already used it, and then shares its index.
CharacterMaterialRecord material_record(StringList& strings, const MaterialSpec& m) {
  CharacterMaterialRecord start;
  start.name = kNoString;
  RecordBytes<CharacterMaterialRecord> r(start);
  r.floats(0, m.base_colour);
  r.floats(16, m.emissive);
  r.f32(28, m.metallic);
  r.f32(32, m.roughness);
  r.f32(36, m.alpha_cutoff);
  r.floats(48, m.reference_colour);
  r.f32(60, m.map_mean);
  r.u32(64, m.alpha_mode);
  r.u32(68, m.flags);
  r.u32(76, strings(m.name));
  r.u8(85, m.wrap_u);
  r.u8(86, m.wrap_v);
  r.u8(87, m.filter);
  r.u32(144, m.character_flags);
  r.f32(148, m.alpha_factor);
  return r.load();
}

// Every text field goes through text_or_none, so absent name, tag, region or body become
// kNoString. Offset 8 gets kNoString in every case. The bounds take three floats each, at 64 and
// 76.
PartRecord part_record(StringList& strings, const PartSpec& p) {
  RecordBytes<PartRecord> r;
  r.u32(0, p.kind);
  r.u32(4, text_or_none(strings, p.name));
  r.u32(8, kNoString);
  r.u32(12, text_or_none(strings, p.tag));
  r.u32(16, text_or_none(strings, p.region));
  r.u32(20, text_or_none(strings, p.body));
  r.u32(24, p.first_hidden);
  r.u32(28, p.hidden_count);
  r.u32(32, p.first_vertex);
  r.u32(36, p.vertex_count);
  r.u32(40, p.first_index);
  r.u32(44, p.index_count);
  r.u32(48, p.first_submesh);
  r.u32(52, p.submesh_count);
  r.floats(64, p.box_min);
  r.floats(76, p.box_max);
  return r.load();
}

// Round-trips the clip through its bytes so that only the six bound floats at 24 and 36 change.
// The other fields stay as stored.
void set_clip_box(ClipRecord& clip, std::array<float, 3> min, std::array<float, 3> max) {
  RecordBytes<ClipRecord> r(clip);
  r.floats(24, min);
  r.floats(36, max);
  clip = r.load();
}

// ---------------------------------------------------------------------------------------------
// The dressable set

namespace {

// One entry of the dressable plan. Its position in the plan becomes the part index, which sets the
// part's x and z offsets, level errors and any morph's part.
struct DressablePart {
  std::uint32_t kind;
  std::optional<std::string> name, tag, region, body;
  std::vector<std::string> materials;  // one band of quads each
  std::vector<std::string> hides{};
  bool shared_submesh = false;  // a third submesh reusing the vertices the first two share
  std::optional<std::string> morph{};
};

// Twenty-two parts. Every material named here must be in dressable_materials, or building the
// character throws. The head is the only part with a shared submesh and has the two bands that
// needs.
std::vector<DressablePart> dressable_parts() {
  const std::nullopt_t none = std::nullopt;
  return {
      {kPartBodyRegion, "torso", none, "chest", none, {"skin"}},
      {kPartBodyRegion, "legs", none, "legs", none, {"skin"}},
      {kPartBodyRegion, "feet", none, "feet", none, {"skin"}},
      {kPartBodyRegion, "head", none, none, none, {"skin", "lips"}, {}, true},
      {kPartBodyRegion, "neck", none, "neck", none, {"skin"}},
      {kPartBodyRegion, "hands", none, "hands", "feminine", {"skin"}},
      {kPartBodyRegion, "hands", none, "hands", "masculine", {"skin"}},
      {kPartHair, "hair.short", none, "hair", none, {"hair"}},
      {kPartHair, "hair.long", none, "hair", none, {"hair"}},
      {kPartFacialHair, "moustache.thin", none, "moustache", none, {"facial_hair"}},
      {kPartFacialHair, "beard.full", none, "beard", none, {"facial_hair"}},
      {kPartFacialHair, none, "stubble", "beard", none, {"facial_hair"}},
      {kPartGarment, "shirt", none, none, none, {"cloth", "trim"}, {"chest"}},
      {kPartGarment, "trousers", none, none, none, {"cloth", "leather"}, {"legs"}},
      {kPartGarment, "cap", none, none, none, {"leather"}},
      {kPartGarment, "veil", none, none, none, {"lace"}},
      {kPartPortrait, "portrait.eye-whites", none, none, none, {"eye"}, {}, false, "blink"},
      {kPartPortrait, "portrait.pupils", none, none, none, {"eye"}, {}, false, "look"},
      {kPartPortrait, "portrait.mouth", none, none, none, {"lips"}, {}, false, "smile"},
      {kPartPortrait, "portrait.brows", none, none, none, {"brows"}, {}, false, "raise"},
      {kPartModel, "model.body", none, none, none, {"metal", "cape"}},
      {kPartModel, "model.extra", none, none, none, {"glass", "decal", "glow", "panel"}},
  };
}

// The position in this vector is the material index the submeshes use. Fields not given keep
// MaterialSpec's defaults.
std::vector<MaterialSpec> dressable_materials() {
  std::vector<MaterialSpec> m(16);
  m[0] = {.name = "skin",
          .base_colour = {0.8f, 0.6f, 0.5f, 1},
          .roughness = 0.7f,
          .character_flags = kCharacterSkinTinted};
  m[1] = {.name = "lips", .base_colour = {0.7f, 0.3f, 0.3f, 1}, .roughness = 0.5f};
  m[2] = {.name = "hair",
          .base_colour = {0.3f, 0.2f, 0.1f, 1},
          .flags = kMaterialDoubleSided,
          .character_flags = kCharacterAlphaFaded};
  m[3] = {.name = "brows",
          .base_colour = {0.2f, 0.1f, 0.1f, 1},
          .character_flags = kCharacterAlphaFaded};
  m[4] = {.name = "facial_hair",
          .base_colour = {0.25f, 0.2f, 0.15f, 1},
          .character_flags = kCharacterAlphaFaded};
  m[5] = {.name = "cloth",
          .base_colour = {0.9f, 0.9f, 0.9f, 1},
          .reference_colour = {0.6f, 0.6f, 0.6f},
          .map_mean = 0.5f,
          .flags = 32,
          .wrap_u = 1,
          .wrap_v = 2,
          .filter = 1};
  m[6] = {.name = "trim",
          .base_colour = {0.5f, 0.5f, 0.5f, 1},
          .flags = 16,
          .character_flags = kCharacterSkinTinted};
  m[7] = {.name = "lace",
          .base_colour = {1, 1, 1, 0.9f},
          .flags = kMaterialDoubleSided,
          .character_flags = kCharacterAlphaFaded};
  m[8] = {.name = "leather",
          .base_colour = {0.4f, 0.3f, 0.2f, 0.8f},
          .character_flags = kCharacterAlphaFactor,
          .alpha_factor = 0.5f};
  m[9] = {.name = "eye", .base_colour = {1, 1, 1, 1}, .flags = kMaterialUnlit};
  m[10] = {.name = "metal",
           .metallic = 1,
           .roughness = 0.3f,
           .flags = kMaterialFlatShaded,
           .wrap_u = 2,
           .wrap_v = 1};
  m[11] = {.name = "cape", .base_colour = {0.5f, 0.1f, 0.1f, 1}, .flags = kMaterialDoubleSided};
  m[12] = {.name = "glass", .base_colour = {0.8f, 0.9f, 1, 0.3f}, .alpha_mode = kAlphaBlend};
  m[13] = {.name = "decal", .alpha_cutoff = 0.3f, .alpha_mode = kAlphaMask};
  m[14] = {.name = "glow", .emissive = {1, 0.5f, 0.2f}, .flags = kMaterialUnlit};
  m[15] = {.name = "panel", .flags = kMaterialClassFour};
  return m;
}

}  // namespace

// Rejects odd grids and grids below 2 with an exception: 3 throws, 2 and 4 are accepted. Each part
// gets its own (grid + 1)² vertex sheet plus one extra vertex. Its quads are split into one band
// per material, and three index levels are built per part.
CharacterSpec dressable_character(std::uint32_t grid) {
  if (grid < 2 || grid % 2 != 0) throw std::runtime_error("the grid is an even count of 2 or more");
  CharacterSpec s;
  const auto joint = [&](std::string_view name, std::uint32_t parent, float y) {
    JointRecord j;
    j.name = s.strings(name);
    j.parent = parent;
    j.bind.translation = {0, y, 0};
    j.inverse_bind = kIdentityMat4;
    j.inverse_bind[13] = -y;
    s.joints.push_back(j);
  };
  joint("root", kNoJoint, 0);
  joint("spine", 0, 1);
  joint("hand_R", 1, 0.5f);
  joint("head", 1, 0.75f);
  // Two bodies, masculine with value 0 and feminine with value 1.
  s.bodies.push_back(BodyRecord{s.strings("masculine"), 0.0f});
  s.bodies.push_back(BodyRecord{s.strings("feminine"), 1.0f});

  const std::vector<MaterialSpec> materials = dressable_materials();
  // Records are pushed in spec order, so the index material_index returns is the record's index.
  // An unknown name throws.
  for (const MaterialSpec& m : materials) s.materials.push_back(material_record(s.strings, m));
  const auto material_index = [&](const std::string& name) {
    for (std::uint32_t i = 0; i < materials.size(); ++i) {
      if (materials[i].name == name) return i;
    }
    throw std::runtime_error("no fixture material " + name);
  };

  // For grid 2: side 3, quads 4, vertices 10, with index 9 the extra one.
  const std::uint32_t side = grid + 1;
  const std::uint32_t quads = grid * grid;
  const std::uint32_t vertices = side * side + 1;  // the last one only level 2 uses
  const std::vector<DressablePart> plan = dressable_parts();
  // Submeshes and indices of all parts' level 0 first, then levels 1 and 2 part by part, so
  // each level's runs are contiguous.
  struct Level {
    std::vector<CharacterSubmeshRecord> submeshes;
    std::vector<std::uint32_t> indices;
  };
  for (std::uint32_t p = 0; p < plan.size(); ++p) {
    const DressablePart& d = plan[p];
    // Vertices are part-local in the index lists (0 to vertices − 1). first_vertex places them in
    // the shared streams.
    const std::uint32_t first_vertex = static_cast<std::uint32_t>(s.positions.size());
    const float x0 = 0.1f * static_cast<float>(p);
    const float z = 0.01f * static_cast<float>(p);
    // The bounds start inverted so the first vertex sets them. They cover both the base position
    // and base plus feminine offset, so either body fits.
    std::array<float, 3> lo{1e30f, 1e30f, 1e30f}, hi{-1e30f, -1e30f, -1e30f};
    for (std::uint32_t v = 0; v < vertices; ++v) {
      // The extra vertex sits at col 0.5, row 1.5, half a metre below the sheet's bottom row. For
      // grid 2, ordinary vertex 4 gets col 1/2 and row 1/2, so its position is (x0 + 0.5, 0.5, z).
      const bool extra = v == side * side;
      const float col = extra ? 0.5f : static_cast<float>(v % side) / static_cast<float>(grid);
      const float row = extra ? 1.5f : static_cast<float>(v / side) / static_cast<float>(grid);
      const Position pos{{x0 + col, 1.0f - row, z}};
      // An offset added to pos, as the bounds loop below shows: x pulls in by a tenth of col, y
      // rises 0.05, z moves by 0.02 × row.
      const Position fem{{-0.1f * col, 0.05f, 0.02f * row}};
      s.positions.push_back(pos);
      s.feminine_positions.push_back(fem);
      for (int a = 0; a < 3; ++a) {
        for (const float c : {pos.xyz[a], pos.xyz[a] + fem.xyz[a]}) {
          lo[a] = std::min(lo[a], c);
          hi[a] = std::max(hi[a], c);
        }
      }
      s.normals.push_back(OctNormal{encode_octahedral_normal(0, 0, 1)});
      s.feminine_normals.push_back(OctNormal{encode_octahedral_normal(0, 0.6f, 0.8f)});
      // Red steps 0 to 59000 in thousands by v % 60, and green is its complement: v = 61 gives
      // 1000 and 64535. Alpha cycles through kDressableAlphas by v.
      const auto c = static_cast<std::uint16_t>(1000 * (v % 60));
      s.colours.push_back(PackedColour{{c, static_cast<std::uint16_t>(65535 - c), 30000,
                                        kDressableAlphas[v % kDressableAlphas.size()]}});
      // Two joints per vertex, v % 4 and the next, weighted 200 and 55, which sum to 255. Vertex 3
      // binds joints 3 and 0.
      s.skin.push_back(SkinWeights{
          {static_cast<std::uint8_t>(v % 4), static_cast<std::uint8_t>((v + 1) % 4), 0, 0},
          {200, 55, 0, 0}});
    }

    // Quad q (row-major) of band b; its two triangles.
    const auto corner = [&](std::uint32_t q, std::uint32_t k) {
      // Quad q sits at row q / grid and column q % grid, and k picks top-left, top-right,
      // bottom-left or bottom-right. For grid 2, quad 3 is row 1, column 1, with corners 4, 5, 7,
      // 8.
      const std::uint32_t r = q / grid, c = q % grid;
      const std::uint32_t tl = r * side + c;
      const std::array<std::uint32_t, 4> corners{tl, tl + 1, tl + side, tl + side + 1};
      return corners[k];
    };
    // Band b covers quads b·quads/bands up to (b+1)·quads/bands. The integer division lets the
    // bands tile every quad once: 16 quads in 3 bands give [0,5), [5,10), [10,16).
    const auto bands = static_cast<std::uint32_t>(d.materials.size());
    const auto band_quads = [&](std::uint32_t b) {
      return std::pair{b * quads / bands, (b + 1) * quads / bands};
    };
    std::array<Level, 3> levels;
    for (std::uint32_t b = 0; b < bands; ++b) {
      const std::uint32_t material = material_index(d.materials[b]);
      const auto [q0, q1] = band_quads(b);
      // Per band, level 0 draws both triangles of every quad and level 1 one triangle per quad
      // (tl, bl, tr). Level 2 draws a single triangle from the band's first quad, then breaks out
      // of the loop.
      for (std::uint32_t l = 0; l < 3; ++l) {
        Level& level = levels[l];
        // Relative to this part's list for the level; it is shifted into IDX when the levels are
        // appended below.
        const auto first = static_cast<std::uint32_t>(level.indices.size());
        for (std::uint32_t q = q0; q < q1; ++q) {
          const std::uint32_t tl = corner(q, 0), tr = corner(q, 1), bl = corner(q, 2),
                              br = corner(q, 3);
          if (l == 2) {
            // Band 0's level-2 triangle swaps the top-right corner for the extra vertex.
            level.indices.insert(level.indices.end(), {tl, bl, b == 0 ? vertices - 1 : tr});
            break;
          }
          level.indices.insert(level.indices.end(), {tl, bl, tr});
          if (l == 0) level.indices.insert(level.indices.end(), {tr, bl, br});
        }
        // Each band adds one submesh per level, so a level holds one submesh per material, in plan
        // order.
        level.submeshes.push_back(CharacterSubmeshRecord{
            material, first, static_cast<std::uint32_t>(level.indices.size()) - first});
      }
    }
    // Added after every band, so it is the last level-0 submesh, and levels 1 and 2 get none. For
    // grid 2 the head's band 1 starts at quad 2, giving triangle (3, 4, 6). Vertices 3 and 4 are
    // also quad 0's and quad 1's bottom corners.
    if (d.shared_submesh) {
      // The first quad of band 1 starts on a row band 0 ends on: its top corners belong to
      // both bands.
      const std::uint32_t q = band_quads(1).first;
      Level& level = levels[0];
      const auto first = static_cast<std::uint32_t>(level.indices.size());
      level.indices.insert(level.indices.end(), {corner(q, 0), corner(q, 1), corner(q, 2)});
      level.submeshes.push_back(CharacterSubmeshRecord{material_index(d.materials[1]), first, 3});
    }
    // Submesh index runs are absolute in IDX.
    std::array<PartLevelRecord, 3> runs{};
    // Appends this part's level 0, 1 and 2 lists to IDX in that order, shifting each submesh's
    // first index by the IDX size before it. If IDX already holds 100 indices, a submesh starting
    // at 6 becomes 106.
    for (std::uint32_t l = 0; l < 3; ++l) {
      Level& level = levels[l];
      const auto index_base = static_cast<std::uint32_t>(s.indices.size());
      const auto submesh_base = static_cast<std::uint32_t>(s.submeshes.size());
      for (CharacterSubmeshRecord sub : level.submeshes) {
        sub.first_index += index_base;
        s.submeshes.push_back(sub);
      }
      s.indices.insert(s.indices.end(), level.indices.begin(), level.indices.end());
      runs[l] = PartLevelRecord{index_base, static_cast<std::uint32_t>(level.indices.size()),
                                submesh_base, static_cast<std::uint32_t>(level.submeshes.size()),
                                0.01f * static_cast<float>(l) * static_cast<float>(p + 1)};
    }
    // Only levels 1 and 2 go into LEVL, two per part in part order. Level 0's runs are carried by
    // the part record itself.
    s.levels.push_back(runs[1]);
    s.levels.push_back(runs[2]);

    // first_hidden is read before this part's hides are appended, so it points at them. A part
    // with no hides gets a count of 0 at the current end.
    PartSpec record{.kind = d.kind,
                    .name = d.name,
                    .tag = d.tag,
                    .region = d.region,
                    .body = d.body,
                    .first_hidden = static_cast<std::uint32_t>(s.hidden.size()),
                    .hidden_count = static_cast<std::uint32_t>(d.hides.size()),
                    .first_vertex = first_vertex,
                    .vertex_count = vertices,
                    .first_index = runs[0].first_index,
                    .index_count = runs[0].index_count,
                    .first_submesh = runs[0].first_submesh,
                    .submesh_count = runs[0].submesh_count,
                    .box_min = lo,
                    .box_max = hi};
    for (const std::string& region : d.hides) s.hidden.push_back(HiddenRegion{s.strings(region)});
    s.parts.push_back(part_record(s.strings, record));
    // A morph moves the part's first two vertices by (0.01, 0, −0.02), stored as float bit
    // patterns. The MorphRecord names part p, the first of its deltas and a count of 2.
    if (d.morph) {
      const auto first = static_cast<std::uint32_t>(s.deltas.size());
      for (std::uint32_t v = 0; v < 2; ++v) {
        s.deltas.push_back(MorphDeltaRecord{
            first_vertex + v,
            {std::bit_cast<std::uint32_t>(0.01f), 0, std::bit_cast<std::uint32_t>(-0.02f)}});
      }
      s.morphs.push_back(MorphRecord{p, s.strings(*d.morph), first, 2});
    }
  }

  // Every clip here loops, lasts one second and carries marker samples with its tag, then gets its
  // bounds written by byte offset.
  const auto add = [&](std::string_view name, std::uint32_t frames, float stride, float tag,
                       std::array<float, 3> min, std::array<float, 3> max) {
    const std::uint32_t i = s.add_clip(name, frames, 1.0f, stride, true,
                                       [tag](auto f, auto j) { return marker_pose(f, j, tag); });
    set_clip_box(s.clips[i], min, max);
  };
  add("idle", 2, 0.0f, 0, {-1.0f, -0.1f, -0.5f}, {1.5f, 2.0f, 0.5f});
  add("walk", 3, 1.0f, 1, {-1.2f, -0.2f, -0.6f}, {1.6f, 2.1f, 0.6f});
  add("run", 3, 2.0f, 2, {-1.4f, -0.3f, -0.8f}, {1.8f, 2.2f, 0.8f});
  return s;
}

// ---------------------------------------------------------------------------------------------
// The figure set

namespace {

using Vec3 = std::array<float, 3>;

// The enumerators are joint indices in kFigureBones order, which is also the order
// figure_character pushes joints. kFigureJoints is the count, 16.
enum FigureJoint : std::uint8_t {
  kRoot,
  kPelvis,
  kSpine,
  kHead,
  kUpperArmL,
  kForearmL,
  kHandL,
  kUpperArmR,
  kForearmR,
  kHandR,
  kThighL,
  kShinL,
  kFootL,
  kThighR,
  kShinR,
  kFootR,
  kFigureJoints
};

// parent is a joint index or kNoJoint. Each bone's local offset is its position minus its
// parent's, computed where it is needed.
struct FigureBone {
  std::string_view name;
  std::uint32_t parent;
  Vec3 at;  // in the bind pose
};

// Left is +x: the figure faces +z with y up.
constexpr std::array<FigureBone, kFigureJoints> kFigureBones{{
    {"root", kNoJoint, {0, 0, 0}},
    {"pelvis", kRoot, {0, 0.95f, 0}},
    {"spine", kPelvis, {0, 1.1f, 0}},
    {"head", kSpine, {0, 1.5f, 0}},
    {"upper_arm_L", kSpine, {0.225f, 1.45f, 0}},
    {"forearm_L", kUpperArmL, {0.225f, 1.16f, 0}},
    {"hand_L", kForearmL, {0.225f, 0.9f, 0}},
    {"upper_arm_R", kSpine, {-0.225f, 1.45f, 0}},
    {"forearm_R", kUpperArmR, {-0.225f, 1.16f, 0}},
    {"hand_R", kForearmR, {-0.225f, 0.9f, 0}},
    {"thigh_L", kPelvis, {0.09f, 0.9f, 0}},
    {"shin_L", kThighL, {0.09f, 0.49f, 0}},
    {"foot_L", kShinL, {0.09f, 0.08f, 0}},
    {"thigh_R", kPelvis, {-0.09f, 0.9f, 0}},
    {"shin_R", kThighR, {-0.09f, 0.49f, 0}},
    {"foot_R", kShinR, {-0.09f, 0.08f, 0}},
}};

// A box skinned whole to one joint.
struct FigureBox {
  std::uint8_t joint;
  std::string_view material;
  Vec3 lo, hi;
};

// `box` mirrored across x = 0 onto `joint`.
FigureBox mirrored(const FigureBox& box, std::uint8_t joint) {
  // Negates x and swaps the x ends so lo stays the lower side. The upper arm's 0.19 to 0.27
  // becomes −0.27 to −0.19.
  return {
      joint, box.material, {-box.hi[0], box.lo[1], box.lo[2]}, {-box.lo[0], box.hi[1], box.hi[2]}};
}

// `box` grown by `by` on every side (a garment over a bone).
FigureBox grown(const FigureBox& box, std::string_view material, float by) {
  // Keeps the joint and takes a new material. Growing the chest by 0.015 turns x −0.185…0.185 into
  // −0.2…0.2.
  return {box.joint,
          material,
          {box.lo[0] - by, box.lo[1] - by, box.lo[2] - by},
          {box.hi[0] + by, box.hi[1] + by, box.hi[2] + by}};
}

// The bare body's boxes, left side only where there are two.
const FigureBox kPelvisBox{kPelvis, "skin", {-0.16f, 0.86f, -0.1f}, {0.16f, 1.1f, 0.1f}};
// Left-side boxes sit on +x; their right twins come from mirrored.
const FigureBox kChestBox{kSpine, "skin", {-0.185f, 1.1f, -0.11f}, {0.185f, 1.47f, 0.11f}};
const FigureBox kUpperArmBox{kUpperArmL, "skin", {0.19f, 1.17f, -0.05f}, {0.27f, 1.47f, 0.05f}};
const FigureBox kForearmBox{kForearmL, "skin", {0.195f, 0.91f, -0.045f}, {0.255f, 1.17f, 0.045f}};
const FigureBox kHandBox{kHandL, "skin", {0.2f, 0.74f, -0.035f}, {0.25f, 0.91f, 0.045f}};
const FigureBox kThighBox{kThighL, "skin", {0.025f, 0.49f, -0.075f}, {0.155f, 0.9f, 0.075f}};
const FigureBox kShinBox{kShinL, "skin", {0.035f, 0.08f, -0.06f}, {0.145f, 0.49f, 0.06f}};
const FigureBox kFootBox{kFootL, "skin", {0.03f, 0.0f, -0.07f}, {0.15f, 0.08f, 0.19f}};

// Like a dressable part, but its geometry is a list of boxes. Each box's material picks the
// submesh it lands in.
struct FigurePart {
  std::uint32_t kind;
  std::optional<std::string> name, tag, region, body;
  std::vector<FigureBox> boxes;
  std::vector<std::string> hides{};
};

// Sixteen parts, with the same kinds, names, regions, bodies and hides as the first sixteen
// dressable parts, in the same order.
std::vector<FigurePart> figure_parts() {
  const std::nullopt_t none = std::nullopt;
  // A left box followed by its mirror on the right joint.
  const auto pair = [](const FigureBox& left, std::uint8_t right) {
    return std::vector<FigureBox>{left, mirrored(left, right)};
  };
  const auto join = [](std::initializer_list<std::vector<FigureBox>> lists) {
    std::vector<FigureBox> out;
    for (const auto& list : lists) out.insert(out.end(), list.begin(), list.end());
    return out;
  };
  // Narrows the hand box by width on both x sides: 0.005 makes the feminine hand x 0.205 to 0.245.
  const auto hands = [&](float width) {
    FigureBox hand = kHandBox;
    hand.lo[0] += width;
    hand.hi[0] -= width;
    return join({pair(kForearmBox, kForearmR), pair(hand, kHandR)});
  };
  const FigureBox head{kHead, "skin", {-0.1f, 1.53f, -0.11f}, {0.1f, 1.8f, 0.11f}};
  // A cloth box 0.015 larger than the bone's box, on both sides of the body.
  const auto sleeve = [&](const FigureBox& bone, std::uint8_t right) {
    return pair(grown(bone, "cloth", 0.015f), right);
  };
  return {
      {kPartBodyRegion, "torso", none, "chest", none,
       join({{kPelvisBox, kChestBox}, pair(kUpperArmBox, kUpperArmR)})},
      {kPartBodyRegion, "legs", none, "legs", none,
       join({pair(kThighBox, kThighR), pair(kShinBox, kShinR)})},
      {kPartBodyRegion, "feet", none, "feet", none, pair(kFootBox, kFootR)},
      {kPartBodyRegion,
       "head",
       none,
       none,
       none,
       {head,
        {kHead, "lips", {-0.035f, 1.585f, 0.105f}, {0.035f, 1.605f, 0.12f}},
        {kHead, "eye", {0.025f, 1.68f, 0.105f}, {0.06f, 1.7f, 0.115f}},
        {kHead, "eye", {-0.06f, 1.68f, 0.105f}, {-0.025f, 1.7f, 0.115f}}}},
      {kPartBodyRegion,
       "neck",
       none,
       "neck",
       none,
       {{kSpine, "skin", {-0.05f, 1.46f, -0.05f}, {0.05f, 1.54f, 0.05f}}}},
      {kPartBodyRegion, "hands", none, "hands", "feminine", hands(0.005f)},
      {kPartBodyRegion, "hands", none, "hands", "masculine", hands(0)},
      {kPartHair,
       "hair.short",
       none,
       "hair",
       none,
       {{kHead, "hair", {-0.11f, 1.74f, -0.12f}, {0.11f, 1.83f, 0.12f}},
        {kHead, "hair", {-0.11f, 1.6f, -0.125f}, {0.11f, 1.74f, -0.08f}}}},
      {kPartHair,
       "hair.long",
       none,
       "hair",
       none,
       {{kHead, "hair", {-0.115f, 1.74f, -0.125f}, {0.115f, 1.84f, 0.125f}},
        {kHead, "hair", {-0.125f, 1.36f, -0.15f}, {0.125f, 1.74f, -0.08f}}}},
      {kPartFacialHair,
       "moustache.thin",
       none,
       "moustache",
       none,
       {{kHead, "facial_hair", {-0.045f, 1.607f, 0.108f}, {0.045f, 1.622f, 0.124f}}}},
      {kPartFacialHair,
       "beard.full",
       none,
       "beard",
       none,
       {{kHead, "facial_hair", {-0.095f, 1.52f, 0.03f}, {0.095f, 1.583f, 0.125f}}}},
      {kPartFacialHair,
       none,
       "stubble",
       "beard",
       none,
       {{kHead, "facial_hair", {-0.1f, 1.535f, 0.06f}, {0.1f, 1.6f, 0.113f}}}},
      {kPartGarment,
       "shirt",
       none,
       none,
       none,
       join({{grown(kPelvisBox, "cloth", 0.015f), grown(kChestBox, "cloth", 0.015f)},
             sleeve(kUpperArmBox, kUpperArmR),
             {{kSpine, "trim", {-0.075f, 1.47f, -0.075f}, {0.075f, 1.5f, 0.075f}}}}),
       {"chest"}},
      {kPartGarment,
       "trousers",
       none,
       none,
       none,
       join({{{kPelvis, "cloth", {-0.172f, 0.83f, -0.112f}, {0.172f, 0.93f, 0.112f}},
              {kPelvis, "leather", {-0.18f, 0.9f, -0.12f}, {0.18f, 0.94f, 0.12f}}},
             sleeve(kThighBox, kThighR),
             sleeve(kShinBox, kShinR)}),
       {"legs"}},
      {kPartGarment,
       "cap",
       none,
       none,
       none,
       {{kHead, "leather", {-0.115f, 1.75f, -0.125f}, {0.115f, 1.85f, 0.125f}},
        {kHead, "leather", {-0.1f, 1.75f, 0.12f}, {0.1f, 1.77f, 0.22f}}}},
      {kPartGarment,
       "veil",
       none,
       none,
       none,
       {{kHead, "lace", {-0.115f, 1.52f, 0.115f}, {0.115f, 1.72f, 0.125f}}}},
  };
}

// Nine materials. Every box material in figure_parts must be one of these names, or
// figure_character throws.
std::vector<MaterialSpec> figure_materials() {
  return {
      {.name = "skin",
       .base_colour = {0.8f, 0.6f, 0.5f, 1},
       .roughness = 0.7f,
       .character_flags = kCharacterSkinTinted},
      {.name = "lips", .base_colour = {0.6f, 0.25f, 0.25f, 1}, .roughness = 0.5f},
      {.name = "eye", .base_colour = {0.9f, 0.9f, 0.9f, 1}, .roughness = 0.3f},
      {.name = "hair",
       .base_colour = {0.3f, 0.2f, 0.1f, 1},
       .roughness = 0.8f,
       .character_flags = kCharacterAlphaFaded},
      {.name = "facial_hair",
       .base_colour = {0.25f, 0.2f, 0.15f, 1},
       .roughness = 0.8f,
       .character_flags = kCharacterAlphaFaded},
      {.name = "cloth", .base_colour = {0.9f, 0.9f, 0.9f, 1}, .roughness = 0.8f},
      {.name = "trim", .base_colour = {0.6f, 0.6f, 0.6f, 1}, .roughness = 0.6f},
      {.name = "leather", .base_colour = {0.4f, 0.3f, 0.2f, 1}, .roughness = 0.5f},
      {.name = "lace",
       .base_colour = {1, 1, 1, 1},
       .flags = kMaterialDoubleSided,
       .character_flags = kCharacterAlphaFaded},
  };
}

// A rotation of `angle` radians about the x axis (positive turns +y toward +z).
std::array<float, 4> about_x(float angle) {
  // A unit quaternion with w last; an angle of 0 gives (0, 0, 0, 1), no turn.
  return {std::sin(angle / 2), 0, 0, std::cos(angle / 2)};
}

// A clip's swing of the limbs.
struct Gait {
  float legs = 0;    // thigh swing, radians either way
  float knees = 0;   // shin bend behind a leg that swings back
  float arms = 0;    // upper arm swing, against the leg of its side
  float elbows = 0;  // forearm bend, forward
  float lean = 0;    // spine lean, forward
  float breath = 0;  // spine sway of an idle
};

// A joint's local pose at `phase` (0 to 1 over the cycle): its bind offset from its parent,
// turned by the gait. Forward is a negative turn about x for a limb that hangs down.
JointTransform figure_pose(const Gait& gait, float phase, std::uint32_t joint) {
  // swing = sin(2π·phase): 0 at phase 0, 1 at 0.25, −1 at 0.75. Thighs turn opposite ways, each
  // arm turns with the far leg, and a shin bends only while its thigh's turn is positive. For walk
  // at phase 0.25, the left thigh turns −0.4, the right +0.4, and only the right shin bends, by
  // 0.35. Forearms hold a constant bend, and joints not listed get only their translation.
  constexpr float kTau = 6.2831853f;
  const float swing = std::sin(kTau * phase);
  const FigureBone& bone = kFigureBones.at(joint);
  JointTransform t;
  if (bone.parent != kNoJoint) {
    // The root keeps JointTransform's default translation; every other joint carries its bind
    // offset from its parent.
    const Vec3& parent = kFigureBones.at(bone.parent).at;
    t.translation = {bone.at[0] - parent[0], bone.at[1] - parent[1], bone.at[2] - parent[2]};
  }
  switch (joint) {
    case kSpine: t.rotation = about_x(gait.lean + gait.breath * swing); break;
    case kThighL: t.rotation = about_x(-gait.legs * swing); break;
    case kThighR: t.rotation = about_x(gait.legs * swing); break;
    case kShinL: t.rotation = about_x(gait.knees * std::max(0.0f, -swing)); break;
    case kShinR: t.rotation = about_x(gait.knees * std::max(0.0f, swing)); break;
    case kUpperArmL: t.rotation = about_x(gait.arms * swing); break;
    case kUpperArmR: t.rotation = about_x(-gait.arms * swing); break;
    case kForearmL:
    case kForearmR: t.rotation = about_x(-gait.elbows); break;
    default: break;
  }
  return t;
}

// Every joint's local pose at `phase`, the pelvis lowered or raised so that the lowest corner
// of the feet and shins touches y = 0: a swung leg reaches further down than a hanging one.
std::vector<JointTransform> planted_pose(const Gait& gait, float phase) {
  // Each bone's parent comes earlier in kFigureBones, so models[parent] is ready when a child
  // multiplies onto it.
  std::vector<JointTransform> locals;
  for (std::uint32_t j = 0; j < kFigureJoints; ++j) locals.push_back(figure_pose(gait, phase, j));
  std::array<Mat4, kFigureJoints> models{};
  for (std::uint32_t j = 0; j < kFigureJoints; ++j) {
    const Mat4 local = transform_matrix(locals[j]);
    const std::uint32_t parent = kFigureBones[j].parent;
    models[j] = parent == kNoJoint ? local : mat4_mul(models[parent], local);
  }
  float lowest = 1e30f;
  for (const FigureBox& left : {kShinBox, kFootBox}) {
    for (const FigureBox& box : {left, mirrored(left, left.joint == kShinL ? kShinR : kFootR)}) {
      const Vec3& at = kFigureBones[box.joint].at;
      const Mat4& m = models[box.joint];
      for (int corner = 0; corner < 8; ++corner) {
        // Corner bits 1, 2 and 4 pick the high x, y and z side. Corners are moved into the joint's
        // frame by subtracting its bind position, and only the y row of the posed matrix (elements
        // 1, 5, 9, 13) is applied.
        const Vec3 p{(corner & 1 ? box.hi[0] : box.lo[0]) - at[0],
                     (corner & 2 ? box.hi[1] : box.lo[1]) - at[1],
                     (corner & 4 ? box.hi[2] : box.lo[2]) - at[2]};
        lowest = std::min(lowest, m[1] * p[0] + m[5] * p[1] + m[9] * p[2] + m[13]);
      }
    }
  }
  // Moving the pelvis moves every shin and foot, which all hang from it. With a zero gait the foot
  // boxes' lowest corners are already at y = 0, so lowest is 0 and the pelvis stays where its bind
  // puts it.
  locals[kPelvis].translation[1] -= lowest;
  return locals;
}

}  // namespace

// Joints follow kFigureBones order. The inverse bind undoes the bone's full bind position, not
// just its offset. Each part's boxes become six flat faces, with one submesh per material. Clips
// sample planted poses 30 times a second.
CharacterSpec figure_character() {
  CharacterSpec s;
  for (const FigureBone& bone : kFigureBones) {
    JointRecord j;
    j.name = s.strings(bone.name);
    j.parent = bone.parent;
    if (bone.parent != kNoJoint) {
      const Vec3& parent = kFigureBones.at(bone.parent).at;
      j.bind.translation = {bone.at[0] - parent[0], bone.at[1] - parent[1], bone.at[2] - parent[2]};
    }
    j.inverse_bind = kIdentityMat4;
    // Elements 12 to 14 hold the translation, set to minus the bone's bind position: −0.95 in y
    // for the pelvis.
    for (int a = 0; a < 3; ++a) j.inverse_bind[12 + a] = -bone.at[a];
    s.joints.push_back(j);
  }
  s.bodies.push_back(BodyRecord{s.strings("masculine"), 0.0f});
  s.bodies.push_back(BodyRecord{s.strings("feminine"), 1.0f});

  const std::vector<MaterialSpec> materials = figure_materials();
  for (const MaterialSpec& m : materials) s.materials.push_back(material_record(s.strings, m));
  // Indices follow figure_materials order, matching the records pushed just above.
  const auto material_index = [&](std::string_view name) {
    for (std::uint32_t i = 0; i < materials.size(); ++i) {
      if (materials[i].name == name) return i;
    }
    throw std::runtime_error(fmt::format("no figure material {}", name));
  };

  // Each box face has its own four corners, so that it shades flat.
  struct Face {
    Vec3 normal;
    std::array<Vec3, 4> corners;  // in 0/1 per axis: 0 the box's low side, 1 its high side
  };
  static constexpr std::array<Face, 6> kFaces{{
      {{1, 0, 0}, {{{1, 0, 0}, {1, 1, 0}, {1, 1, 1}, {1, 0, 1}}}},
      {{-1, 0, 0}, {{{0, 0, 0}, {0, 0, 1}, {0, 1, 1}, {0, 1, 0}}}},
      {{0, 1, 0}, {{{0, 1, 0}, {0, 1, 1}, {1, 1, 1}, {1, 1, 0}}}},
      {{0, -1, 0}, {{{0, 0, 0}, {1, 0, 0}, {1, 0, 1}, {0, 0, 1}}}},
      {{0, 0, 1}, {{{0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}}}},
      {{0, 0, -1}, {{{0, 0, 0}, {0, 1, 0}, {1, 1, 0}, {1, 0, 0}}}},
  }};
  // The feminine shape: shoulders a little narrower, hips a little wider, a little shorter.
  const auto feminine = [](const Vec3& p) {
    // Above 1.1 m x pulls in by a tenth and between 0.8 and 1.1 m it widens by 8 %; y drops by 3 %
    // everywhere. The left shoulder corner (0.27, 1.47, 0) moves by (−0.027, −0.0441, 0).
    const float across = p[1] > 1.1f ? -0.1f : (p[1] > 0.8f ? 0.08f : 0.0f);
    return Vec3{across * p[0], -0.03f * p[1], 0.0f};
  };

  // Each box adds 24 vertices and 36 indices. The torso's four skin boxes give 96 vertices, 144
  // indices and one submesh.
  for (const FigurePart& part : figure_parts()) {
    const auto first_vertex = static_cast<std::uint32_t>(s.positions.size());
    const auto first_index = static_cast<std::uint32_t>(s.indices.size());
    const auto first_submesh = static_cast<std::uint32_t>(s.submeshes.size());
    Vec3 lo{1e30f, 1e30f, 1e30f}, hi{-1e30f, -1e30f, -1e30f};
    // One submesh per material, in the order the part's boxes first use them.
    std::vector<std::string_view> order;
    for (const FigureBox& box : part.boxes) {
      // First use decides order: the head's boxes give submeshes skin, lips, eye.
      if (std::ranges::find(order, box.material) == order.end()) order.push_back(box.material);
    }
    for (const std::string_view material : order) {
      const auto submesh_first = static_cast<std::uint32_t>(s.indices.size());
      for (const FigureBox& box : part.boxes) {
        if (box.material != material) continue;
        for (const Face& face : kFaces) {
          // Part-local, like the dressable parts' indices.
          const auto base = static_cast<std::uint32_t>(s.positions.size()) - first_vertex;
          for (const Vec3& c : face.corners) {
            Position pos;
            for (int a = 0; a < 3; ++a) pos.xyz[a] = c[a] > 0 ? box.hi[a] : box.lo[a];
            const Vec3 fem = feminine(pos.xyz);
            s.positions.push_back(pos);
            s.feminine_positions.push_back(Position{fem});
            for (int a = 0; a < 3; ++a) {
              for (const float v : {pos.xyz[a], pos.xyz[a] + fem[a]}) {
                lo[a] = std::min(lo[a], v);
                hi[a] = std::max(hi[a], v);
              }
            }
            const OctNormal normal{
                encode_octahedral_normal(face.normal[0], face.normal[1], face.normal[2])};
            s.normals.push_back(normal);
            s.feminine_normals.push_back(normal);
            s.colours.push_back(PackedColour{{65535, 65535, 65535, 65535}});
            s.skin.push_back(SkinWeights{{box.joint, 0, 0, 0}, {255, 0, 0, 0}});
          }
          // Two triangles per face, fanned from its first corner.
          s.indices.insert(s.indices.end(), {base, base + 1, base + 2, base, base + 2, base + 3});
        }
      }
      s.submeshes.push_back(
          CharacterSubmeshRecord{material_index(material), submesh_first,
                                 static_cast<std::uint32_t>(s.indices.size()) - submesh_first});
    }
    // Both coarser levels reuse these whole-part runs with errors 0.005 and 0.01.
    const auto index_count = static_cast<std::uint32_t>(s.indices.size()) - first_index;
    const auto submesh_count = static_cast<std::uint32_t>(s.submeshes.size()) - first_submesh;
    // Boxes need no simplifying: the coarser levels draw the same runs.
    for (const float error : {0.005f, 0.01f}) {
      s.levels.push_back(
          PartLevelRecord{first_index, index_count, first_submesh, submesh_count, error});
    }
    // vertex_count is 24 per box, as appended above; bounds include the feminine offsets.
    PartSpec record{.kind = part.kind,
                    .name = part.name,
                    .tag = part.tag,
                    .region = part.region,
                    .body = part.body,
                    .first_hidden = static_cast<std::uint32_t>(s.hidden.size()),
                    .hidden_count = static_cast<std::uint32_t>(part.hides.size()),
                    .first_vertex = first_vertex,
                    .vertex_count = static_cast<std::uint32_t>(s.positions.size()) - first_vertex,
                    .first_index = first_index,
                    .index_count = index_count,
                    .first_submesh = first_submesh,
                    .submesh_count = submesh_count,
                    .box_min = lo,
                    .box_max = hi};
    for (const std::string& region : part.hides)
      s.hidden.push_back(HiddenRegion{s.strings(region)});
    s.parts.push_back(part_record(s.strings, record));
  }

  const auto add = [&](std::string_view name, float duration, float stride, const Gait& gait,
                       Vec3 min, Vec3 max) {
    // 30 samples a second, the last one closing the cycle.
    const auto frames = static_cast<std::uint32_t>(std::lround(duration * 30.0f)) + 1;
    // Poses are worked out before add_clip, whose callback only copies them out by frame and
    // joint.
    std::vector<std::vector<JointTransform>> poses;
    for (std::uint32_t f = 0; f < frames; ++f) {
      poses.push_back(planted_pose(gait, static_cast<float>(f) / static_cast<float>(frames - 1)));
    }
    const std::uint32_t i =
        s.add_clip(name, frames, duration, stride, true,
                   [&](std::uint32_t f, std::uint32_t j) { return poses[f][j]; });
    set_clip_box(s.clips[i], min, max);
  };
  add("idle", 2.0f, 0.0f, {.arms = 0.04f, .elbows = 0.1f, .breath = 0.02f}, {-0.4f, -0.05f, -0.3f},
      {0.4f, 1.9f, 0.3f});
  add("walk", 1.0f, 1.4f, {.legs = 0.4f, .knees = 0.35f, .arms = 0.35f, .elbows = 0.25f},
      {-0.45f, -0.05f, -0.6f}, {0.45f, 1.9f, 0.6f});
  add("run", 0.7f, 3.0f,
      {.legs = 0.65f, .knees = 0.9f, .arms = 0.6f, .elbows = 1.1f, .lean = 0.15f},
      {-0.45f, -0.05f, -0.8f}, {0.45f, 1.9f, 0.8f});
  return s;
}

// ---------------------------------------------------------------------------------------------
// The catalogue

CatalogueSpec sample_catalogue() {
  // One or a few records of each catalogue kind, every text interned into c.strings. The pairs and
  // equipment ranges read as first index and count, the way the helpers in dressable_catalogue
  // build them: the shirt's {0, 1} is pair 0 alone, and Ada's equipment {1, 2} is pairs 1 and 2.
  CatalogueSpec c;
  auto& t = c.strings;
  c.header.header_word = 0xC0FFEE;

  c.pairs.push_back({t("colour"), t("red")});
  c.pairs.push_back({t("body"), t("shirt")});
  c.pairs.push_back({t("feet"), t("boots")});

  // Ten raw bytes 0 to 9, written as the SEAC section unchanged rather than as records.
  c.sea = Bytes(10);
  for (std::size_t i = 0; i < c.sea.size(); ++i) c.sea[i] = static_cast<std::byte>(i);
  PlanetRecord planet{.name = t("ring"), .text_4 = t("The Ring"), .text_8 = t("planet:ring")};
  planet.flag = 1;
  planet.sea = 1;
  planet.extent = {2, 3};
  planet.word_56 = 56;
  planet.cells_offset = 4;
  c.planets.push_back(planet);

  c.areas.push_back(
      AreaRecord{.name = t("dock"), .text_4 = t("The Dock"), .text_16 = t("world:dock")});
  c.wearables.push_back(WearableRecord{.name = t("shirt"),
                                       .text_4 = t("A shirt"),
                                       .body_slot = t("body"),
                                       .flags = 1,
                                       .pairs = {0, 1}});
  c.appearance.push_back(AppearanceRecord{t("skin"), t("pale"), t("#f0d0c0")});
  c.appearance.push_back(AppearanceRecord{t("hairColour"), t("black"), t("#101010")});

  c.bones.push_back({t("hand_R")});
  c.idles.push_back(
      NpcIdleRecord{.clip = t("wave"), .mode = 0, .every = {2, 4}, .weight = 1, .bones = {0, 1}});
  c.idles.push_back(NpcIdleRecord{
      .clip = t("idle"), .mode = 1, .every = {1, 1}, .weight = 0.5f, .bones = {0, 0}});

  NpcRecord by_look{.name = t("Ada"), .text_4 = t("npc:ada")};
  by_look.look = {t("masculine"), t("pale"), kNoString, t("short"),
                  t("black"),     t("none"), kNoString, t("full")};
  by_look.equipment = {1, 2};
  by_look.idles = {0, 2};
  by_look.text_72 = t("greeting");
  c.npcs.push_back(by_look);
  NpcRecord by_set{.name = t("Crew"), .text_4 = t("npc:crew")};
  by_set.look.fill(0xDEADBEEF);  // not read in the set form
  by_set.set = t("character:crew");
  by_set.idles = {1, 1};
  c.npcs.push_back(by_set);

  c.placements.push_back(PlacementRecord{
      .name = t("Ada"), .text_4 = t("dock"), .text_8 = t("spawn"), .facing = 3, .flags = 2});
  c.sound_files.push_back({t("sound:hum-1")});
  c.sound_files.push_back({t("sound:hum-2")});
  c.sounds.push_back(SoundRecord{
      .name = t("hum"), .bus = 4, .flags = 4 | 1, .value_16 = 0.5f, .rolloff = 2, .files = {0, 2}});
  c.beside.push_back({{7, 8}});
  PropRecord prop{.name = t("crate"), .text_4 = t("A crate")};
  prop.flags = 1 | 2 | 16;
  prop.attachment_name = t("lamp");
  prop.beside = {0, 1};
  prop.attachment_words.fill(3);
  c.props.push_back(prop);
  c.nodes.push_back(NodeRecord{.name = t("n1"), .text_4 = t("node")});
  c.walls.push_back(WallRecord{.name = t("wall"), .flag = 1});
  c.entities.push_back(EntityRecord{.name = t("door"), .text_4 = t("entity:door")});
  c.item_looks.push_back(ItemLookRecord{.word_0 = 1, .name = t("item:cup")});
  c.items.push_back(ItemRecord{.name = t("cup"), .looks = {0, 1}});
  c.unlocks.push_back(SkillUnlockRecord{.name = t("brew"), .word_4 = 5, .text_8 = t("cup")});
  c.skills.push_back(SkillRecord{t("cooking"), t("Cooking"), t("kitchen"), t("icon:cook"), {0, 1}});
  WheelRecord wheel{.name = t("front"), .value_12 = 0.4f, .flag = 1, .blocks = 1};
  wheel.block_a.fill(9);
  c.wheels.push_back(wheel);
  c.lamps.push_back({{1, 2, 3}});
  c.vehicles.push_back(VehicleRecord{.name = t("cart"),
                                     .text_4 = t("A cart"),
                                     .text_8 = t("mesh:cart"),
                                     .value_12 = 2.0f,
                                     .wheels = {0, 1},
                                     .lamps = {0, 1}});
  return c;
}

CatalogueSpec dressable_catalogue() {
  CatalogueSpec c;
  auto& t = c.strings;
  // Appends the wearable's material and colour pairs, then a record whose range covers them. In
  // order: shirt.red gets pairs 0–1, shirt.blue 2, trousers.red 3–4, cap 5, veil 6.
  const auto wearable = [&](std::string_view name, std::string_view garment, std::string_view slot,
                            std::uint32_t flags,
                            std::vector<std::pair<std::string_view, std::string_view>> colours) {
    const auto first = static_cast<std::uint32_t>(c.pairs.size());
    for (const auto& [material, colour] : colours) c.pairs.push_back({t(material), t(colour)});
    c.wearables.push_back(
        WearableRecord{.name = t(name),
                       .text_4 = t(garment),
                       .body_slot = t(slot),
                       .flags = flags,
                       .pairs = {first, static_cast<std::uint32_t>(colours.size())}});
  };
  wearable("shirt.red", "shirt", "body", 0, {{"cloth", "#A0b1C2"}, {"trim", "#102030"}});
  wearable("shirt.blue", "shirt", "body", 0, {{"cloth", "#203040"}});
  // The cloth colour here differs in case from shirt.red's, so StringList stores it as a second
  // text.
  wearable("trousers.red", "trousers", "legs", 0, {{"leather", "#302010"}, {"cloth", "#A0B1C2"}});
  wearable("cap", "cap", "head", 1, {{"leather", "#101010"}});
  wearable("veil", "veil", "head", 2, {{"lace", "#FFFFFF"}});

  const auto option = [&](std::string_view kind, std::string_view name, std::string_view value) {
    c.appearance.push_back(AppearanceRecord{t(kind), t(name), t(value)});
  };
  option("skin", "pale", "#f0d0c0");
  option("skin", "dark", "#604030");
  option("hairColour", "black", "#101010");
  option("hairColour", "auburn", "#a03020");
  // Option names are "fade." or "stubble." plus the word, and the value is the word itself.
  for (const char* fade : {"full", "low", "mid", "skin"}) {
    option("hairFade", fmt::format("fade.{}", fade), fade);
  }
  for (const char* stubble : {"none", "light", "shadow", "heavy"}) {
    option("stubble", fmt::format("stubble.{}", stubble), stubble);
  }

  // Each equipment item becomes a pair keyed by "slot", after the wearables' pairs: Ada gets pairs
  // 7–8, Bo 9–10. The look strings reuse the texts of option and part names above, so they share
  // those indices.
  const auto npc = [&](std::string_view name, std::array<std::uint32_t, 8> look,
                       std::vector<std::string_view> equipment) {
    const auto first = static_cast<std::uint32_t>(c.pairs.size());
    for (const std::string_view item : equipment) c.pairs.push_back({t("slot"), t(item)});
    NpcRecord record{.name = t(name), .text_4 = t(fmt::format("npc:{}", name))};
    record.look = look;
    record.equipment = {first, static_cast<std::uint32_t>(equipment.size())};
    c.npcs.push_back(record);
  };
  npc("Ada",
      {t("feminine"), t("pale"), t("hair.long"), t("fade.full"), t("black"), t("stubble.none"),
       kNoString, kNoString},
      {"shirt.red", "trousers.red"});
  npc("Bo",
      {t("masculine"), t("dark"), t("hair.short"), t("fade.low"), t("auburn"), t("stubble.light"),
       t("moustache.thin"), t("beard.full")},
      {"cap", "veil"});
  return c;
}

// Header first and STR second, unlike the character layout. SEAC takes the raw bytes; every other
// section is written as records.
ContainerParts catalogue_parts(const CatalogueSpec& c) {
  ContainerParts parts;
  parts.kind = AssetKind::Catalogue;
  auto& out = parts.sections;
  out.emplace_back("CATL", records(std::vector<CatalogueHeader>{c.header}));
  out.emplace_back("STR ", strings(c.strings.texts));
  out.emplace_back("PAIR", records(c.pairs));
  out.emplace_back("SEAC", c.sea);
  out.emplace_back("PLAN", records(c.planets));
  out.emplace_back("AREA", records(c.areas));
  out.emplace_back("WEAR", records(c.wearables));
  out.emplace_back("APPR", records(c.appearance));
  out.emplace_back("IDLE", records(c.idles));
  out.emplace_back("IDLB", records(c.bones));
  out.emplace_back("NPCD", records(c.npcs));
  out.emplace_back("NPCP", records(c.placements));
  out.emplace_back("SNDF", records(c.sound_files));
  out.emplace_back("SNDS", records(c.sounds));
  out.emplace_back("SIDE", records(c.beside));
  out.emplace_back("PROP", records(c.props));
  out.emplace_back("NODE", records(c.nodes));
  out.emplace_back("WALL", records(c.walls));
  out.emplace_back("ENTS", records(c.entities));
  out.emplace_back("GLOK", records(c.item_looks));
  out.emplace_back("ITEM", records(c.items));
  out.emplace_back("UNLK", records(c.unlocks));
  out.emplace_back("SKIL", records(c.skills));
  out.emplace_back("WHEL", records(c.wheels));
  out.emplace_back("LAMP", records(c.lamps));
  out.emplace_back("VHCL", records(c.vehicles));
  return parts;
}

Bytes catalogue_file(const CatalogueSpec& recipe) { return encode(catalogue_parts(recipe)); }

// ---------------------------------------------------------------------------------------------
// Cooked folders of the character assets

namespace {

template <class Record>
void rename(std::vector<Record>& records, StringList& strings, std::string_view from,
            std::string_view to, std::string_view what) {
  for (Record& record : records) {
    // The range check skips records whose name is kNoString or outside the list. Only the first
    // match is renamed, and the old text stays interned.
    if (record.name < strings.texts.size() && strings.texts[record.name] == from) {
      record.name = strings(to);
      return;
    }
  }
  // No record with that name throws, naming what was sought.
  throw std::runtime_error(fmt::format("the recipe has no {} {}", what, from));
}

}  // namespace

void rename_joint(CharacterSpec& recipe, std::string_view from, std::string_view to) {
  rename(recipe.joints, recipe.strings, from, to, "joint");
}

void rename_clip(CharacterSpec& recipe, std::string_view from, std::string_view to) {
  rename(recipe.clips, recipe.strings, from, to, "clip");
}

// Starts from the dressable catalogue and adds one NPC per set. A set named s gives an NPC whose
// name and text_4 are both "npc:s" and whose set field is s.
CatalogueSpec character_catalogue(std::span<const std::string_view> sets) {
  CatalogueSpec c = dressable_catalogue();
  for (const std::string_view set : sets) {
    NpcRecord record{.name = c.strings(fmt::format("npc:{}", set)),
                     .text_4 = c.strings(fmt::format("npc:{}", set))};
    record.look.fill(kNoString);  // not read in the set form
    record.set = c.strings(set);
    c.npcs.push_back(record);
  }
  return c;
}

namespace {

// The model sets the character catalogue names.
constexpr std::string_view kCatalogueSets[] = {kCrewSet, kUncookedSet, kIdlelessSet};

}  // namespace

// The catalogue names three sets but only the crew and idleless sets are added here, so one named
// set has no asset of its own. The idleless set is the sample set with "idle" renamed "rest".
CharacterFolderContents character_folder_contents(std::uint32_t grid) {
  const auto& kSets = kCatalogueSets;
  CharacterSpec idleless = sample_character();
  rename_clip(idleless, "idle", "rest");
  CharacterFolderContents contents{.body = dressable_character(grid),
                                   .catalogue = catalogue_file(character_catalogue(kSets))};
  contents.sets.emplace_back(std::string(kCrewSet), sample_character());
  contents.sets.emplace_back(std::string(kIdlelessSet), std::move(idleless));
  contents.regions.emplace_back(std::string(kSlopeRegion), slope_region_file());
  contents.regions.emplace_back(std::string(kFlatRegion), flat_region_file());
  return contents;
}

namespace {

// The slope's plane: 0.6 at (0, 0), falling to 0 at (2, 2).
float slope_plane(float x, float z) { return 0.1f * (2.0f - x) + 0.2f * (2.0f - z); }

// The ground as the scenes read the slope's heights: the grid's samples at whole x and z from
// 0 to 2, blended between, and the edge samples carried on flat beyond. Within each metre the
// plane (or its edge) is flat, so a grid of one-metre quads draws it exactly.
float slope_ground(float x, float z) {
  // Outside 0 to 2 the nearest edge height holds: (3, −1) reads the plane at (2, 0), 0.4.
  return slope_plane(std::clamp(x, 0.0f, 2.0f), std::clamp(z, 0.0f, 2.0f));
}

// The yard's 16 x 16 floor laid on that ground, so that what is drawn is what the figures
// stand on. Normals from the ground's slope around each vertex.
MeshData slope_floor() {
  // Each floor vertex is lifted onto the ground. Its normal comes from height differences a metre
  // apart: inside, dx = −0.1 and dz = −0.2, giving about (0.098, 0.976, 0.195). At x = 2 the clamp
  // halves dx to −0.05.
  MeshData floor = yard_floor();
  for (std::size_t i = 0; i < floor.positions.size(); ++i) {
    auto& p = floor.positions[i].xyz;
    p[1] = slope_ground(p[0], p[2]);
    const float dx = slope_ground(p[0] + 0.5f, p[2]) - slope_ground(p[0] - 0.5f, p[2]);
    const float dz = slope_ground(p[0], p[2] + 0.5f) - slope_ground(p[0], p[2] - 0.5f);
    const float length = std::sqrt(dx * dx + 1.0f + dz * dz);
    floor.normals[i] = {encode_octahedral_normal(-dx / length, 1.0f / length, -dz / length)};
  }
  // Only the upper y bound changes, to 0.6, the ground's highest point; the lower bounds stay as
  // yard_floor set them.
  floor.bounds_max[1] = slope_ground(0, 0);
  return floor;
}

}  // namespace

// Three cells and a one-sample border give 6 × 6 heights, row by row. Border samples lie outside 0
// to 2 and follow the plane unclamped: (0, 0) samples (−1, −1), 0.9.
Bytes slope_region_file() {
  RegionSpec region{.cells = 3, .border = 1};
  const std::uint32_t side = region.cells + 2 * region.border + 1;
  // Sample (c, r) of the grid inside the border is (c + 1, r + 1) of the whole array.
  for (std::uint32_t r = 0; r < side; ++r) {
    for (std::uint32_t c = 0; c < side; ++c) {
      region.heights.push_back(
          slope_plane(static_cast<float>(c) - 1.0f, static_cast<float>(r) - 1.0f));
    }
  }
  ChunkSpec chunk = yard_chunk();
  // The piece that instance 0 draws is replaced by the lifted floor mesh.
  chunk.pieces.at(chunk.instances.at(0).piece) = mesh_file(slope_floor());
  return region_file(region, chunk);
}

// Ten copies of the yard floor in a 2 × 5 layout, 16 m apart, each at kFlatRegionHeight. The copy
// at x = 1, z = 4 has entries 3, 7 and 11 set to 16, the height and 64. No height grid is given.
Bytes flat_region_file() {
  ChunkSpec chunk = yard_chunk();
  const qm_assets::InstanceRecord floor = chunk.instances.at(0);
  chunk.instances.clear();
  for (int x = 0; x < 2; ++x) {
    for (int z = 0; z < 5; ++z) {
      qm_assets::InstanceRecord tile = floor;
      tile.transform[3] = 16.0f * static_cast<float>(x);
      tile.transform[7] = kFlatRegionHeight;
      tile.transform[11] = 16.0f * static_cast<float>(z);
      chunk.instances.push_back(tile);
    }
  }
  return region_file(std::nullopt, chunk);
}

// Asset order is body, catalogue, sets, then regions; an empty body or catalogue adds nothing.
CookedFolder character_folder(const CharacterFolderContents& contents) {
  CookedFolder folder;
  if (contents.body) {
    folder.assets.push_back({.name = "character:body-v2",
                             .kind = "character",
                             .bytes = character_file(*contents.body)});
  }
  if (contents.catalogue) {
    folder.assets.push_back(
        {.name = "catalogue:world", .kind = "catalogue", .bytes = *contents.catalogue});
  }
  for (const auto& [name, set] : contents.sets) {
    folder.assets.push_back({.name = name, .kind = "character", .bytes = character_file(set)});
  }
  for (const auto& [name, region] : contents.regions) {
    folder.assets.push_back({.name = name, .kind = "region", .bytes = region});
  }
  return folder;
}

// With bad set, the catalogue gains a skin colour with two hex digits where the others have six,
// and a hair fade that is none of full, low, mid or skin.
CookedFolder characters_tool_folder(bool bad) {
  CharacterFolderContents contents = character_folder_contents();
  // A script's characters stand on their cells as figures a person can judge.
  contents.body = figure_character();
  if (bad) {
    CatalogueSpec catalogue = character_catalogue(kCatalogueSets);
    const auto option = [&](std::string_view kind, std::string_view name, std::string_view value) {
      StringList& t = catalogue.strings;
      catalogue.appearance.push_back(AppearanceRecord{t(kind), t(name), t(value)});
    };
    option("skin", "sallow", "#12");
    option("hairFade", "fade.long", "long");
    contents.catalogue = catalogue_file(catalogue);
  }
  CookedFolder folder = character_folder(contents);
  CookedFolder sample = sample_tool_folder();
  // A sample asset whose name is already in the folder throws before anything more is added. The
  // others are moved in after the character assets.
  for (CookedAsset& asset : sample.assets) {
    for (const CookedAsset& taken : folder.assets) {
      if (taken.name == asset.name) {
        throw std::runtime_error(
            fmt::format("{} is in both the character and sample folders", asset.name));
      }
    }
    folder.assets.push_back(std::move(asset));
  }
  for (CookedSelectionSpec& selection : sample.selections)
    folder.selections.push_back(std::move(selection));
  // The sample folder's revision is used only when the character folder has none.
  if (!folder.revision) folder.revision = sample.revision;
  return folder;
}

}  // namespace qm_cooked

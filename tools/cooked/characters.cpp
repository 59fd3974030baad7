#include "tools/cooked/characters.hpp"

#include <stdexcept>

#include <fmt/format.h>

namespace qm_cooked {

using namespace qm_assets;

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
  JointTransform t;
  t.translation = {static_cast<float>(frame), static_cast<float>(joint), tag};
  return t;
}

std::uint32_t CharacterSpec::add_clip(
    std::string_view name, std::uint32_t frames, float duration, float stride, bool loops,
    const std::function<JointTransform(std::uint32_t, std::uint32_t)>& pose) {
  ClipRecord clip;
  clip.name = strings(name);
  clip.flags = loops ? kClipLoops : 0;
  clip.frame_count = frames;
  clip.first_sample = static_cast<std::uint32_t>(samples.size());
  clip.duration = duration;
  clip.stride = stride;
  for (std::uint32_t f = 0; f < frames; ++f) {
    for (std::uint32_t j = 0; j < joints.size(); ++j) samples.push_back(pose(f, j));
  }
  clips.push_back(clip);
  return static_cast<std::uint32_t>(clips.size() - 1);
}

CharacterSpec sample_character() {
  CharacterSpec s;
  const auto joint = [&](std::string_view name, std::uint32_t parent, float y) {
    JointRecord j;
    j.name = s.strings(name);
    j.parent = parent;
    j.bind.translation = {0, y, 0};
    j.inverse_bind = kIdentityMat4;
    j.inverse_bind[13] = -y;  // undoes the bind translation of a chain along y
    s.joints.push_back(j);
  };
  joint("root", kNoJoint, 0);
  joint("spine", 0, 1);
  joint("hand_R", 1, 0.5f);
  joint("head", 1, 0.75f);
  s.bodies.push_back(BodyRecord{s.strings("masculine"), 1.0f});
  s.hidden.push_back(HiddenRegion{s.strings("chest")});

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
  s.levels.push_back(PartLevelRecord{0, 6, 0, 1, 0.01f});
  s.levels.push_back(PartLevelRecord{0, 3, 1, 1, 0.02f});
  s.submeshes.push_back(CharacterSubmeshRecord{0, 0, 6});
  s.submeshes.push_back(CharacterSubmeshRecord{0, 0, 3});
  CharacterMaterialRecord material;
  material.name = s.strings("skin");
  material.slots[0].texture = s.strings("texture:skin");
  s.materials.push_back(material);

  for (int i = 0; i < 4; ++i) {
    const float x = static_cast<float>(i & 1);
    const float y = static_cast<float>(i >> 1);
    s.positions.push_back(Position{{x, y, 0}});
    s.feminine_positions.push_back(Position{{x * 0.9f, y, 0}});
    s.normals.push_back(OctNormal{encode_octahedral_normal(0, 0, 1)});
    s.feminine_normals.push_back(OctNormal{encode_octahedral_normal(0, 0, 1)});
    s.colours.push_back(PackedColour{{65535, 65535, 65535, 65535}});
    s.skin.push_back(SkinWeights{{1, 0, 0, 0}, {255, 0, 0, 0}});
  }
  s.indices = {0, 1, 2, 0, 2, 3};
  s.morphs.push_back(MorphRecord{0, s.strings("smile"), 0, 1});
  s.deltas.push_back(MorphDeltaRecord{2, {}});

  s.add_clip("idle", 2, 1.0f, 0.0f, true, [](auto f, auto j) { return marker_pose(f, j, 0); });
  s.add_clip("walk", 3, 1.0f, 1.0f, true, [](auto f, auto j) { return marker_pose(f, j, 1); });
  s.add_clip("wave", 2, 0.5f, 0.0f, false, [](auto f, auto j) { return marker_pose(f, j, 2); });
  return s;
}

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

Bytes character_file(const CharacterSpec& recipe) { return encode(character_parts(recipe)); }

// ---------------------------------------------------------------------------------------------
// The catalogue

CatalogueSpec sample_catalogue() {
  CatalogueSpec c;
  auto& t = c.strings;
  c.header.header_word = 0xC0FFEE;

  c.pairs.push_back({t("colour"), t("red")});
  c.pairs.push_back({t("body"), t("shirt")});
  c.pairs.push_back({t("feet"), t("boots")});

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

}  // namespace qm_cooked

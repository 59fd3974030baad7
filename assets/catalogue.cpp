/*
 * Turns a cooked catalogue container into owned catalogue records, one top-level section at a
 * time. `Reader` holds the string table and the views of the sections that records point into
 * through runs. `parse` fills those views just before the lists that need them, then reads each
 * list through `read_list` and a per-record reader. The per-record readers resolve every text
 * through `Reader::text` or `Reader::opt_text` and check every run's bound before they touch its
 * records. Every step is wrapped in QM_TRY. The file ends with the equality check and the text
 * forms for idles and looks.
 */
#include "assets/catalogue.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "assets/records.hpp"
#include "assets/strings.hpp"
#include "base/bytes.hpp"

namespace qm_assets {

namespace {

// The views and the string table a record reader needs; records reached only through runs are
// read here, once per run that names them.
struct Reader {
  StringTable strings{};
  Records<CataloguePairRecord> pairs{};
  // The raw bytes of the SEAC section; each planet with a sea chart takes its cells from here by
  // its own offset and length.
  std::span<const std::byte> sea{};
  // These run-target views stay default-constructed until `parse` loads them, so a list read
  // before its view is loaded checks its runs against that default view.
  Records<NpcIdleRecord> idles{};
  Records<IdleBone> bones{};
  Records<SoundFile> sound_files{};
  Records<BesideTileRecord> beside{};
  Records<ItemLookRecord> item_looks{};
  Records<SkillUnlockRecord> unlocks{};
  Records<WheelRecord> wheels{};
  Records<LampRecord> lamps{};

  // Copies the table's text into an owned string, so the result outlives the table. An index the
  // table cannot resolve fails with its number, e.g. "no catalogue string 7".
  AssetResult<std::string> text(std::uint32_t index) const {
    const auto s = strings.get(index);
    if (!s) return asset_fail(fmt::format("no catalogue string {}", index));
    return std::string(*s);
  }
  // Only kNoString maps to an empty optional. Any other index must resolve, so a bad optional
  // index fails just as a required one does.
  AssetResult<OptText> opt_text(std::uint32_t index) const {
    if (index == kNoString) return OptText();
    return text(index);
  }
};

// Accepts values strictly below `bound`. For example, facing 3 with bound 4 passes, while facing 4
// fails as "facing 4".
AssetResult<std::uint32_t> bounded(std::uint32_t value, std::uint32_t bound,
                                   std::string_view what) {
  if (value >= bound) return asset_fail(fmt::format("{} {}", what, value));
  return value;
}

// The run's bound, without reading its records.
template <class R>
AssetResult<void> check_run(const Records<R>& view, RunRecord run, std::string_view message) {
  // The sum is taken in 64 bits so it cannot wrap. In 32 bits, first 0xFFFFFFFF with count 2 would
  // wrap to 1 and pass. Example: a view of 5 accepts first 3 with count 2 (end 5) but rejects
  // count 3. A count of 0 passes for any first up to the size.
  if (std::uint64_t{run.first} + run.count > view.size()) return asset_fail(std::string(message));
  return {};
}

// The run's bound, then its records in order, each by `read`.
template <class R, class F>
auto read_run(const Records<R>& view, RunRecord run, std::string_view message, F&& read)
    -> AssetResult<std::vector<typename std::invoke_result_t<F, const R&>::value_type>> {
  using Out = typename std::invoke_result_t<F, const R&>::value_type;
  // The bound is checked before `reserve`, so a bogus count fails without asking for a huge
  // allocation. `Out` is the value type inside the AssetResult that `read` returns.
  QM_TRY(check_run(view, run, message));
  std::vector<Out> out;
  out.reserve(run.count);
  for (std::uint32_t i = 0; i < run.count; ++i)
    out.push_back(QM_TRY(read(view[std::size_t{run.first} + i])));
  return out;
}

AssetResult<CataloguePair> read_pair(const Reader& r, const CataloguePairRecord& rec) {
  CataloguePair p;
  p.first = QM_TRY(r.text(rec.first));
  p.second = QM_TRY(r.text(rec.second));
  return p;
}

AssetResult<std::vector<CataloguePair>> read_pairs(const Reader& r, RunRecord run) {
  return read_run(r.pairs, run, "a catalogue run past its pairs",
                  [&](const CataloguePairRecord& rec) { return read_pair(r, rec); });
}

// Texts are read in field order, so the first bad index decides which error is reported.
AssetResult<Planet> read_planet(const Reader& r, const PlanetRecord& rec) {
  Planet p;
  p.name = QM_TRY(r.text(rec.name));
  p.text_4 = QM_TRY(r.text(rec.text_4));
  p.text_8 = QM_TRY(r.text(rec.text_8));
  p.text_12 = QM_TRY(r.opt_text(rec.text_12));
  p.words_16 = rec.words_16;
  p.flag = rec.flag != 0;
  p.words_36 = rec.words_36;
  p.sea = rec.sea;
  // The chart exists only when `sea` is nonzero. Example: extent 3 x 4 gives 12 cells; with
  // cells_offset 100, SEAC needs at least 112 bytes. The product and the sum stay in 64 bits.
  if (rec.sea != 0) {
    const std::uint64_t length = std::uint64_t{rec.extent[0]} * rec.extent[1];
    const std::uint64_t end =
        std::uint64_t{rec.cells_offset} + length;  // below 2^64 + 2^32: no wrap
    if (end > r.sea.size()) return asset_fail("a sea chart past its section");
    SeaChart chart;
    chart.extent = rec.extent;
    chart.word_56 = rec.word_56;
    // The narrowing cast cannot lose bits, because `length` fits below the section size checked
    // just above.
    const auto cells = r.sea.subspan(rec.cells_offset, static_cast<std::size_t>(length));
    chart.cells.reserve(cells.size());
    // The bytes are copied, so the chart owns its cells once the container is dropped.
    for (const std::byte b : cells) chart.cells.push_back(static_cast<std::uint8_t>(b));
    p.sea_chart = std::move(chart);
  }
  return p;
}

AssetResult<Area> read_area(const Reader& r, const AreaRecord& rec) {
  Area a;
  a.name = QM_TRY(r.text(rec.name));
  a.text_4 = QM_TRY(r.text(rec.text_4));
  a.text_8 = QM_TRY(r.opt_text(rec.text_8));
  a.text_12 = QM_TRY(r.opt_text(rec.text_12));
  a.text_16 = QM_TRY(r.text(rec.text_16));
  a.flag = rec.flag != 0;
  a.words_24 = rec.words_24;
  a.word_48 = rec.word_48;
  return a;
}

AssetResult<Wearable> read_wearable(const Reader& r, const WearableRecord& rec) {
  Wearable w;
  w.name = QM_TRY(r.text(rec.name));
  w.text_4 = QM_TRY(r.text(rec.text_4));
  w.body_slot = QM_TRY(r.text(rec.body_slot));
  w.flag_a = (rec.flags & 1) != 0;
  w.flag_b = (rec.flags & 2) != 0;
  w.pairs = QM_TRY(read_pairs(r, rec.pairs));
  return w;
}

AssetResult<Appearance> read_appearance(const Reader& r, const AppearanceRecord& rec) {
  Appearance a;
  a.category = QM_TRY(r.text(rec.category));
  a.name = QM_TRY(r.text(rec.name));
  a.value = QM_TRY(r.text(rec.value));
  return a;
}

// The bones run is read and bound-checked before the clip text.
AssetResult<NpcIdle> read_idle(const Reader& r, const NpcIdleRecord& rec) {
  NpcIdle idle;
  idle.bones = QM_TRY(read_run(r.bones, rec.bones, "an idle's bones past the list",
                               [&](const IdleBone& bone) { return r.text(bone.text); }));
  idle.clip = QM_TRY(r.text(rec.clip));
  // `mode` is bounded below 2 before the cast, so only 0 and 1 become an IdleMode.
  idle.mode = static_cast<IdleMode>(QM_TRY(bounded(rec.mode, 2, "idle mode")));
  idle.every = rec.every;
  idle.weight = rec.weight;
  return idle;
}

// Words 2, 6 and 7 (hair, moustache, beard) may be kNoString. The other five must resolve.
AssetResult<NpcLook> read_look(const Reader& r, const Words<8>& w) {
  NpcLook look;
  look.body_type = QM_TRY(r.text(w[0]));
  look.skin = QM_TRY(r.text(w[1]));
  look.hair = QM_TRY(r.opt_text(w[2]));
  look.hair_fade = QM_TRY(r.text(w[3]));
  look.hair_colour = QM_TRY(r.text(w[4]));
  look.stubble = QM_TRY(r.text(w[5]));
  look.moustache = QM_TRY(r.opt_text(w[6]));
  look.beard = QM_TRY(r.opt_text(w[7]));
  return look;
}

AssetResult<Npc> read_npc(const Reader& r, const NpcRecord& rec) {
  Npc npc;
  npc.idles = QM_TRY(read_run(r.idles, rec.idles, "an NPC's idles past the list",
                              [&](const NpcIdleRecord& idle) { return read_idle(r, idle); }));
  // When `set` equals kNpcByLook, the look words are read and `set` is not a string. Otherwise
  // `set` is a string index and the look words are never read, even if they hold bad indices.
  if (rec.set == kNpcByLook) {
    NpcLook look = QM_TRY(read_look(r, rec.look));
    npc.form.value = NpcForm::ByLook{std::move(look)};
  } else {
    std::string set = QM_TRY(r.text(rec.set));
    npc.form.value = NpcForm::BySet{std::move(set)};
  }
  npc.name = QM_TRY(r.text(rec.name));
  npc.text_4 = QM_TRY(r.text(rec.text_4));
  npc.equipment = QM_TRY(read_pairs(r, rec.equipment));
  npc.words_52 = rec.words_52;
  npc.text_68 = QM_TRY(r.opt_text(rec.text_68));
  npc.text_72 = QM_TRY(r.opt_text(rec.text_72));
  npc.text_76 = QM_TRY(r.opt_text(rec.text_76));
  return npc;
}

AssetResult<Placement> read_placement(const Reader& r, const PlacementRecord& rec) {
  Placement p;
  p.name = QM_TRY(r.text(rec.name));
  p.text_4 = QM_TRY(r.text(rec.text_4));
  p.text_8 = QM_TRY(r.text(rec.text_8));
  p.words_12 = rec.words_12;
  p.word_20 = rec.word_20;
  p.facing = QM_TRY(bounded(rec.facing, 4, "facing"));
  p.flag_a = (rec.flags & 1) != 0;
  p.flag_b = (rec.flags & 2) != 0;
  return p;
}

AssetResult<Sound> read_sound(const Reader& r, const SoundRecord& rec) {
  Sound s;
  s.files = QM_TRY(read_run(r.sound_files, rec.files, "a sound's files past the list",
                            [&](const SoundFile& file) { return r.text(file.text); }));
  // `rolloff` is bounded whatever the flag says, so a value of 3 fails even when bit 2 is clear.
  // The value is kept only when bit 2 is set.
  const std::uint32_t rolloff = QM_TRY(bounded(rec.rolloff, 3, "rolloff"));
  if ((rec.flags & 4) != 0) s.rolloff = rolloff;
  s.name = QM_TRY(r.text(rec.name));
  // `bus` must be below 5. It is stored as the raw number, unlike `mode`.
  s.bus = QM_TRY(bounded(rec.bus, 5, "sound bus"));
  s.flag_a = (rec.flags & 1) != 0;
  s.flag_b = (rec.flags & 2) != 0;
  s.flag_d = (rec.flags & 8) != 0;
  s.word_12 = rec.word_12;
  s.value_16 = rec.value_16;
  s.words_20 = rec.words_20;
  return s;
}

AssetResult<Prop> read_prop(const Reader& r, const PropRecord& rec) {
  Prop p;
  // The beside run is checked up front but copied last. This check is what keeps the unchecked
  // `r.beside[...]` indexing in the loop below in range.
  QM_TRY(check_run(r.beside, rec.beside, "a prop's run past the beside tiles"));
  // Bit 4 alone decides the attachment. Without it, `attachment_name` is never resolved.
  if ((rec.flags & 16) != 0) {
    PropAttachment attachment;
    attachment.name = QM_TRY(r.text(rec.attachment_name));
    attachment.words = rec.attachment_words;
    p.attachment = std::move(attachment);
  }
  p.name = QM_TRY(r.text(rec.name));
  p.text_4 = QM_TRY(r.text(rec.text_4));
  p.text_32 = QM_TRY(r.opt_text(rec.text_32));
  p.text_36 = QM_TRY(r.opt_text(rec.text_36));
  p.words_8 = rec.words_8;
  p.word_16 = rec.word_16;
  p.words_20 = rec.words_20;
  // Bit 0 says whether flag_ab is present and bit 1 gives its value. So flags 0b11 gives true,
  // 0b01 gives false, and 0b10 leaves it empty.
  if ((rec.flags & 1) != 0) p.flag_ab = (rec.flags & 2) != 0;
  p.flag_c = (rec.flags & 4) != 0;
  p.flag_d = (rec.flags & 8) != 0;
  p.beside.reserve(rec.beside.count);
  for (std::uint32_t i = 0; i < rec.beside.count; ++i) {
    // Indexed without bounds checks; this is only sound because of the `check_run` call at the top
    // of this function.
    p.beside.push_back(BesideTile{r.beside[std::size_t{rec.beside.first} + i].words});
  }
  return p;
}

AssetResult<CatalogueNode> read_node(const Reader& r, const NodeRecord& rec) {
  CatalogueNode n;
  n.name = QM_TRY(r.text(rec.name));
  n.text_4 = QM_TRY(r.text(rec.text_4));
  n.words_8 = rec.words_8;
  n.word_16 = rec.word_16;
  return n;
}

AssetResult<Wall> read_wall(const Reader& r, const WallRecord& rec) {
  Wall w;
  w.name = QM_TRY(r.text(rec.name));
  w.words_4 = rec.words_4;
  w.word_12 = rec.word_12;
  w.flag = rec.flag != 0;
  return w;
}

AssetResult<Entity> read_entity(const Reader& r, const EntityRecord& rec) {
  Entity e;
  e.name = QM_TRY(r.text(rec.name));
  e.text_4 = QM_TRY(r.text(rec.text_4));
  e.text_8 = QM_TRY(r.opt_text(rec.text_8));
  return e;
}

AssetResult<ItemLook> read_item_look(const Reader& r, const ItemLookRecord& rec) {
  ItemLook look;
  look.word_0 = rec.word_0;
  look.name = QM_TRY(r.text(rec.name));
  look.words_8 = rec.words_8;
  return look;
}

AssetResult<Item> read_item(const Reader& r, const ItemRecord& rec) {
  Item item;
  item.looks =
      QM_TRY(read_run(r.item_looks, rec.looks, "an item's looks past the list",
                      [&](const ItemLookRecord& look) { return read_item_look(r, look); }));
  item.name = QM_TRY(r.text(rec.name));
  item.text_4 = QM_TRY(r.opt_text(rec.text_4));
  item.text_8 = QM_TRY(r.opt_text(rec.text_8));
  return item;
}

AssetResult<SkillUnlock> read_unlock(const Reader& r, const SkillUnlockRecord& rec) {
  SkillUnlock u;
  u.name = QM_TRY(r.text(rec.name));
  u.word_4 = rec.word_4;
  u.text_8 = QM_TRY(r.text(rec.text_8));
  u.text_12 = QM_TRY(r.opt_text(rec.text_12));
  return u;
}

AssetResult<Skill> read_skill(const Reader& r, const SkillRecord& rec) {
  Skill s;
  s.unlocks = QM_TRY(read_run(r.unlocks, rec.unlocks, "a skill's unlocks past the list",
                              [&](const SkillUnlockRecord& u) { return read_unlock(r, u); }));
  s.name = QM_TRY(r.text(rec.name));
  s.text_4 = QM_TRY(r.text(rec.text_4));
  s.text_8 = QM_TRY(r.text(rec.text_8));
  s.text_12 = QM_TRY(r.text(rec.text_12));
  return s;
}

AssetResult<Wheel> read_wheel(const Reader& r, const WheelRecord& rec) {
  Wheel w;
  w.name = QM_TRY(r.text(rec.name));
  w.words_4 = rec.words_4;
  w.value_12 = rec.value_12;
  w.flag = rec.flag != 0;
  // Each block is copied only when its bit in `blocks` is set. Otherwise its words are ignored and
  // the optional stays empty.
  if ((rec.blocks & 1) != 0) w.block_a = rec.block_a;
  if ((rec.blocks & 2) != 0) w.block_b = rec.block_b;
  return w;
}

AssetResult<Vehicle> read_vehicle(const Reader& r, const VehicleRecord& rec) {
  Vehicle v;
  v.wheels = QM_TRY(read_run(r.wheels, rec.wheels, "a vehicle's wheels past the list",
                             [&](const WheelRecord& w) { return read_wheel(r, w); }));
  // The lamp lambda names its return type AssetResult<Lamp> so `read_run` can deduce the element
  // type. It never fails, so only the run bound can.
  v.lamps =
      QM_TRY(read_run(r.lamps, rec.lamps, "a vehicle's lamps past the list",
                      [&](const LampRecord& l) -> AssetResult<Lamp> { return Lamp{l.words}; }));
  v.name = QM_TRY(r.text(rec.name));
  v.text_4 = QM_TRY(r.text(rec.text_4));
  v.text_8 = QM_TRY(r.text(rec.text_8));
  v.value_12 = rec.value_12;
  v.words_16 = rec.words_16;
  return v;
}

// Views a section and reads every record of it into `out`, before the next section is looked up.
template <class R, class T, class F>
AssetResult<void> read_list(const CookedContainer& container, SectionTag tag,
                            std::string_view label, std::vector<T>& out, const Reader& r, F read) {
  // The section is looked up here, so a missing or malformed section fails with `label` before any
  // of its records are read.
  const Records<R> view = QM_TRY(section_records<R>(container, tag, label));
  out.reserve(view.size());
  // Records are read in file order and the first failing one stops the list.
  for (const R& rec : view) out.push_back(QM_TRY(read(r, rec)));
  return {};
}

}  // namespace

AssetResult<CatalogueAsset> CatalogueAsset::parse(const CookedContainer& container) {
  // Order matters: kind, then header size, then version. Both the string table and the PAIR/SEAC
  // views must exist before any list, because planets, wearables and NPCs resolve through them.
  QM_TRY(expect_kind(container, AssetKind::Catalogue));
  const auto head_bytes =
      QM_TRY(header_section(container, "CATL", CatalogueHeader::kSize, "catalogue header"));
  const CatalogueHeader head = RecordLayout<CatalogueHeader>::load(head_bytes.data());
  // Only an exact version match is accepted; older and newer catalogues are rejected alike.
  if (head.version != kCatalogueVersion) {
    return asset_fail(fmt::format("catalogue version {}, not {}; cook it again", head.version,
                                  kCatalogueVersion));
  }
  Reader r;
  const auto strings_bytes = QM_TRY(container.section("STR "));
  r.strings = QM_TRY(StringTable::parse(strings_bytes));
  r.pairs = QM_TRY(section_records<CataloguePairRecord>(container, "PAIR", "catalogue pairs"));
  r.sea = QM_TRY(container.section("SEAC"));

  // `c` is filled list by list. When a step fails, the partly filled asset is never returned.
  CatalogueAsset c;
  c.header_word = head.header_word;
  QM_TRY(read_list<PlanetRecord>(container, "PLAN", "planets", c.planets, r, read_planet));
  QM_TRY(read_list<AreaRecord>(container, "AREA", "areas", c.areas, r, read_area));
  QM_TRY(read_list<WearableRecord>(container, "WEAR", "wearables", c.wearables, r, read_wearable));
  QM_TRY(read_list<AppearanceRecord>(container, "APPR", "appearance", c.appearance, r,
                                     read_appearance));
  // The IDLE and IDLB views are loaded before NPCs, SNDF before sounds, SIDE before props, GLOK
  // before items, UNLK before skills, and WHEL and LAMP before vehicles. Moving a list above the
  // view it points into leaves that view unloaded while its runs are checked.
  r.idles = QM_TRY(section_records<NpcIdleRecord>(container, "IDLE", "NPC idles"));
  r.bones = QM_TRY(section_records<IdleBone>(container, "IDLB", "NPC idle bones"));
  QM_TRY(read_list<NpcRecord>(container, "NPCD", "NPCs", c.npcs, r, read_npc));
  QM_TRY(
      read_list<PlacementRecord>(container, "NPCP", "placements", c.placements, r, read_placement));
  r.sound_files = QM_TRY(section_records<SoundFile>(container, "SNDF", "sound files"));
  QM_TRY(read_list<SoundRecord>(container, "SNDS", "sounds", c.sounds, r, read_sound));
  r.beside = QM_TRY(section_records<BesideTileRecord>(container, "SIDE", "beside tiles"));
  QM_TRY(read_list<PropRecord>(container, "PROP", "props", c.props, r, read_prop));
  QM_TRY(read_list<NodeRecord>(container, "NODE", "nodes", c.nodes, r, read_node));
  QM_TRY(read_list<WallRecord>(container, "WALL", "walls", c.walls, r, read_wall));
  QM_TRY(read_list<EntityRecord>(container, "ENTS", "entities", c.entities, r, read_entity));
  r.item_looks = QM_TRY(section_records<ItemLookRecord>(container, "GLOK", "item looks"));
  QM_TRY(read_list<ItemRecord>(container, "ITEM", "items", c.items, r, read_item));
  r.unlocks = QM_TRY(section_records<SkillUnlockRecord>(container, "UNLK", "skill unlocks"));
  QM_TRY(read_list<SkillRecord>(container, "SKIL", "skills", c.skills, r, read_skill));
  r.wheels = QM_TRY(section_records<WheelRecord>(container, "WHEL", "wheels"));
  r.lamps = QM_TRY(section_records<LampRecord>(container, "LAMP", "lamps"));
  QM_TRY(read_list<VehicleRecord>(container, "VHCL", "vehicles", c.vehicles, r, read_vehicle));
  return c;
}

// Unequal lengths fail at once. After that, the first differing element returns false. Floats are
// compared with ==, so 0.0 and -0.0 count as equal.
bool NpcIdle::slice_eq(std::span<const NpcIdle> a, std::span<const NpcIdle> b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const NpcIdle& x = a[i];
    const NpcIdle& y = b[i];
    if (!(x.weight == y.weight && x.clip == y.clip && x.every[0] == y.every[0] &&
          x.every[1] == y.every[1] && x.mode == y.mode && x.bones == y.bones)) {
      return false;
    }
  }
  return true;
}

namespace {
// Renders a present text debug-quoted inside Some(...), and an absent one as None.
std::string opt_form(const OptText& t) {
  return t ? fmt::format("Some({:?})", *t) : std::string("None");
}
}  // namespace

// Any mode other than Overlay prints as "Takeover".
std::string to_string(IdleMode mode) { return mode == IdleMode::Overlay ? "Overlay" : "Takeover"; }

std::string to_string(const NpcIdle& idle) {
  // The doubled braces print literal braces. `{::?}` prints the bones as a bracketed list of
  // debug-quoted strings through fmt's range support.
  return fmt::format(
      "NpcIdle {{ clip: {:?}, every: [{}, {}], weight: {}, mode: {}, bones: {::?} }}", idle.clip,
      idle.every[0], idle.every[1], idle.weight, to_string(idle.mode), idle.bones);
}

std::string to_string(const NpcLook& look) {
  return fmt::format(
      "NpcLook {{ body_type: {:?}, skin: {:?}, hair: {}, hair_fade: {:?}, hair_colour: {:?}, "
      "stubble: {:?}, "
      "moustache: {}, beard: {} }}",
      look.body_type, look.skin, opt_form(look.hair), look.hair_fade, look.hair_colour,
      look.stubble, opt_form(look.moustache), opt_form(look.beard));
}

// Each stream operator writes exactly the matching `to_string` text.
std::ostream& operator<<(std::ostream& out, IdleMode mode) { return out << to_string(mode); }
std::ostream& operator<<(std::ostream& out, const NpcIdle& idle) { return out << to_string(idle); }
std::ostream& operator<<(std::ostream& out, const NpcLook& look) { return out << to_string(look); }

}  // namespace qm_assets

/*
 * Reads the two parts of a region container as views over its bytes. RegionAsset::parse checks the
 * kind, loads the fixed-size REGN header and its record version, takes the height, tile, blocked
 * and shore arrays and the string table, and then checks every array length against the header's
 * cell and border counts. ChunkAsset::parse does the same for the CHNK part, then cross-checks
 * each string, piece, palette, instance and water index against the tables it has just read, and
 * stops at the first mismatch. ChunkAsset::piece turns one piece-table entry into a container of
 * its own over the chunk's bytes.
 */
#include "assets/chunk.hpp"

#include <fmt/format.h>

namespace qm_assets {

// Only the section's presence is tested, so parse can still fail on a container for which this
// returns true.
bool RegionAsset::present(const CookedContainer& container) { return container.has("REGN"); }

AssetResult<RegionAsset> RegionAsset::parse(const CookedContainer& container) {
  // Both parts share one container, so the region parse and the chunk parse each require the
  // region kind.
  QM_TRY(expect_kind(container, AssetKind::Region));
  // header_section fails unless REGN holds exactly RegionHeader::kSize bytes, so load can read the
  // whole record.
  const auto head = QM_TRY(header_section(container, "REGN", RegionHeader::kSize, "region header"));
  RegionAsset region;
  region.header = RecordLayout<RegionHeader>::load(head.data());
  // A version mismatch is rejected before any array is read.
  if (region.header.version != kRegionRecordVersion) {
    return asset_fail(fmt::format("region record version {}, not {}; cook it again",
                                  region.header.version, kRegionRecordVersion));
  }
  region.heights = QM_TRY(section_records<float>(container, "HGHT", "heights"));
  // Tiles stay raw bytes, one per cell, because the size check below compares their byte count
  // with C x C.
  region.tiles = QM_TRY(container.section("TILE"));
  region.blocked = QM_TRY(section_records<std::uint32_t>(container, "BLCK", "blocked"));
  region.shore = QM_TRY(section_records<std::uint32_t>(container, "SHOR", "shore"));
  const auto strings_bytes = QM_TRY(container.section("STR "));
  region.strings = QM_TRY(StringTable::parse(strings_bytes));

  // C x C fits 64 bits; S x S is only compared once S has matched the 32-bit header field
  // (the || stops at the first mismatch), so no product can wrap.
  const RegionHeader& h = region.header;
  const std::uint64_t cells = std::uint64_t{h.cells} * h.cells;
  // Example: 4 cells per side with a border of 1 gives 4 + 2 + 1 = 7 samples per side, so heights
  // and shore must each hold 49 entries and tiles must hold 16.
  const std::uint64_t samples = std::uint64_t{h.cells} + 2 * std::uint64_t{h.border} + 1;
  const std::uint64_t tile_len = region.tiles.size();
  // Rounds up to whole 32-bit words, one bit per tile: 16 tiles need 1 word, and 33 tiles need 2.
  const std::uint64_t blocked_words = tile_len / 32 + (tile_len % 32 != 0 ? 1 : 0);
  if (tile_len != cells || h.samples != samples || region.heights.size() != samples * samples ||
      region.shore.size() != samples * samples || region.blocked.size() != blocked_words) {
    return asset_fail("the region's arrays don't match its size");
  }
  return region;
}

AssetResult<ChunkAsset> ChunkAsset::parse(const CookedContainer& container) {
  QM_TRY(expect_kind(container, AssetKind::Region));
  // The CHNK header must be exactly ChunkHeader::kSize bytes.
  const auto head = QM_TRY(header_section(container, "CHNK", ChunkHeader::kSize, "chunk header"));
  ChunkAsset chunk;
  chunk.header = RecordLayout<ChunkHeader>::load(head.data());
  if (chunk.header.version != kChunkVersion) {
    return asset_fail(fmt::format("chunk version {}, not {}; cook it again", chunk.header.version,
                                  kChunkVersion));
  }
  // W x D is computed in 64 bits, so the per-tile table checks below and ChunkLights::parse
  // compare against a product that cannot wrap.
  const std::uint64_t tiles = chunk.header.tile_count();

  chunk.terrain_slots =
      QM_TRY(section_records<TerrainSlotRecord>(container, "TSLT", "terrain slots"));
  chunk.pieces = QM_TRY(section_records<PieceEntry>(container, "PTAB", "piece table"));
  chunk.piece_bytes = QM_TRY(container.section("PIEC"));
  // Keeping the container's buffer lets piece() parse aligned pieces in place instead of copying
  // them.
  chunk.buffer = container.buffer();
  chunk.instances = QM_TRY(section_records<InstanceRecord>(container, "INST", "instances"));
  chunk.tints = QM_TRY(section_records<TintRecord>(container, "TNTS", "tint palette"));
  const auto strings_bytes = QM_TRY(container.section("CSTR"));
  chunk.strings = QM_TRY(StringTable::parse(strings_bytes));
  chunk.cover = QM_TRY(section_records<CoverRecord>(container, "COVR", "cover"));
  chunk.tile_sounds = QM_TRY(section_records<TileSoundRecord>(container, "TSND", "tile sounds"));
  chunk.surface_sounds =
      QM_TRY(section_records<SurfaceSoundRecord>(container, "SSND", "surface sounds"));
  chunk.emitters = QM_TRY(section_records<EmitterRecord>(container, "ESND", "emitters"));
  chunk.water_vertices = QM_TRY(section_records<WaterVertexRecord>(container, "WATV", "water"));
  chunk.water_indices = QM_TRY(section_records<std::uint32_t>(container, "WATI", "water indices"));
  chunk.lights = QM_TRY(ChunkLights::parse(container, tiles));
  chunk.ambient_sources =
      QM_TRY(section_records<AmbientSourceRecord>(container, "AMBS", "ambient sources"));
  chunk.drift_looks = QM_TRY(section_records<DriftLookRecord>(container, "DRFT", "drift looks"));
  chunk.door_leaves = QM_TRY(section_records<DoorLeafRecord>(container, "LEAF", "door leaves"));

  // Every cross-check failure gives the same message and does not say which table disagreed.
  const auto disagree = [] { return asset_fail("the chunk's tables don't agree"); };
  const StringTable& strings = chunk.strings;
  // Emitter sounds and door-leaf names must name a real string; the other string fields may also
  // hold the none sentinel, which none_or_valid accepts.
  const auto valid = [&](std::uint32_t index) { return index < strings.size(); };
  const auto none_or_valid = [&](std::uint32_t index) { return strings.none_or_valid(index); };

  // Exactly kTerrainSlots (12) slots are required, no more and no fewer.
  if (chunk.terrain_slots.size() != kTerrainSlots) return disagree();
  for (const TerrainSlotRecord slot : chunk.terrain_slots) {
    if (!none_or_valid(slot.texture)) return disagree();
  }
  for (const PieceEntry piece : chunk.pieces) {
    // Each piece range must lie inside PIEC, so piece() can later cut it without failing for a
    // parsed chunk.
    if (!qm::range_fits(piece.offset, piece.length, chunk.piece_bytes.size())) return disagree();
  }
  for (const InstanceRecord& instance : chunk.instances) {
    // An instance's piece and palette may each be kNoIndex; any other value must index the piece
    // table or the tint palette.
    if (!none_or_valid(instance.name) || !none_or_valid(instance.name_2) ||
        (instance.piece != kNoIndex && instance.piece >= chunk.pieces.size()) ||
        (instance.palette != kNoIndex && instance.palette >= chunk.tints.size())) {
      return disagree();
    }
  }
  // Per-tile tables are either absent or hold one record per tile: an 8 x 8 chunk needs 0 or 64.
  if (!chunk.tile_sounds.empty() && chunk.tile_sounds.size() != tiles) return disagree();
  for (const TileSoundRecord sound : chunk.tile_sounds) {
    if (!none_or_valid(sound.sounds[0]) || !none_or_valid(sound.sounds[1])) return disagree();
  }
  for (const SurfaceSoundRecord sound : chunk.surface_sounds) {
    if (!none_or_valid(sound.sound)) return disagree();
  }
  for (const EmitterRecord emitter : chunk.emitters) {
    if (!valid(emitter.sound)) return disagree();
  }
  // The header's count is a lower bound, so extra water indices are accepted.
  if (chunk.water_indices.size() < chunk.header.min_water_indices) return disagree();
  // Each index must name an existing water vertex.
  for (const std::uint32_t index : chunk.water_indices) {
    if (index >= chunk.water_vertices.size()) return disagree();
  }
  if (!chunk.drift_looks.empty() && chunk.drift_looks.size() != tiles) return disagree();
  for (const DoorLeafRecord leaf : chunk.door_leaves) {
    // A door leaf must move an existing instance, carry a required name, and have a kind no
    // greater than kMaxDoorLeafKind.
    if (leaf.instance >= chunk.instances.size() || !valid(leaf.name) ||
        leaf.kind > kMaxDoorLeafKind) {
      return disagree();
    }
  }
  return chunk;
}

AssetResult<CookedContainer> ChunkAsset::piece(std::uint32_t index) const {
  // Indices past the table fail with a message that names the index.
  if (index >= pieces.size()) return asset_fail(fmt::format("no piece {}", index));
  const PieceEntry entry = pieces[index];
  if (!qm::range_fits(entry.offset, entry.length, piece_bytes.size())) {
    return asset_fail("the chunk's tables don't agree");  // only for an asset not made by parse
  }
  // A nested container's offsets are relative to its own start, which PIEC doesn't align:
  // a piece off the 16-byte grid is copied.
  const auto bytes = piece_bytes.subspan(entry.offset, entry.length);
  // A chunk with no buffer always copies, so the new container owns its bytes; otherwise
  // parse_nested decides between sharing and copying.
  if (buffer == nullptr) return CookedContainer::parse(AlignedBytes::copy_from(bytes));
  return CookedContainer::parse_nested(buffer, bytes);
}

}  // namespace qm_assets

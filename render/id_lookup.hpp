#pragma once
// Region label records with their text: a record names its text by an index into the region's
// string table, and every record naming the same index shares one text, read from the table
// once per region.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>

#include "assets/strings.hpp"
#include "render/seams/entities.hpp"

namespace qm_render {

// A region's label record as it is stored.
struct LabelRecord {
  std::array<float, 2> position{};
  std::uint32_t value = 0;
  std::uint32_t string_id = qm_assets::kNoString;  // kNoString: no text
  std::uint64_t extra = 0;
  std::uint8_t flag = 0;
};

// A label record with its text and its position widened for the world's frame.
struct ResolvedLabel {
  SharedText text{};
  std::array<double, 2> position{};
  std::uint32_t value = 0;
  std::uint64_t extra = 0;
  bool flag = false;
};

// The texts of one region's string table, each read once. The table must outlive the cache.
class LabelCache {
 public:
  explicit LabelCache(const qm_assets::StringTable& strings) : strings_(strings) {}

  // The shared text of string `id`; the empty text when the table has no such entry.
  const SharedText& text(std::uint32_t id);
  // How often the string table was read.
  std::size_t table_reads() const { return table_reads_; }

 private:
  const qm_assets::StringTable& strings_;
  std::unordered_map<std::uint32_t, SharedText> texts_;
  std::size_t table_reads_ = 0;
};

// The record with its text; none for a record without a string id.
std::optional<ResolvedLabel> id_lookup(LabelCache& cache, const LabelRecord& record);

}  // namespace qm_render

#include "render/id_lookup.hpp"

#include <memory>
#include <string>

namespace qm_render {

const SharedText& LabelCache::text(std::uint32_t id) {
  auto [at, added] = texts_.try_emplace(id);
  if (added) {
    ++table_reads_;
    const std::optional<std::string_view> read = strings_.get(id);
    at->second = std::make_shared<const std::string>(read ? *read : std::string_view());
  }
  return at->second;
}

std::optional<ResolvedLabel> id_lookup(LabelCache& cache, const LabelRecord& record) {
  if (record.string_id == qm_assets::kNoString) return std::nullopt;
  return ResolvedLabel{.text = cache.text(record.string_id),
                       .position = {record.position[0], record.position[1]},
                       .value = record.value,
                       .extra = record.extra,
                       .flag = record.flag != 0};
}

}  // namespace qm_render

// Catalogues come from disk: any bytes must be refused with a message or give owned records
// whose texts and runs were all resolved. A run copies its records into every record that
// names it, so the input size is bounded where the target is declared.
#include <cstddef>
#include <cstdint>
#include <span>

#include "assets/catalogue.hpp"
#include "assets/container.hpp"

namespace {

using namespace qm_assets;

volatile std::uint64_t sink;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(data), size);
  auto container = CookedContainer::parse(AlignedBytes::copy_from(bytes));
  if (!container) return 0;
  const auto catalogue = CatalogueAsset::parse(*container);
  if (!catalogue) return 0;
  std::uint64_t sum = catalogue->header_word;
  for (const Planet& p : catalogue->planets) sum += p.sea_chart ? p.sea_chart->cells.size() : 0;
  for (const Wearable& w : catalogue->wearables) sum += w.body_slot.size() + w.pairs.size();
  for (const Npc& n : catalogue->npcs) {
    for (const NpcIdle& idle : n.idles) sum += to_string(idle).size();
    if (const auto* look = std::get_if<NpcForm::ByLook>(&n.form.value))
      sum += to_string(look->look).size();
    sum += NpcIdle::slice_eq(n.idles, n.idles);
  }
  for (const Sound& s : catalogue->sounds) sum += s.files.size() + s.rolloff.value_or(0);
  for (const Vehicle& v : catalogue->vehicles) sum += v.wheels.size() + v.lamps.size();
  sink = sum;
  return 0;
}

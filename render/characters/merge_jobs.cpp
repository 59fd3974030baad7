#include "render/characters/merge_jobs.hpp"

#include <random>
#include <sstream>
#include <utility>

#include <fmt/format.h>

#include "base/panic.hpp"

namespace qm_render::characters {

std::uint64_t MergeKey::level() const {
  return std::visit(
      [](const auto& form) {
        if constexpr (std::is_same_v<std::decay_t<decltype(form)>, Model>) {
          return form.level;
        } else {
          return form.outfit.level;
        }
      },
      value);
}

void MergeKey::set_level(std::uint64_t level) {
  if (auto* model = std::get_if<Model>(&value)) {
    model->level = level;
  } else {
    std::get<Dressed>(value).outfit.level = level;
  }
}

std::uint32_t MergeKey::set() const {
  const auto* model = std::get_if<Model>(&value);
  return model ? model->set : 0;
}

std::ostream& operator<<(std::ostream& out, const MergeKey& key) {
  if (const auto* model = std::get_if<MergeKey::Model>(&key.value)) {
    return out << fmt::format("Model {{ set: {}, level: {} }}", model->set, model->level);
  }
  return out << "Dressed(" << std::get<MergeKey::Dressed>(key.value).outfit << ")";
}

std::string to_string(const MergeKey& key) {
  std::ostringstream out;
  out << key;
  return out.str();
}

std::uint64_t MergeKeyHash::process_seed() {
  static const std::uint64_t seed = [] {
    std::random_device device;
    return (std::uint64_t{device()} << 32) ^ device();
  }();
  return seed;
}

namespace {

// SplitMix64's finaliser.
std::uint64_t mix(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

}  // namespace

std::size_t MergeKeyHash::operator()(const MergeKey& key) const {
  if (const auto* model = std::get_if<MergeKey::Model>(&key.value)) {
    return static_cast<std::size_t>(mix(mix(seed ^ model->set) ^ model->level));
  }
  return hash_value(std::get<MergeKey::Dressed>(key.value).outfit, seed);
}

std::expected<merge::MergedMesh, std::string> merge_key(const qm_assets::CharacterAsset& set,
                                                        const MergeKey& key) {
  if (const auto* model = std::get_if<MergeKey::Model>(&key.value)) {
    return merge::model(set, model->level);
  }
  return merge::outfit(set, std::get<MergeKey::Dressed>(key.value).outfit);
}

void merge_job(MergeJob job) {
  bool sent = false;
  auto send = [&](std::expected<merge::MergedMesh, std::string> result) {
    sent = true;
    // The system may be gone; then nobody waits for the result.
    (void)job.sender.send(MergeMessage{job.key, std::move(result)});
  };
  try {
    const auto set = qm_assets::CharacterAsset::parse(*job.container);
    if (!set) {
      send(std::unexpected(set.error().to_string()));
      return;
    }
    send(job.merge(*set, job.key));
  } catch (...) {
    if (!sent) {
      send(std::unexpected(
          fmt::format("the merge job stopped: {}", qm::current_exception_message())));
    }
    throw;
  }
}

void take_finished(MergeReceiver& receiver, std::deque<MergeMessage>& queue) {
  while (auto message = receiver.try_recv()) queue.push_back(std::move(*message));
}

std::uint32_t land_queued(std::deque<MergeMessage>& queue, std::uint32_t budget,
                          const std::function<bool(MergeMessage&&)>& land) {
  std::uint32_t landed = 0;
  while (landed < budget && !queue.empty()) {
    MergeMessage message = std::move(queue.front());
    queue.pop_front();
    if (land(std::move(message))) ++landed;
  }
  return landed;
}

}  // namespace qm_render::characters

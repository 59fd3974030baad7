#pragma once
// Character merges as jobs on the job pool: what a merge is keyed and cached by (`MergeKey`),
// the job body that merges a key from its model set's shared container and sends the result
// back over the merge channel, and the render thread's side of that channel: results queued in
// arrival order and landed a few a frame.
//
// CPU code. A job shares only the container (read only) and its own copy of the key.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <variant>

#include "assets/character.hpp"
#include "assets/container.hpp"
#include "base/channel.hpp"
#include "render/characters/look.hpp"
#include "render/characters/merge.hpp"

namespace qm_render::characters {

// The model parts of model set `set` (an index into the system's sets) at view level `level`.
struct ModelKey {
  std::uint32_t set = 0;
  std::uint64_t level = 0;
  bool operator==(const ModelKey&) const = default;
};

// A body dressed in an outfit (which carries its own level), from the body set.
struct DressedKey {
  Outfit outfit{};
  bool operator==(const DressedKey&) const = default;
};

// What a character's mesh is merged from and cached by.
struct MergeKey {
  using Model = ModelKey;
  using Dressed = DressedKey;

  std::variant<Model, Dressed> value{};

  // The view level (0 finest) and the model set the merge reads (0 for a dressed body).
  std::uint64_t level() const;
  void set_level(std::uint64_t level);
  std::uint32_t set() const;

  bool operator==(const MergeKey&) const = default;
};

// The debug form: "Model { set: 1, level: 0 }", or "Dressed(Outfit(...))".
std::ostream& operator<<(std::ostream& out, const MergeKey& key);
std::string to_string(const MergeKey& key);

// Hashes keys from a seed drawn once per process, so that no input can count on collisions.
struct MergeKeyHash {
  std::uint64_t seed = process_seed();
  std::size_t operator()(const MergeKey& key) const;

  static std::uint64_t process_seed();
};

// One finished merge: its key and the merged mesh or the reason it failed.
struct MergeMessage {
  MergeKey key{};
  std::expected<merge::MergedMesh, std::string> result{};
};
using MergeSender = qm::Sender<MergeMessage>;
using MergeReceiver = qm::Receiver<MergeMessage>;

// Runs the merge a key asks for on a parsed set: merge::model at the key's level, or
// merge::outfit.
std::expected<merge::MergedMesh, std::string> merge_key(const qm_assets::CharacterAsset& set,
                                                        const MergeKey& key);

// The merge a job runs; replaceable so that tests reach the job's failure paths.
using MergeFunction = std::function<std::expected<merge::MergedMesh, std::string>(
    const qm_assets::CharacterAsset&, const MergeKey&)>;

// One character merge, owned by the job pool until it runs.
struct MergeJob {
  MergeSender sender;
  MergeKey key{};
  std::shared_ptr<const qm_assets::CookedContainer> container{};
  MergeFunction merge = merge_key;
};

// The job's body: parses the set from the container (a set that does not parse gives its error
// text as the result), merges and sends (key, result). A send that fails (the system is gone)
// is dropped. A merge that throws still sends an error result, "the merge job stopped: {}",
// so that its look never waits for good, and the exception goes on to the pool's log.
void merge_job(MergeJob job);

// Moves every message the channel holds into `queue`, without waiting.
void take_finished(MergeReceiver& receiver, std::deque<MergeMessage>& queue);

// Lands queued messages front first until `budget` of them have landed (`land` gives whether
// one did; a message that lands nothing does not count); the rest stay queued, in order. Gives
// the number landed.
std::uint32_t land_queued(std::deque<MergeMessage>& queue, std::uint32_t budget,
                          const std::function<bool(MergeMessage&&)>& land);

}  // namespace qm_render::characters

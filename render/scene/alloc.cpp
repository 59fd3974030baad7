/*
 * Keeps the free runs of a growing granule space, sorted, in chunks that each cache their longest
 * run, so a first-fit search skips whole chunks and an edit moves only one chunk's runs.
 * `allocate` takes from a free run when one is long enough, and otherwise grows the capacity,
 * stretching the tail run when it already ends at the capacity. `take` cuts each allocation from
 * the front of its free run. `free` finds the neighbours by binary search over chunk fronts and
 * then within one chunk, and merges with whichever touch. `insert`, `erase` and `take` keep
 * `run_count_` and every chunk's `longest` current, which the search and the header's inline path
 * rely on.
 */
#include "render/scene/alloc.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/assert.hpp"

namespace qm_render::scene {
namespace {

// Elements are addressed with u32: the capacity stops where the last element would not fit,
// and where the capacity itself (in granules) would not.
std::uint64_t element_limit(std::uint32_t granule) {
  // Worked: a granule of 1 gives min(2^32, UINT32_MAX) = 4294967295 granules; a granule of 16
  // gives 2^28 granules, whose last element is 2^32 - 1.
  return std::min<std::uint64_t>((std::uint64_t{1} << 32) / granule, UINT32_MAX);
}

// Runs per chunk: a chunk splits in two when it passes twice this many.
constexpr std::size_t kChunkRuns = 32;

}  // namespace

bool AllocationError::past_element_range() const { return needed > element_limit(granule); }

std::string AllocationError::to_string() const {
  if (past_element_range())
    return fmt::format("a run of {} elements would end past element {}", count, UINT32_MAX);
  // Both sizes are printed in elements: a granule of 4 with needed 75 and a cap of 64 granules
  // prints 300 and 256.
  return fmt::format("a run of {} elements needs room for {} elements; at most {} fit", count,
                     needed * granule, max_capacity * granule);
}

RangeAllocator::RangeAllocator(std::uint32_t granule) : granule_(granule) {
  QM_ASSERT(granule != 0, "a granule of {} elements: a range allocator needs at least one",
            granule);
  element_limit_ = element_limit(granule);
  max_capacity_ = element_limit_;
}

void RangeAllocator::set_max_capacity(std::uint64_t granules) {
  // Clamped to [capacity_, element_limit_]: a cap of 10 over a capacity of 40 stays 40.
  max_capacity_ = std::max<std::uint64_t>(capacity_, std::min(granules, element_limit_));
}

std::vector<FreeRun> RangeAllocator::free_runs() const {
  std::vector<FreeRun> runs;
  runs.reserve(run_count_);
  for (const Chunk& c : chunks_) runs.insert(runs.end(), c.runs.begin(), c.runs.end());
  return runs;
}

void RangeAllocator::relength(std::size_t chunk) {
  std::uint32_t longest = 0;
  // Needed whenever the chunk's longest run shrinks or goes, since `longest` cannot be lowered
  // without a rescan.
  for (const FreeRun& r : chunks_[chunk].runs) longest = std::max(longest, r.length);
  chunks_[chunk].longest = longest;
}

void RangeAllocator::insert(Place at, FreeRun run) {
  if (chunks_.empty()) chunks_.emplace_back();
  Chunk& c = chunks_[at.chunk];
  c.runs.insert(c.runs.begin() + static_cast<std::ptrdiff_t>(at.run), run);
  c.longest = std::max(c.longest, run.length);
  ++run_count_;
  // A chunk of 65 runs splits into 32 and 33; both halves are rescanned because the longest may be
  // in either.
  if (c.runs.size() > 2 * kChunkRuns) {
    Chunk upper;
    upper.runs.assign(c.runs.begin() + kChunkRuns, c.runs.end());
    c.runs.resize(kChunkRuns);
    chunks_.insert(chunks_.begin() + static_cast<std::ptrdiff_t>(at.chunk) + 1, std::move(upper));
    relength(at.chunk);
    relength(at.chunk + 1);
  }
}

void RangeAllocator::erase(Place at) {
  Chunk& c = chunks_[at.chunk];
  const std::uint32_t length = c.runs[at.run].length;
  c.runs.erase(c.runs.begin() + static_cast<std::ptrdiff_t>(at.run));
  --run_count_;
  // An emptied chunk is dropped at once, so `runs.front()` stays valid for the binary search in
  // `free`.
  if (c.runs.empty())
    chunks_.erase(chunks_.begin() + static_cast<std::ptrdiff_t>(at.chunk));
  else if (length == c.longest)
    relength(at.chunk);
}

std::optional<RangeAllocator::Place> RangeAllocator::first_fit(std::uint32_t k) const {
  for (std::size_t c = 0; c < chunks_.size(); ++c) {
    if (chunks_[c].longest < k) continue;
    const std::vector<FreeRun>& runs = chunks_[c].runs;
    for (std::size_t r = 0; r < runs.size(); ++r)
      if (runs[r].length >= k) return Place{c, r};
  }
  return std::nullopt;
}

std::optional<Allocation> RangeAllocator::allocate_in_place_searched(std::uint32_t n) {
  const std::uint32_t k = granules_for(n);
  if (k == 0) return Allocation{};
  const auto fit = first_fit(k);
  if (!fit) return std::nullopt;
  return take(*fit, k, n);
}

Allocation RangeAllocator::take(Place at, std::uint32_t k, std::uint32_t n) {
  FreeRun& r = chunks_[at.chunk].runs[at.run];
  const std::uint32_t start = r.start;
  const std::uint32_t length = r.length;
  r.start += k;
  r.length -= k;
  if (r.length == 0)
    erase(at);
  else if (length == chunks_[at.chunk].longest)
    relength(at.chunk);
  return Allocation{.first_granule = start,
                    .granules = k,
                    .first = static_cast<std::uint32_t>(std::uint64_t{start} * granule_),
                    .count = n};
}

std::expected<Allocation, AllocationError> RangeAllocator::allocate(std::uint32_t n) {
  // Growth is tried only when no free run holds the request, and a refused growth returns before
  // anything changes.
  if (const auto in_place = allocate_in_place_searched(n)) return *in_place;
  const std::uint32_t k = granules_for(n);

  // Grow: the tail run (when it ends at the capacity) plus the new granules must hold k.
  FreeRun* last = chunks_.empty() ? nullptr : &chunks_.back().runs.back();
  // Runs are sorted, so the tail run is the last run of the last chunk; only a run ending exactly
  // at the capacity can be stretched into new space.
  const bool tail_at_end =
      last != nullptr && std::uint64_t{last->start} + last->length == capacity_;
  const std::uint64_t tail = tail_at_end ? last->length : 0;
  const std::uint64_t needed = std::uint64_t{k} + capacity_ - tail;
  if (needed > max_capacity_)
    return std::unexpected(AllocationError{
        .count = n, .granule = granule_, .needed = needed, .max_capacity = max_capacity_});
  // Worked: capacity 100, a tail run at 90 of length 10, k = 25: needed = 25 + 100 - 10 = 115,
  // grown = 200 under a large cap, added = 100, and the tail becomes 110 granules from 90.
  const std::uint64_t grown =
      std::min(std::max(needed, std::uint64_t{capacity_} * 2), max_capacity_);
  const auto added = static_cast<std::uint32_t>(grown - capacity_);
  if (tail_at_end) {
    last->length += added;
    chunks_.back().longest = std::max(chunks_.back().longest, last->length);
  } else {
    const std::size_t chunk = chunks_.empty() ? 0 : chunks_.size() - 1;
    // With no chunks, `insert` makes the first chunk and the run goes at {0, 0}.
    insert(Place{chunk, chunks_.empty() ? 0 : chunks_.back().runs.size()},
           FreeRun{.start = capacity_, .length = added});
  }
  capacity_ = static_cast<std::uint32_t>(grown);

  // No free run held k before growth, so the run found now is the grown tail.
  const auto fit = first_fit(k);
  QM_ASSERT(fit.has_value(), "the allocator grew to hold the request");
  return take(*fit, k, n);
}

void RangeAllocator::free(const Allocation& a) {
  const std::uint32_t k = a.granules;
  if (k == 0) return;
  const std::uint32_t s = a.first_granule;
  // The last chunk that starts below s holds the run before s, if there is one; the run
  // after s is in it or first in the next chunk.
  const auto after =
      std::upper_bound(chunks_.begin(), chunks_.end(), s,
                       [](std::uint32_t v, const Chunk& c) { return v < c.runs.front().start; });
  // When every chunk starts above s, chunk 0 is searched and the freed run goes before all others.
  const std::size_t chunk =
      after == chunks_.begin() ? 0 : static_cast<std::size_t>(after - chunks_.begin()) - 1;
  std::optional<Place> previous, next;
  Place at{chunk, 0};
  if (!chunks_.empty()) {
    const std::vector<FreeRun>& runs = chunks_[chunk].runs;
    // at.run is where a run starting at s would go: the run before it starts below s and the run
    // at it starts above.
    at.run = static_cast<std::size_t>(
        std::lower_bound(runs.begin(), runs.end(), s,
                         [](const FreeRun& r, std::uint32_t v) { return r.start < v; }) -
        runs.begin());
    if (at.run > 0) previous = Place{chunk, at.run - 1};
    if (at.run < runs.size())
      next = at;
    else if (chunk + 1 < chunks_.size())
      next = Place{chunk + 1, 0};
  }
  const auto run = [&](Place p) -> FreeRun& { return chunks_[p.chunk].runs[p.run]; };
  const bool next_touches = next && std::uint64_t{s} + k == run(*next).start;
  const bool previous_touches =
      previous && std::uint64_t{run(*previous).start} + run(*previous).length == s;
  if (previous_touches && next_touches) {
    // Worked: runs 0..10 and 20..30 with 10..20 freed become one run 0..30, and the later run is
    // erased.
    run(*previous).length += k + run(*next).length;
    chunks_[previous->chunk].longest =
        std::max(chunks_[previous->chunk].longest, run(*previous).length);
    // previous comes before next, so erasing next, even with its whole chunk, leaves the previous
    // place valid.
    erase(*next);
  } else if (previous_touches) {
    run(*previous).length += k;
    chunks_[previous->chunk].longest =
        std::max(chunks_[previous->chunk].longest, run(*previous).length);
  } else if (next_touches) {
    run(*next).start = s;
    run(*next).length += k;
    chunks_[next->chunk].longest = std::max(chunks_[next->chunk].longest, run(*next).length);
  } else {
    insert(at, FreeRun{.start = s, .length = k});
  }
}

}  // namespace qm_render::scene

#pragma once
// First-fit sub-allocation of runs inside a store. `RangeAllocator` is bookkeeping only: it
// hands out runs of granules over a capacity that grows on demand and never touches the GPU;
// its owner sizes the store to the whole capacity after each allocation, so a burst of
// allocations grows the store only when the capacity doubles.
//
// Offsets are computed in 64 bits: an allocation whose last element would not fit in 32 bits
// (the GPU records address elements with u32) is refused, and so is one past the capacity the
// owner allows (the most its store can hold on this device). A refusal changes nothing.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace qm_render::scene {

// A run handed out by a `RangeAllocator`, and the handle to give it back. An allocation of
// nothing is all zeros.
struct Allocation {
  std::uint32_t first_granule = 0;
  std::uint32_t granules = 0;
  std::uint32_t first = 0;  // the first element: granule x first granule
  std::uint32_t count = 0;  // the elements asked for (at most granules x granule)

  bool operator==(const Allocation&) const = default;
};

// A run of free granules.
struct FreeRun {
  std::uint32_t start = 0;
  std::uint32_t length = 0;

  bool operator==(const FreeRun&) const = default;
};

// An allocation the allocator refused; nothing changed.
struct AllocationError {
  std::uint32_t count = 0;         // elements asked for
  std::uint32_t granule = 0;       // elements per granule
  std::uint64_t needed = 0;        // the capacity in granules the request needed
  std::uint64_t max_capacity = 0;  // the most granules allowed

  // Past the 32-bit element range, or past the owner's limit.
  bool past_element_range() const;
  // "a run of 10 elements would end past element 4294967295" or
  // "a run of 10 elements needs room for 300 elements; at most 256 fit"
  std::string to_string() const;
};

class RangeAllocator {
 public:
  // `granule` elements per granule; 0 is a programming error.
  explicit RangeAllocator(std::uint32_t granule);

  // A run of ceil(n / granule) granules, first fit, growing the capacity when no free run is
  // long enough: the tail grows to hold the request and the capacity at least doubles, up to
  // the most the allocator allows.
  std::expected<Allocation, AllocationError> allocate(std::uint32_t n);
  // The run `allocate` would give when a free run holds it; none, changing nothing, when the
  // capacity would have to grow. Its owner checks the growth limit only then.
  std::optional<Allocation> allocate_in_place(std::uint32_t n);
  // Gives a run back, merged with the free runs it touches. An allocation of nothing is
  // ignored. Free each allocation once, to the allocator it came from: nothing checks it.
  void free(const Allocation& allocation);

  // Caps growth at `granules` (never below the current capacity): its owner's store can hold
  // no more on this device. By default the cap is where elements stop fitting in 32 bits.
  void set_max_capacity(std::uint64_t granules);

  std::uint32_t granule() const { return granule_; }
  std::uint32_t capacity() const { return capacity_; }
  std::uint64_t max_capacity() const { return max_capacity_; }
  // The free runs, sorted by start, never touching, never empty (a copy: for tests and
  // reports).
  std::vector<FreeRun> free_runs() const;
  std::size_t free_run_count() const { return run_count_; }

 private:
  // The runs in order, cut into chunks of a few dozen, each knowing its longest run: a first
  // fit skips whole chunks that cannot hold the request, and an insertion or removal moves
  // only the runs of one chunk. With thousands of runs a plain sorted array spends its time
  // walking past short runs.
  struct Chunk {
    std::vector<FreeRun> runs;  // never empty
    std::uint32_t longest = 0;
  };
  struct Place {
    std::size_t chunk = 0;
    std::size_t run = 0;
  };

  // ceil(n / granule), without the sum n + granule - 1, which may pass 32 bits.
  std::uint32_t granules_for(std::uint32_t n) const {
    return granule_ == 1 ? n : n / granule_ + (n % granule_ != 0 ? 1 : 0);
  }
  // `allocate_in_place` past its inline case, out of line: a search of the runs.
  std::optional<Allocation> allocate_in_place_searched(std::uint32_t n);
  // The first run at least `k` granules long, or none.
  std::optional<Place> first_fit(std::uint32_t k) const;
  Allocation take(Place at, std::uint32_t k, std::uint32_t n);
  void insert(Place at, FreeRun run);
  void erase(Place at);
  void relength(std::size_t chunk);

  std::vector<Chunk> chunks_;
  std::size_t run_count_ = 0;
  std::uint32_t granule_;
  std::uint32_t capacity_ = 0;
  std::uint64_t element_limit_;  // where elements stop fitting in 32 bits, in granules
  std::uint64_t max_capacity_;
};

// Inline, even in large callers: a table filled from the front allocates once per record, from
// its one free run, and a call costs more than the allocation.
[[gnu::always_inline]] inline std::optional<Allocation> RangeAllocator::allocate_in_place(
    std::uint32_t n) {
  const std::uint32_t k = granules_for(n);
  if (run_count_ == 1 && k != 0) {
    // The one run is the first fit, and stays the longest when shortened.
    Chunk& chunk = chunks_.front();
    FreeRun& run = chunk.runs.front();
    if (run.length > k) {
      const std::uint32_t start = run.start;
      run.start += k;
      run.length -= k;
      chunk.longest = run.length;
      return Allocation{.first_granule = start,
                        .granules = k,
                        .first = static_cast<std::uint32_t>(std::uint64_t{start} * granule_),
                        .count = n};
    }
  }
  return allocate_in_place_searched(n);
}

}  // namespace qm_render::scene

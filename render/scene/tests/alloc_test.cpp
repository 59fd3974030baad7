#include "render/scene/alloc.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

using qm_render::scene::Allocation;
using qm_render::scene::FreeRun;
using qm_render::scene::RangeAllocator;
using Runs = std::vector<FreeRun>;

Allocation allocate(RangeAllocator& a, std::uint32_t n) {
  const auto got = a.allocate(n);
  EXPECT_TRUE(got) << got.error().to_string();
  return got.value_or(Allocation{});
}

TEST(RangeAllocator, WorkedSequence) {
  RangeAllocator a(256);
  EXPECT_EQ(allocate(a, 300), (Allocation{0, 2, 0, 300}));
  EXPECT_EQ(a.capacity(), 2u);
  EXPECT_EQ(a.free_runs(), Runs{});
  EXPECT_EQ(allocate(a, 10), (Allocation{2, 1, 512, 10}));
  EXPECT_EQ(a.capacity(), 4u);
  EXPECT_EQ(a.free_runs(), (Runs{{3, 1}}));
  // The tail run (3, 1) grows to (3, 5) as the capacity doubles to 8.
  EXPECT_EQ(allocate(a, 600), (Allocation{3, 3, 768, 600}));
  EXPECT_EQ(a.capacity(), 8u);
  EXPECT_EQ(a.free_runs(), (Runs{{6, 2}}));
}

TEST(RangeAllocator, NothingAllocatedIsAllZerosAndChangesNothing) {
  RangeAllocator a(4);
  const Allocation first = allocate(a, 9);
  EXPECT_EQ(allocate(a, 0), Allocation{});
  EXPECT_EQ(a.capacity(), 3u);
  EXPECT_EQ(a.free_runs(), Runs{});
  a.free(Allocation{});
  EXPECT_EQ(a.free_runs(), Runs{});
  a.free(first);
  EXPECT_EQ(a.free_runs(), (Runs{{0, 3}}));
  a.free(Allocation{});
  EXPECT_EQ(a.free_runs(), (Runs{{0, 3}}));
}

TEST(RangeAllocator, FreesMergeAndAllocationTakesTheFirstFit) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> sizes;  // allocated in order, granule 1, filling the capacity
    std::vector<std::size_t> frees;    // indices into `sizes`
    std::uint32_t then_allocate;       // 0 for none
    Runs runs;                         // afterwards
    std::uint32_t first = 0;           // where `then_allocate` went
  };
  // Sizes 10, 10, 10, 10 fill a capacity of 40 exactly: 10, 20, 40.
  const Case cases[] = {
      {"middle, then first and last", {10, 10, 10, 10}, {1, 0, 2}, 0, {{0, 30}}},
      {"between two free runs", {10, 10, 10, 10}, {0, 2, 1}, 0, {{0, 30}}},
      {"touching the previous run only", {10, 10, 10, 10}, {0, 1}, 0, {{0, 20}}},
      {"touching the next run only", {10, 10, 10, 10}, {2, 1}, 0, {{10, 20}}},
      {"touching nothing", {10, 10, 10, 10}, {2, 0}, 0, {{0, 10}, {20, 10}}},
      {"the last run of the capacity", {10, 10, 10, 10}, {3, 2}, 0, {{20, 20}}},
      // Runs of 5 (at 10) and 3 (at 18): 3 goes to the earlier run, not the exact fit.
      {"first fit over exact fit", {10, 5, 3, 3, 19}, {1, 3}, 3, {{13, 2}, {18, 3}}, 10},
      {"a run left empty goes", {10, 5, 3, 3, 19}, {1, 3}, 5, {{18, 3}}, 10},
      {"too long for every run: the capacity grows",
       {10, 5, 3, 3, 19},
       {1, 3},
       6,
       {{10, 5}, {18, 3}, {46, 34}},
       40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RangeAllocator a(1);
    std::vector<Allocation> taken;
    for (std::uint32_t size : c.sizes) taken.push_back(allocate(a, size));
    ASSERT_EQ(a.free_runs(), Runs{});
    for (std::size_t i : c.frees) a.free(taken[i]);
    if (c.then_allocate > 0) {
      EXPECT_EQ(allocate(a, c.then_allocate).first, c.first);
    }
    EXPECT_EQ(a.free_runs(), c.runs);
  }
}

// In place, an allocation takes what `allocate` would take from the free runs (the one run
// included, however long), and where the capacity would have to grow it gives none and
// changes nothing.
TEST(RangeAllocator, InPlaceTakesTheFirstFitOrNothing) {
  struct Case {
    const char* name;
    std::uint32_t granule;
    std::vector<std::uint32_t> sizes;  // allocated in order
    std::vector<std::size_t> frees;    // indices into `sizes`
    std::uint32_t n;
    std::optional<Allocation> got;
    Runs runs;  // afterwards
  };
  const Case cases[] = {
      // 9, then 7 of a capacity of 18, freed: the one run (9, 9).
      {"the one run, shortened", 1, {9, 7}, {1}, 4, Allocation{9, 4, 9, 4}, {{13, 5}}},
      {"the one run, taken whole", 1, {9, 7}, {1}, 9, Allocation{9, 9, 9, 9}, {}},
      {"longer than the one run", 1, {9, 7}, {1}, 10, std::nullopt, {{9, 9}}},
      // Granules 3 and 2 of a capacity of 6, the second freed: the one run (3, 3).
      {"granules of four", 4, {9, 7}, {1}, 5, Allocation{3, 2, 12, 5}, {{5, 1}}},
      {"nothing", 1, {9, 7}, {1}, 0, Allocation{}, {{9, 9}}},
      {"no free run at all", 1, {8}, {}, 1, std::nullopt, {}},
      // Runs (10, 5) and (18, 3) and the tail: the first that holds it.
      {"first fit of several",
       1,
       {10, 5, 3, 3, 19},
       {1, 3},
       3,
       Allocation{10, 3, 10, 3},
       {{13, 2}, {18, 3}}},
      {"too long for every run", 1, {10, 5, 3, 3, 19}, {1, 3}, 6, std::nullopt, {{10, 5}, {18, 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RangeAllocator a(c.granule);
    std::vector<Allocation> taken;
    for (std::uint32_t size : c.sizes) taken.push_back(allocate(a, size));
    for (std::size_t i : c.frees) a.free(taken[i]);
    const std::uint32_t capacity = a.capacity();
    RangeAllocator growing = a;
    EXPECT_EQ(a.allocate_in_place(c.n), c.got);
    EXPECT_EQ(a.free_runs(), c.runs);
    EXPECT_EQ(a.capacity(), capacity);
    if (c.got) {
      EXPECT_EQ(allocate(growing, c.n), *c.got);
    }
  }
}

// What is wrong with the free runs against the live allocations (by first granule), or ""
// when nothing is: the runs are sorted, never empty and never touch, and together with the
// allocations they tile the capacity exactly.
std::string check_cover(const RangeAllocator& a, const std::map<std::uint32_t, Allocation>& live) {
  const Runs runs = a.free_runs();
  for (std::size_t r = 0; r < runs.size(); ++r) {
    if (runs[r].length == 0) return fmt::format("run {} is empty", r);
    if (r > 0 && runs[r].start <= std::uint64_t{runs[r - 1].start} + runs[r - 1].length)
      return fmt::format("run {} touches or precedes run {}", r, r - 1);
  }
  // Walk both sorted lists at once: each next piece must start where the last one ended.
  std::uint64_t end = 0;
  auto run = runs.begin();
  auto taken = live.begin();
  while (run != runs.end() || taken != live.end()) {
    const bool free = taken == live.end() || (run != runs.end() && run->start < taken->first);
    const std::uint64_t start = free ? run->start : taken->second.first_granule;
    const std::uint64_t length = free ? run->length : taken->second.granules;
    if (start != end)
      return fmt::format("granule {} is {}", std::min(start, end),
                         start > end ? "neither free nor allocated" : "taken twice");
    end = start + length;
    if (free)
      ++run;
    else
      ++taken;
  }
  if (end != a.capacity()) return fmt::format("the pieces end at {}, not {}", end, a.capacity());
  return "";
}

// Random allocations and frees against a map of every granule: after each step the runs are
// sorted, never touch, never overlap an allocation, and cover the rest of the capacity; each
// allocation is the first fit, or grows the capacity by the rule.
TEST(RangeAllocator, AgreesWithAGranuleMapUnderRandomChurn) {
  for (std::uint32_t granule : {1u, 3u, 64u}) {
    SCOPED_TRACE(granule);
    std::mt19937 random(granule);
    RangeAllocator a(granule);
    std::vector<Allocation> live;
    std::map<std::uint32_t, Allocation> by_start;
    std::size_t most_runs = 0;
    for (int step = 0; step < 4000; ++step) {
      // Mostly allocations first, then mostly frees: hundreds of runs, then merges.
      const bool allocating = live.empty() || random() % 100 < (step < 2000 ? 70u : 35u);
      if (allocating) {
        const std::uint32_t n = random() % (granule * 24);
        const std::uint32_t k = (n + granule - 1) / granule;
        const Runs before = a.free_runs();
        const std::uint32_t capacity = a.capacity();
        const Allocation got = allocate(a, n);
        EXPECT_EQ(got.granules, k);
        EXPECT_EQ(got.count, n);
        EXPECT_EQ(got.first, got.first_granule * granule);
        if (k == 0) {
          EXPECT_EQ(got, Allocation{});
          continue;
        }
        std::optional<std::uint32_t> fit;
        for (const FreeRun& r : before)
          if (r.length >= k) {
            fit = r.start;
            break;
          }
        if (fit) {
          EXPECT_EQ(got.first_granule, *fit);
          EXPECT_EQ(a.capacity(), capacity);
        } else {
          const bool tail =
              !before.empty() && before.back().start + before.back().length == capacity;
          EXPECT_EQ(got.first_granule, tail ? before.back().start : capacity);
          const std::uint32_t needed = k + capacity - (tail ? before.back().length : 0);
          EXPECT_EQ(a.capacity(), std::max(needed, 2 * capacity));
        }
        live.push_back(got);
        by_start[got.first_granule] = got;
      } else {
        const std::size_t i = random() % live.size();
        a.free(live[i]);
        by_start.erase(live[i].first_granule);
        live[i] = live.back();
        live.pop_back();
      }
      ASSERT_EQ(check_cover(a, by_start), "") << "after step " << step;
      most_runs = std::max(most_runs, a.free_run_count());
    }
    // Enough runs to span many of the allocator's chunks.
    EXPECT_GT(most_runs, 200u);
  }
}

TEST(RangeAllocator, RefusesRunsPastThe32BitElementRange) {
  // 2^32 - 1 elements in granules of 256: the sum n + 255 passes 32 bits, the run does not.
  RangeAllocator big(256);
  EXPECT_EQ(allocate(big, UINT32_MAX), (Allocation{0, 1u << 24, 0, UINT32_MAX}));
  EXPECT_EQ(big.capacity(), 1u << 24);
  // Granule 2^24 would start at element 2^32: refused, nothing changed.
  const auto refused = big.allocate(1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "a run of 1 elements would end past element 4294967295");
  EXPECT_EQ(big.capacity(), 1u << 24);
  EXPECT_EQ(big.free_runs(), Runs{});

  // Doubling 2^31 granules would wrap a 32-bit capacity; it stops at the largest instead.
  RangeAllocator one(1);
  allocate(one, 1u << 31);
  EXPECT_EQ(allocate(one, 1), (Allocation{1u << 31, 1, 1u << 31, 1}));
  EXPECT_EQ(one.capacity(), UINT32_MAX);
  EXPECT_EQ(allocate(one, UINT32_MAX - (1u << 31) - 1).first, (1u << 31) + 1);
  EXPECT_EQ(one.free_runs(), Runs{});
  EXPECT_FALSE(one.allocate(1));
  EXPECT_EQ(one.capacity(), UINT32_MAX);
}

TEST(RangeAllocator, GrowthStopsAtTheOwnersLimit) {
  RangeAllocator a(2);
  a.set_max_capacity(50);
  allocate(a, 60);  // 30 granules
  // Needs 45 granules; doubling would give 60.
  EXPECT_EQ(allocate(a, 30).first_granule, 30u);
  EXPECT_EQ(a.capacity(), 50u);
  EXPECT_EQ(a.free_runs(), (Runs{{45, 5}}));
  const auto refused = a.allocate(20);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "a run of 20 elements needs room for 110 elements; at most 100 fit");
  EXPECT_FALSE(refused.error().past_element_range());
  EXPECT_EQ(a.capacity(), 50u);
  EXPECT_EQ(a.free_runs(), (Runs{{45, 5}}));
  // A limit below the capacity keeps the capacity.
  a.set_max_capacity(10);
  EXPECT_EQ(a.max_capacity(), 50u);
}

TEST(RangeAllocatorDeathTest, GranuleOfZeroIsAProgrammingError) {
  EXPECT_DEATH(RangeAllocator(0), "a granule of 0 elements: a range allocator needs at least one");
}

}  // namespace

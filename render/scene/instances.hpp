#pragma once
// The scene's instance table: `GpuInstance` records kept dense for the GPU (the `Instances`
// store, no holes) behind stable handles for their CPU owners, which survive the swaps that
// keep the array dense. Every instance that has moved gets a motion slot holding its rows of
// the previous frame, and the table reports once a frame how much changed (`upload_motions`),
// so that the draw list knows what to rebuild.
//
// A handle that is out of range or not live is skipped silently by every operation. Handles
// and motion slots are reused most recently freed first.

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "render/records.hpp"
#include "render/scene/store_kinds.hpp"

namespace qm_render::scene {

using Rows = std::array<std::array<float, 4>, 3>;

struct InstanceSlot {
  std::uint32_t live = 0;  // 1 live, 0 free
  std::uint32_t dense = 0;

  bool operator==(const InstanceSlot&) const = default;
};

struct MotionSlot {
  std::uint32_t live = 0;
  std::uint32_t instance = 0;  // the handle it belongs to

  bool operator==(const MotionSlot&) const = default;
};

struct RowsUpdate {
  std::uint32_t handle = 0;
  Rows rows{};
};

struct FlagsUpdate {
  std::uint32_t handle = 0;
  std::uint32_t mask = 0;
  std::uint32_t value = 0;
};

struct Visibility {
  std::uint32_t handle = 0;
  bool hidden = false;
};

// A span of dense indices [start, end).
struct DenseRange {
  std::uint32_t start = 0;
  std::uint32_t end = 0;

  bool operator==(const DenseRange&) const = default;
};

// How much changed since the last upload: the draw list rebuilds nothing, its character
// batches, or everything.
inline constexpr std::uint8_t CHANGED_NOTHING = 0;
inline constexpr std::uint8_t CHANGED_CHARACTERS = 1;
inline constexpr std::uint8_t CHANGED_ANY = 2;

class Instances {
 public:
  // Inserts the records and widens the changed range over them; the handles in input order.
  std::vector<std::uint32_t> insert(std::span<const GpuInstance> records);
  // The same without widening the changed range: the caller widens it (`widen_changed`).
  std::vector<std::uint32_t> insert_records(std::span<const GpuInstance> records);
  std::uint32_t insert_one(const GpuInstance& record);
  // `insert` that takes the vector over instead of copying it when the table has never held a
  // record (its handles are then 0 to n - 1 in input order); any other table inserts a copy.
  void insert_taking(std::vector<GpuInstance>&& records);
  // Makes room for `more` records at once: a caller inserting a set in pieces calls it first,
  // so that the arrays grow once rather than at each piece.
  void reserve(std::size_t more);
  // Sets or clears HIDDEN; true when any record changed.
  bool set_hidden(std::span<const Visibility> entries);
  // Moves instances, recording each moved one (as it was, then as it is) in `touched`.
  void update(std::span<const RowsUpdate> entries);
  // Moves instances without recording them in `touched`.
  void set_rows(std::span<const RowsUpdate> entries);
  // Overwrites an instance's rows and fields, keeping its motion slot.
  void replace(std::uint32_t handle, const GpuInstance& record);
  void remove(std::span<const std::uint32_t> handles);
  // Changes flag bits (flags = value & mask | flags & ~mask) and writes the span of records
  // touched to the store at once; for per-frame flag changes of characters. Raises no level.
  void set_flags(std::span<const FlagsUpdate> entries, StoreSink& stores);
  // Once a frame, before the draw list is brought up to date: writes the motion rows and the
  // changed and moved records, and gives the change level (then reset). When a store cannot
  // hold them, what is pending stays pending for a later frame.
  std::uint8_t upload_motions(StoreSink& stores);
  // The records changed since the last call, each as a record; the list is left empty.
  std::vector<GpuInstance> take_touched();
  // What `take_touched` gives, without copying the records inserted since the last take:
  // `listed`, then `records()` over `inserted` (as inserted, until the table next changes).
  struct TouchedRecords {
    std::vector<GpuInstance> listed;
    DenseRange inserted;
  };
  TouchedRecords take_touched_in_place();
  // Widens the changed range by [start, end).
  void widen_changed(std::uint32_t start, std::uint32_t end);

  std::size_t count() const { return records_.size(); }
  const std::vector<GpuInstance>& records() const { return records_; }
  const std::vector<std::uint32_t>& back() const { return back_; }
  const std::vector<InstanceSlot>& slots() const { return slots_; }
  const std::vector<Rows>& motions() const { return motions_; }
  const std::vector<MotionSlot>& motion_slots() const { return motion_slots_; }
  // The dense indices of the character records.
  const std::set<std::uint32_t>& characters() const { return characters_; }
  // `take_touched`'s records, left in place.
  std::vector<GpuInstance> touched() const;
  const std::optional<DenseRange>& changed() const { return changed_; }
  const std::optional<DenseRange>& moved() const { return moved_; }
  std::uint8_t level() const { return level_; }
  // The dense index of a live handle.
  std::optional<std::uint32_t> dense_index(std::uint32_t handle) const;

 private:
  // The dense index of a live handle, or none.
  const InstanceSlot* live(std::uint32_t handle) const;
  void raise_level(const GpuInstance& record);
  static void widen(std::optional<DenseRange>& range, std::uint32_t start, std::uint32_t end);
  // Moves the records inserted since the last take into `touched_`, as they are, before a
  // change could alter, move or follow them; `list_inserted_at` only when dense index `d`
  // is one of them.
  void list_inserted();
  void list_inserted_at(std::uint32_t d);

  std::vector<GpuInstance> records_;
  std::vector<std::uint32_t> back_;
  std::vector<InstanceSlot> slots_;
  std::vector<std::uint32_t> free_handles_;
  std::vector<GpuInstance> touched_;
  // The records appended since the last take and unchanged since, which count as touched
  // after `touched_`: a region's thousands of records are read where they lie rather than
  // copied a second time. Always the end of `records_`.
  std::optional<DenseRange> inserted_;
  std::vector<Rows> motions_;
  std::vector<MotionSlot> motion_slots_;
  std::vector<std::uint32_t> free_motion_slots_;
  std::set<std::uint32_t> characters_;
  std::optional<DenseRange> changed_;
  std::optional<DenseRange> moved_;
  std::uint8_t level_ = CHANGED_NOTHING;
};

}  // namespace qm_render::scene

/*
 * Implements the instance table: records sit packed in `records_`, handles find them through
 * `slots_`, and `back_` maps each dense index back to its handle, so removal can move the last
 * record into the hole. Every change is noted for the draw list. `touched_` lists records as they
 * were and as they are, `inserted_` marks a tail of fresh appends read in place, `changed_` and
 * `moved_` hold dense ranges awaiting upload, and `level_` holds the rebuild level.
 * `list_inserted` must run before any change that could alter or move a record in that tail.
 * `upload_motions` writes what is pending and resets it once a frame.
 */
#include "render/scene/instances.hpp"

#include <algorithm>
#include <utility>

namespace qm_render::scene {
namespace {

bool is_character(const GpuInstance& r) { return (r.flags & instance_flags::CHARACTER) != 0; }

// Ordered equality of all twelve values: a NaN counts as a change.
bool same_rows(const Rows& a, const Rows& b) {
  for (std::size_t r = 0; r < 3; ++r)
    for (std::size_t c = 0; c < 4; ++c)
      if (!(a[r][c] == b[r][c])) return false;
  return true;
}

// Room for `more` elements past the end, at least doubling the capacity when it grows, so that
// many small inserts stay amortised linear.
template <class T>
void make_room(std::vector<T>& v, std::size_t more) {
  const std::size_t wanted = v.size() + more;
  // Example: size 10 and capacity 16 with more 3 gives wanted 13, so nothing happens; with more
  // 10, wanted 20 exceeds 16, so the vector reserves max(20, 32) = 32.
  if (wanted > v.capacity()) v.reserve(std::max(wanted, 2 * v.capacity()));
}

}  // namespace

const InstanceSlot* Instances::live(std::uint32_t handle) const {
  // Freed handles keep their slot with live 0, so the bounds check alone does not make a handle
  // valid.
  return handle < slots_.size() && slots_[handle].live != 0 ? &slots_[handle] : nullptr;
}

std::optional<std::uint32_t> Instances::dense_index(std::uint32_t handle) const {
  const InstanceSlot* slot = live(handle);
  if (slot == nullptr) return std::nullopt;
  return slot->dense;
}

void Instances::raise_level(const GpuInstance& record) {
  // The level only rises until `upload_motions` resets it, so a later character change never
  // lowers an earlier CHANGED_ANY.
  level_ = std::max(level_, is_character(record) ? CHANGED_CHARACTERS : CHANGED_ANY);
}

void Instances::widen(std::optional<DenseRange>& range, std::uint32_t start, std::uint32_t end) {
  // The range is the hull of everything widened: [2,3) then [7,8) gives [2,8), so the records in
  // between are rewritten too.
  if (!range)
    range = DenseRange{start, end};
  else
    range = DenseRange{std::min(range->start, start), std::max(range->end, end)};
}

void Instances::widen_changed(std::uint32_t start, std::uint32_t end) {
  widen(changed_, start, end);
}

void Instances::list_inserted() {
  if (!inserted_) return;
  // The tail is copied as it is now and then forgotten, so each appended record is listed once.
  touched_.insert(touched_.end(), records_.begin() + inserted_->start,
                  records_.begin() + inserted_->end);
  inserted_.reset();
}

void Instances::list_inserted_at(std::uint32_t d) {
  // `inserted_` always ends at `records_.size()`, so `d >= start` means `d` lies in the tail; any
  // other index leaves the tail in place.
  if (inserted_ && d >= inserted_->start) list_inserted();
}

std::uint32_t Instances::insert_one(const GpuInstance& record) {
  const auto d = static_cast<std::uint32_t>(records_.size());
  records_.push_back(record);
  if (is_character(record)) characters_.insert(d);
  raise_level(record);
  // The tail ends where this record was appended, so extending its end keeps it contiguous.
  if (inserted_)
    inserted_->end = d + 1;
  else
    inserted_ = DenseRange{d, d + 1};
  std::uint32_t h;
  // Freed handles are reused last-freed first; a new slot is appended only when none is free.
  if (!free_handles_.empty()) {
    h = free_handles_.back();
    free_handles_.pop_back();
  } else {
    h = static_cast<std::uint32_t>(slots_.size());
    slots_.emplace_back();
  }
  slots_[h] = InstanceSlot{.live = 1, .dense = d};
  // `back_` grows in step with `records_`, so `back_[d]` is this record's handle.
  back_.push_back(h);
  return h;
}

void Instances::reserve(std::size_t more) {
  // Handles come from the free list first, so only the excess needs new slots: more 5 with 2 free
  // gives 3. The `min` keeps the subtraction from wrapping when more are free than asked.
  const std::size_t fresh_slots = more - std::min(more, free_handles_.size());
  make_room(records_, more);
  make_room(back_, more);
  make_room(slots_, fresh_slots);
}

std::vector<std::uint32_t> Instances::insert_records(std::span<const GpuInstance> records) {
  // A chunk brings thousands of records at once: room for all of them is made once, rather
  // than the arrays doubling (and copying) record by record.
  reserve(records.size());
  std::vector<std::uint32_t> handles;
  handles.reserve(records.size());
  for (const GpuInstance& r : records) handles.push_back(insert_one(r));
  return handles;
}

std::vector<std::uint32_t> Instances::insert(std::span<const GpuInstance> records) {
  const auto first = static_cast<std::uint32_t>(records_.size());
  std::vector<std::uint32_t> handles = insert_records(records);
  widen_changed(first, static_cast<std::uint32_t>(records_.size()));
  return handles;
}

void Instances::insert_taking(std::vector<GpuInstance>&& records) {
  // `slots_` never shrinks, so a table that has had every record removed still takes the copying
  // path.
  if (!slots_.empty()) {
    insert(records);
    return;
  }
  // A table that never held a record hands out handles equal to the dense indices, so a
  // region's thousands of records need no second fresh array of their own.
  const auto n = static_cast<std::uint32_t>(records.size());
  records_ = std::move(records);
  if (n > 0) inserted_ = DenseRange{0, n};
  back_.resize(n);
  slots_.resize(n);
  for (std::uint32_t d = 0; d < n; ++d) {
    back_[d] = d;
    slots_[d] = InstanceSlot{.live = 1, .dense = d};
    const GpuInstance& r = records_[d];
    if (is_character(r)) characters_.insert(d);
    raise_level(r);
  }
  // With n = 0 and nothing pending, this leaves an empty [0,0) range, which `upload_motions`
  // drops.
  widen_changed(0, n);
}

bool Instances::set_hidden(std::span<const Visibility> entries) {
  bool any = false;
  for (const Visibility& e : entries) {
    const InstanceSlot* slot = live(e.handle);
    if (slot == nullptr) continue;
    GpuInstance& r = records_[slot->dense];
    const std::uint32_t flags =
        (r.flags & ~instance_flags::HIDDEN) | (e.hidden ? instance_flags::HIDDEN : 0);
    // An entry that leaves the flags as they were adds no touched record, raises no level and
    // widens nothing.
    if (flags == r.flags) continue;
    list_inserted();
    r.flags = flags;
    raise_level(r);
    touched_.push_back(r);
    widen_changed(slot->dense, slot->dense + 1);
    any = true;
  }
  return any;
}

void Instances::update(std::span<const RowsUpdate> entries) {
  for (const RowsUpdate& e : entries) {
    const InstanceSlot* slot = live(e.handle);
    if (slot == nullptr) continue;
    const GpuInstance& r = records_[slot->dense];
    // Only rows that differ are recorded. `records_` is still unchanged here, so `r` is the old
    // state and `moved` is the new one.
    if (same_rows(r.rows, e.rows)) continue;
    list_inserted();
    touched_.push_back(r);
    GpuInstance moved = r;
    moved.rows = e.rows;
    touched_.push_back(moved);
  }
  // `set_rows` repeats the lookups and applies the rows. The first pass has already listed the
  // tail wherever it changed anything, so `list_inserted_at` finds nothing left to list.
  set_rows(entries);
}

void Instances::set_rows(std::span<const RowsUpdate> entries) {
  for (const RowsUpdate& e : entries) {
    const InstanceSlot* slot = live(e.handle);
    if (slot == nullptr) continue;
    const std::uint32_t d = slot->dense;
    GpuInstance& r = records_[d];
    if (same_rows(r.rows, e.rows)) continue;
    list_inserted_at(d);
    // A `motion` of 0 means the record has no slot; otherwise it stores the slot index plus one,
    // so slot 0 is kept as 1.
    if (r.motion == 0) {
      std::uint32_t m;
      if (!free_motion_slots_.empty()) {
        m = free_motion_slots_.back();
        free_motion_slots_.pop_back();
      } else {
        m = static_cast<std::uint32_t>(motion_slots_.size());
        motion_slots_.emplace_back();
        motions_.emplace_back();
      }
      // The rows before the move; a record that has a slot keeps the last upload's rows.
      motions_[m] = r.rows;
      motion_slots_[m] = MotionSlot{.live = 1, .instance = e.handle};
      r.motion = m + 1;
    }
    r.rows = e.rows;
    // Moves widen `moved_` rather than `changed_`; `upload_motions` writes the hull of both.
    widen(moved_, d, d + 1);
  }
}

void Instances::replace(std::uint32_t handle, const GpuInstance& record) {
  const InstanceSlot* slot = live(handle);
  if (slot == nullptr) return;
  const std::uint32_t d = slot->dense;
  list_inserted();
  GpuInstance& r = records_[d];
  const GpuInstance old = r;
  const std::uint32_t motion = r.motion;
  r = record;
  // The incoming record's `motion` is discarded, so the live motion slot stays linked to this
  // record.
  r.motion = motion;
  touched_.push_back(old);
  touched_.push_back(r);
  // Both the old and the new record count toward the level, so a record that stops being a
  // character still rebuilds the character batches.
  raise_level(old);
  characters_.erase(d);
  if (is_character(r)) characters_.insert(d);
  raise_level(r);
  widen_changed(d, d + 1);
}

void Instances::remove(std::span<const std::uint32_t> handles) {
  for (const std::uint32_t h : handles) {
    const InstanceSlot* slot = live(h);
    if (slot == nullptr) continue;
    const std::uint32_t d = slot->dense;
    list_inserted();
    slots_[h].live = 0;
    free_handles_.push_back(h);
    const GpuInstance removed = records_[d];
    if (removed.motion != 0) {
      motion_slots_[removed.motion - 1].live = 0;
      free_motion_slots_.push_back(removed.motion - 1);
    }
    // A live slot guarantees at least one record, so `size() - 1` cannot wrap.
    const auto last = static_cast<std::uint32_t>(records_.size() - 1);
    // Swap-remove: with 5 records, removing d = 1 moves record 4 into index 1. `back_[1]` then
    // names its handle, and that handle's slot is repointed below.
    records_[d] = records_[last];
    records_.pop_back();
    back_[d] = back_[last];
    back_.pop_back();
    touched_.push_back(removed);
    characters_.erase(d);
    raise_level(removed);
    // When the removed record was last, nothing moved and no slot needs repointing.
    if (d != last) {
      const GpuInstance& moved = records_[d];
      slots_[back_[d]] = InstanceSlot{.live = 1, .dense = d};
      characters_.erase(last);
      if (is_character(moved)) characters_.insert(d);
      raise_level(moved);
    }
    // Index `d` may now be past the end; `upload_motions` clamps the range to the current size.
    widen_changed(d, d + 1);
  }
}

void Instances::set_flags(std::span<const FlagsUpdate> entries, StoreSink& stores) {
  std::optional<DenseRange> span;
  for (const FlagsUpdate& e : entries) {
    const InstanceSlot* slot = live(e.handle);
    if (slot == nullptr) continue;
    GpuInstance& r = records_[slot->dense];
    // Example: flags 0b0110, mask 0b0011 and value 0b0001 give 0b0101.
    const std::uint32_t flags = (e.value & e.mask) | (r.flags & ~e.mask);
    if (flags != r.flags) list_inserted_at(slot->dense);
    r.flags = flags;
    // Even an entry whose flags stay the same widens the span and is rewritten, but it lists
    // nothing in `touched_`.
    widen(span, slot->dense, slot->dense + 1);
  }
  if (!span) return;
  const std::uint64_t bytes = std::max<std::uint64_t>(records_.size(), 1) * sizeof(GpuInstance);
  if (!stores.ensure(StoreKind::Instances, bytes)) {
    // Written with the next upload that can.
    widen_changed(span->start, span->end);
    return;
  }
  stores.write_records(
      StoreKind::Instances, span->start,
      std::span<const GpuInstance>(records_).subspan(span->start, span->end - span->start));
}

std::uint8_t Instances::upload_motions(StoreSink& stores) {
  // The whole motion array is written from index 0, including freed slots.
  if (!motions_.empty() &&
      stores.ensure(StoreKind::InstanceMotions, motions_.size() * sizeof(MotionRows))) {
    stores.write_records(StoreKind::InstanceMotions, 0, std::span<const Rows>(motions_));
  }
  // Next frame's upload carries this frame's rows as the previous ones.
  for (std::size_t m = 0; m < motion_slots_.size(); ++m) {
    const MotionSlot& slot = motion_slots_[m];
    if (slot.live == 0) continue;
    if (const InstanceSlot* instance = live(slot.instance))
      motions_[m] = records_[instance->dense].rows;
  }
  // The level is returned and reset even when the store refuses the records below; the ranges stay
  // pending, but the level is reported only once.
  const std::uint8_t level = std::exchange(level_, CHANGED_NOTHING);
  std::optional<DenseRange> range;
  if (changed_ && changed_->start < changed_->end) range = changed_;
  if (moved_) widen(range, moved_->start, moved_->end);
  if (!range) {
    changed_.reset();
    moved_.reset();
    return level;
  }
  const std::uint64_t bytes = std::max<std::uint64_t>(records_.size(), 1) * sizeof(GpuInstance);
  if (!stores.ensure(StoreKind::Instances, bytes)) return level;  // the ranges stay pending
  changed_.reset();
  moved_.reset();
  // Removals can leave a range past the end: [3,6) with 4 records writes only [3,4). A range lying
  // wholly past the end is cleared without writing anything.
  const auto end = std::min<std::uint32_t>(range->end, static_cast<std::uint32_t>(records_.size()));
  if (range->start < end)
    stores.write_records(
        StoreKind::Instances, range->start,
        std::span<const GpuInstance>(records_).subspan(range->start, end - range->start));
  return level;
}

std::vector<GpuInstance> Instances::take_touched() {
  // Listing the tail first makes the returned vector include the records appended since the last
  // take.
  list_inserted();
  return std::exchange(touched_, {});
}

Instances::TouchedRecords Instances::take_touched_in_place() {
  // The tail is not copied, so the caller must read `records()` over `inserted` before the table
  // next changes.
  return {.listed = std::exchange(touched_, {}),
          .inserted = std::exchange(inserted_, std::nullopt).value_or(DenseRange{})};
}

std::vector<GpuInstance> Instances::touched() const {
  std::vector<GpuInstance> out = touched_;
  if (inserted_)
    out.insert(out.end(), records_.begin() + inserted_->start, records_.begin() + inserted_->end);
  return out;
}

}  // namespace qm_render::scene

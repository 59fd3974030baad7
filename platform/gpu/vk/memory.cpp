// The block sub-allocator: free ranges per block, best fit by size, merged on release.

#include "platform/gpu/vk/memory.hpp"

#include <algorithm>
#include <array>
#include <bit>

namespace qm_gpu::detail {

namespace {

std::uint64_t align_up(std::uint64_t value, std::uint64_t alignment) {
  return (value + alignment - 1) & ~(alignment - 1);
}

std::uint64_t align_down(std::uint64_t value, std::uint64_t alignment) {
  return value & ~(alignment - 1);
}

// How many free ranges a placement tries before the block counts as full: a range that is
// large enough fails only on alignment or a neighbour of the other tiling, so the first few
// nearly always do.
constexpr int kPlacementTries = 16;

}  // namespace

// ---- BlockSpace

BlockSpace::BlockSpace(std::uint64_t size, std::uint64_t granularity)
    : size_(size), granularity_(std::max<std::uint64_t>(granularity, 1)) {
  // A zero-size block starts with no free range, so every place call on it returns nullopt.
  if (size_ > 0) add_free(0, size_);
}

// Inserts [start, end) into both indexes: the one by start lets release find neighbours to merge,
// and the one by (size, start) drives the best-fit search. Node handles kept by earlier removals
// are reused when there are any, so steady churn re-inserts without building new map nodes.
void BlockSpace::add_free(std::uint64_t start, std::uint64_t end) {
  if (spare_by_start_.empty()) {
    free_by_start_.emplace(start, end);
  } else {
    auto node = std::move(spare_by_start_.back());
    spare_by_start_.pop_back();
    node.key() = start;
    node.mapped() = end;
    free_by_start_.insert(std::move(node));
  }
  if (spare_by_size_.empty()) {
    free_by_size_.emplace(end - start, start);
  } else {
    auto node = std::move(spare_by_size_.back());
    spare_by_size_.pop_back();
    node.value() = {end - start, start};
    free_by_size_.insert(std::move(node));
  }
}

// The range must be present in both indexes with exactly these bounds. Its two nodes are parked in
// the spare lists for the next add_free.
void BlockSpace::remove_free(std::uint64_t start, std::uint64_t end) {
  spare_by_start_.push_back(free_by_start_.extract(start));
  spare_by_size_.push_back(free_by_size_.extract({end - start, start}));
}

std::optional<std::uint64_t> BlockSpace::place(std::uint64_t size, std::uint64_t alignment,
                                               Tiling tiling) {
  // A zero size or alignment becomes 1, so align_up gets a valid mask and offset + size - 1 below
  // never wraps.
  size = std::max<std::uint64_t>(size, 1);
  alignment = std::max<std::uint64_t>(alignment, 1);
  // Maps a byte to its granularity page. Resources of different tiling are kept off a shared page.
  const auto page = [&](std::uint64_t byte) { return byte / granularity_; };
  int tries = 0;
  // Walks free ranges from the smallest one that can hold size, lowest start first among equal
  // sizes. It stops after kPlacementTries ranges even when larger ones remain.
  for (auto it = free_by_size_.lower_bound({size, 0});
       it != free_by_size_.end() && tries < kPlacementTries; ++it, ++tries) {
    const std::uint64_t start = it->second;
    const std::uint64_t end = start + it->first;
    // Free ranges are merged, so the resources next to this one bound it.
    const auto after = taken_.lower_bound(start);
    // before is the last resource starting below this range, or end() when there is none. Taken
    // ranges include their padding, so that resource's range ends exactly at start.
    const auto before = after == taken_.begin() ? taken_.end() : std::prev(after);
    std::uint64_t offset = align_up(start, alignment);
    // If the previous resource's last byte shares a page with offset and their tilings differ,
    // offset moves to the next page boundary. With granularity 4096, a neighbour ending at 5000
    // and an offset of 4992, both bytes fall in page 1, so offset becomes 8192.
    if (before != taken_.end() && before->second.tiling != tiling &&
        page(before->first + before->second.size - 1) == page(offset)) {
      offset = align_up(offset, granularity_);
    }
    // Tested in this form so that end - offset is never computed with offset past end. A range
    // whose padding pushes the resource past its end is skipped.
    if (offset > end || size > end - offset) continue;
    // A clash with the following resource cannot be cured by moving the offset, so the whole range
    // is passed over.
    if (after != taken_.end() && after->second.tiling != tiling &&
        page(offset + size - 1) == page(after->first)) {
      continue;
    }
    // The whole free range leaves the indexes. The padding from start to offset stays with the
    // taken record, and only the tail after the resource is freed again.
    remove_free(start, end);
    if (offset + size < end) add_free(offset + size, end);
    // The record holds the consumed range [start, offset + size), so release returns the padding
    // too. It also holds the resource size for accounting and for the neighbour checks above.
    const Taken taken{start, offset + size, size, tiling};
    if (spare_taken_.empty()) {
      taken_.emplace(offset, taken);
    } else {
      auto node = std::move(spare_taken_.back());
      spare_taken_.pop_back();
      node.key() = offset;
      node.mapped() = taken;
      taken_.insert(std::move(node));
    }
    // Only resource bytes are counted here, not alignment padding.
    used_ += size;
    return offset;
  }
  return std::nullopt;
}

// An offset that is not taken is ignored. The freed range merges with a free range starting at its
// end and with one ending at its start, so adjacent free ranges never stay split.
void BlockSpace::release(std::uint64_t offset) {
  const auto it = taken_.find(offset);
  if (it == taken_.end()) return;
  std::uint64_t start = it->second.start;
  std::uint64_t end = it->second.end;
  used_ -= it->second.size;
  spare_taken_.push_back(taken_.extract(it));
  if (const auto next = free_by_start_.find(end); next != free_by_start_.end()) {
    const std::uint64_t next_end = next->second;
    remove_free(end, next_end);
    end = next_end;
  }
  // lower_bound gives the first free range at or after start. The range just before it is the only
  // one that could end at start.
  if (auto prev = free_by_start_.lower_bound(start); prev != free_by_start_.begin()) {
    --prev;
    if (prev->second == start) {
      const std::uint64_t prev_start = prev->first;
      remove_free(prev_start, start);
      start = prev_start;
    }
  }
  add_free(start, end);
}

// Lists live resources in offset order, each with its requested size and tiling.
std::vector<BlockSpace::Placement> BlockSpace::placements() const {
  std::vector<Placement> out;
  out.reserve(taken_.size());
  for (const auto& [offset, t] : taken_) out.push_back({offset, t.size, t.tiling});
  return out;
}

// ---- MemoryAllocator

namespace {

// Slot sizes are powers of two from 64 bytes; a slab has at least 16 slots and 64 KiB.
constexpr std::uint64_t kSmallestSlot = 64;
constexpr std::size_t kSlotClasses = 10;  // 64 B .. 32 KiB

// The slab takes 64 KiB or 16 slots, whichever is larger. So 64-byte slots give 1024 slots, and 32
// KiB slots give a 512 KiB slab.
std::uint64_t slab_bytes(std::uint64_t slot_size) {
  return std::max<std::uint64_t>(64 << 10, 16 * slot_size);
}

// Gives the index of a power of two of at least 64: 64 gives 0, 4096 gives 6 and 32768 gives 9.
std::size_t slot_class(std::uint64_t slot_size) {
  return static_cast<std::size_t>(std::countr_zero(slot_size) - std::countr_zero(kSmallestSlot));
}

}  // namespace

// A range of a block cut into equal slots for small resources of one tiling.
struct Slab {
  std::uint64_t offset = 0;  // of the first slot, in the block
  std::uint64_t slot_size = 0;
  Tiling tiling = Tiling::Linear;
  std::vector<std::uint32_t> free;   // free slots, the lowest last
  std::vector<std::uint64_t> sizes;  // of the resource in each slot; 0 when free
  bool listed = false;               // among its class's slabs with free slots
  std::uint32_t slots() const { return static_cast<std::uint32_t>(sizes.size()); }
};

// A single device memory allocation of the type's block size, mapped for its lifetime when
// host-visible, with host pointing at byte 0. space hands ranges both to large resources and to
// slabs, and slabs owns each slab keyed by its range offset so placements can find it.
struct MemoryBlock {
  VkDeviceMemory memory = VK_NULL_HANDLE;
  std::byte* host = nullptr;
  std::uint32_t type = 0;
  BlockSpace space;
  std::map<std::uint64_t, std::unique_ptr<Slab>> slabs;  // by offset
  // Slabs with free slots, by slot class and tiling.
  std::array<std::array<std::vector<Slab*>, 2>, kSlotClasses> open;
  std::uint64_t live = 0;                    // resources in the block
  std::uint64_t used = 0;                    // their bytes
  std::optional<std::uint64_t> empty_since;  // the submission count when it emptied
};

MemoryAllocator::MemoryAllocator(VkDevice device,
                                 const VkPhysicalDeviceMemoryProperties& properties,
                                 std::uint64_t granularity, std::uint64_t non_coherent_atom,
                                 std::uint32_t max_allocations)
    : device_(device),
      properties_(properties),
      granularity_(std::bit_ceil(std::max<std::uint64_t>(granularity, 1))),
      non_coherent_atom_(std::bit_ceil(std::max<std::uint64_t>(non_coherent_atom, 1))),
      max_allocations_(max_allocations),
      blocks_(properties.memoryTypeCount) {
  // 64 MiB blocks, or a sixteenth of a smaller heap: a few blocks hold a level's worth of
  // small resources without taking much of a small heap at once.
  constexpr std::uint64_t kLargest = 64ull << 20, kSmallest = 1ull << 20;
  // Worked sizes: a 256 MiB heap gives 16 MiB blocks, an 8 MiB heap gives 512 KiB, raised to 1
  // MiB, and an 8 GiB heap gives 512 MiB, capped at 64 MiB.
  for (std::uint32_t i = 0; i < properties.memoryTypeCount; ++i) {
    const std::uint64_t heap = properties.memoryHeaps[properties.memoryTypes[i].heapIndex].size;
    block_sizes_.push_back(
        std::clamp(std::bit_floor(std::max<std::uint64_t>(heap / 16, 1)), kSmallest, kLargest));
  }
}

// Frees the memory of every block still held; freeing also unmaps it.
MemoryAllocator::~MemoryAllocator() {
  for (auto& list : blocks_) {
    for (auto& b : list) vkFreeMemory(device_, b->memory, nullptr);
  }
}

// Bit i of bits permits type i. A first pass wants every wanted and preferred flag, and a second
// pass wants the wanted flags alone. Within a pass the lowest permitted index wins.
std::optional<std::uint32_t> MemoryAllocator::memory_type(std::uint32_t bits,
                                                          VkMemoryPropertyFlags wanted,
                                                          VkMemoryPropertyFlags preferred) const {
  for (VkMemoryPropertyFlags flags : {wanted | preferred, wanted}) {
    for (std::uint32_t i = 0; i < properties_.memoryTypeCount; ++i) {
      if ((bits & (1u << i)) && (properties_.memoryTypes[i].propertyFlags & flags) == flags) {
        return i;
      }
    }
  }
  return std::nullopt;
}

std::uint64_t MemoryAllocator::block_size(std::uint32_t memory_type) const {
  // Gives zero for an index past the known types.
  return memory_type < block_sizes_.size() ? block_sizes_[memory_type] : 0;
}

std::expected<std::pair<VkDeviceMemory, std::byte*>, VkResult> MemoryAllocator::new_memory(
    std::uint32_t type, std::uint64_t size, const MemoryRequest* dedicated) {
  // At the cap, every empty block is freed regardless of age before giving up with
  // VK_ERROR_TOO_MANY_OBJECTS.
  if (allocations_ >= max_allocations_) trim_locked(true);
  if (allocations_ >= max_allocations_) return std::unexpected(VK_ERROR_TOO_MANY_OBJECTS);
  VkMemoryDedicatedAllocateInfo dedicated_info{
      .sType = VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO,
      .image = dedicated ? dedicated->image : VK_NULL_HANDLE,
      .buffer = dedicated ? dedicated->buffer : VK_NULL_HANDLE};
  VkMemoryAllocateInfo info{.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO,
                            .pNext = dedicated ? &dedicated_info : nullptr,
                            .allocationSize = size,
                            .memoryTypeIndex = type};
  VkDeviceMemory memory = VK_NULL_HANDLE;
  const VkResult r = vkAllocateMemory(device_, &info, nullptr, &memory);
  if (r != VK_SUCCESS) return std::unexpected(r);
  void* host = nullptr;
  // Host-visible memory is mapped whole once. If mapping fails, the memory is freed again and the
  // counters never include it.
  if (properties_.memoryTypes[type].propertyFlags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) {
    const VkResult m = vkMapMemory(device_, memory, 0, VK_WHOLE_SIZE, 0, &host);
    if (m != VK_SUCCESS) {
      vkFreeMemory(device_, memory, nullptr);
      return std::unexpected(m);
    }
  }
  allocations_ += 1;
  allocated_bytes_ += size;
  return std::pair{memory, static_cast<std::byte*>(host)};
}

void MemoryAllocator::release_memory(VkDeviceMemory memory, std::uint64_t size) {
  // Freeing also unmaps.
  vkFreeMemory(device_, memory, nullptr);
  allocations_ -= 1;
  allocated_bytes_ -= size;
}

std::expected<Allocation, VkResult> MemoryAllocator::allocate_dedicated(
    const MemoryRequest& request, std::uint32_t type) {
  const std::uint64_t size = request.requirements.size;
  // The dedicated chain is attached only when the request asks for it. Requests sent here for
  // being large get a plain allocation of their own. A null block marks the allocation as
  // dedicated for free and placements.
  auto memory = new_memory(type, size, request.dedicated ? &request : nullptr);
  if (!memory) return std::unexpected(memory.error());
  dedicated_used_bytes_ += size;
  return Allocation{.memory = memory->first,
                    .offset = 0,
                    .size = size,
                    .host = memory->second,
                    .flags = properties_.memoryTypes[type].propertyFlags,
                    .block = nullptr};
}

std::optional<Allocation> MemoryAllocator::in_slab(MemoryBlock& b, const MemoryRequest& request,
                                                   std::uint64_t slot_size) {
  // Picks the list of slabs with free slots for this size class and tiling. A new slab is made
  // only when that list is empty.
  std::vector<Slab*>& open = b.open[slot_class(slot_size)][static_cast<int>(request.tiling)];
  if (open.empty()) {
    const std::uint64_t bytes = slab_bytes(slot_size);
    // Slots are aligned as the slab is, to their size.
    const auto offset = b.space.place(bytes, slot_size, request.tiling);
    if (!offset) return std::nullopt;
    auto slab = std::make_unique<Slab>();
    slab->offset = *offset;
    slab->slot_size = slot_size;
    slab->tiling = request.tiling;
    const auto slots = static_cast<std::uint32_t>(bytes / slot_size);
    slab->sizes.assign(slots, 0);
    // Slots are pushed highest first, so slot 0 is handed out first. Slots freed later go on the
    // back and are reused next.
    for (std::uint32_t i = slots; i-- > 0;) slab->free.push_back(i);
    slab->listed = true;
    open.push_back(slab.get());
    b.slabs.emplace(*offset, std::move(slab));
  }
  Slab& slab = *open.back();
  const std::uint32_t slot = slab.free.back();
  slab.free.pop_back();
  // A full slab leaves the open list until free returns one of its slots.
  if (slab.free.empty()) {
    open.pop_back();
    slab.listed = false;
  }
  const std::uint64_t size = request.requirements.size;
  // Stores at least 1, because 0 marks a free slot and a zero-size resource must still hold its
  // slot.
  slab.sizes[slot] = std::max<std::uint64_t>(size, 1);
  const std::uint64_t offset = slab.offset + std::uint64_t{slot} * slot_size;
  return Allocation{.memory = b.memory,
                    .offset = offset,
                    .size = size,
                    .host = b.host ? b.host + offset : nullptr,
                    .flags = properties_.memoryTypes[b.type].propertyFlags,
                    .block = &b,
                    .slab = &slab};
}

std::optional<Allocation> MemoryAllocator::in_block(MemoryBlock& b, const MemoryRequest& request) {
  const VkMemoryRequirements& req = request.requirements;
  // The slot is the power of two covering size, alignment and 64: size 3000 with alignment 256
  // gives 4096. The slab is aligned to its slot size, so every slot meets the alignment.
  const std::uint64_t slot = std::bit_ceil(std::max({req.size, req.alignment, kSmallestSlot}));
  std::optional<Allocation> a;
  if (slot <= kLargestSlot) {
    a = in_slab(b, request, slot);
  } else if (const auto offset = b.space.place(req.size, req.alignment, request.tiling)) {
    a = Allocation{.memory = b.memory,
                   .offset = *offset,
                   .size = req.size,
                   .host = b.host ? b.host + *offset : nullptr,
                   .flags = properties_.memoryTypes[b.type].propertyFlags,
                   .block = &b};
  }
  // A block that receives a resource stops ageing toward trim.
  if (a) {
    b.live += 1;
    b.used += req.size;
    b.empty_since.reset();
  }
  return a;
}

std::expected<Allocation, VkResult> MemoryAllocator::allocate(const MemoryRequest& request) {
  std::lock_guard guard(mutex_);
  const VkMemoryRequirements& req = request.requirements;
  const auto type = memory_type(req.memoryTypeBits, request.wanted, request.preferred);
  if (!type) return std::unexpected(VK_ERROR_OUT_OF_DEVICE_MEMORY);
  // Requests go dedicated when asked or when larger than half a block. With 64 MiB blocks, a 40
  // MiB request gets memory of its own.
  if (request.dedicated || req.size > block_sizes_[*type] / 2) {
    return allocate_dedicated(request, *type);
  }
  // First fit across the type's blocks, in the order they were created.
  for (auto& b : blocks_[*type]) {
    if (auto a = in_block(*b, request)) return *a;
  }
  auto memory = new_memory(*type, block_sizes_[*type], nullptr);
  if (!memory) return std::unexpected(memory.error());
  auto block = std::make_unique<MemoryBlock>(MemoryBlock{
      .memory = memory->first,
      .host = memory->second,
      .type = *type,
      .space = BlockSpace(block_sizes_[*type], granularity_),
  });
  MemoryBlock& b = *block;
  // The new block joins the list before placement, so it stays even if in_block fails.
  blocks_[*type].push_back(std::move(block));
  if (auto a = in_block(b, request)) return *a;
  return std::unexpected(VK_ERROR_OUT_OF_DEVICE_MEMORY);  // alignment beyond a block
}

void MemoryAllocator::free(const Allocation& a) {
  // An empty allocation is a no-op, taken before locking.
  if (!a) return;
  std::lock_guard guard(mutex_);
  if (!a.block) {
    release_memory(a.memory, a.size);
    dedicated_used_bytes_ -= a.size;
    return;
  }
  MemoryBlock& b = *a.block;
  b.live -= 1;
  b.used -= a.size;
  // Records the submission count at which the block emptied; trim measures age from it.
  if (b.live == 0) b.empty_since = submitted_;
  if (!a.slab) {
    b.space.release(a.offset);
    return;
  }
  Slab& slab = *a.slab;
  // Recovers the slot index from the offset, which in_slab made slab.offset plus slot times
  // slot_size.
  const auto slot = static_cast<std::uint32_t>((a.offset - slab.offset) / slab.slot_size);
  slab.sizes[slot] = 0;
  slab.free.push_back(slot);
  std::vector<Slab*>& open = b.open[slot_class(slab.slot_size)][static_cast<int>(slab.tiling)];
  // A slab that was full goes back on the open list. With at least 16 slots, it still holds other
  // resources, so there is nothing to release.
  if (!slab.listed) {
    open.push_back(&slab);
    slab.listed = true;
    return;
  }
  // An empty slab gives its range back, unless it is its class's last open one: a steady
  // churn of one size then keeps its slab.
  if (slab.free.size() == slab.slots() && open.size() > 1) {
    std::erase(open, &slab);
    const std::uint64_t offset = slab.offset;
    b.space.release(offset);
    b.slabs.erase(offset);
  }
}

// trim subtracts the stored empty_since from this serial as unsigned values, so serials are
// expected not to go backwards.
void MemoryAllocator::set_submitted(std::uint64_t serial) {
  std::lock_guard guard(mutex_);
  submitted_ = serial;
}

void MemoryAllocator::trim(bool all) {
  std::lock_guard guard(mutex_);
  trim_locked(all);
}

// A block is freed only when it holds no resources and has recorded emptying. Unless all is set,
// kEmptyBlockSubmissions submissions must also have passed since then. The caller holds mutex_.
void MemoryAllocator::trim_locked(bool all) {
  for (auto& list : blocks_) {
    std::erase_if(list, [&](const std::unique_ptr<MemoryBlock>& b) {
      if (b->live > 0 || !b->empty_since ||
          (!all && submitted_ - *b->empty_since < kEmptyBlockSubmissions)) {
        return false;
      }
      release_memory(b->memory, b->space.size());
      return true;
    });
  }
}

void MemoryAllocator::mapped_range(const Allocation& a, std::uint64_t offset, std::uint64_t size,
                                   VkMappedMemoryRange* out) const {
  // Non-coherent ranges are whole atoms, and may not pass the end of the memory.
  const std::uint64_t memory_size = a.block ? a.block->space.size() : a.size;
  // offset is relative to the allocation and is widened to whole atoms. With a 64-byte atom, an
  // allocation at 1000, offset 10 and size 100 give start 960, end 1152 and size 192. An end at or
  // past the memory's size becomes VK_WHOLE_SIZE.
  const std::uint64_t start = align_down(a.offset + offset, non_coherent_atom_);
  const std::uint64_t end = align_up(a.offset + offset + size, non_coherent_atom_);
  *out = {.sType = VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE,
          .memory = a.memory,
          .offset = start,
          .size = end >= memory_size ? VK_WHOLE_SIZE : end - start};
}

void MemoryAllocator::flush(const Allocation& a, std::uint64_t offset, std::uint64_t size) const {
  // Nothing is done for empty, coherent or unmapped allocations, since only non-coherent mapped
  // memory needs explicit flushes.
  if (!a || a.coherent() || !a.host) return;
  VkMappedMemoryRange range;
  mapped_range(a, offset, size, &range);
  vkFlushMappedMemoryRanges(device_, 1, &range);
}

void MemoryAllocator::invalidate(const Allocation& a, std::uint64_t offset,
                                 std::uint64_t size) const {
  // Same skips as flush, for reading what the device wrote.
  if (!a || a.coherent() || !a.host) return;
  VkMappedMemoryRange range;
  mapped_range(a, offset, size, &range);
  vkInvalidateMappedMemoryRanges(device_, 1, &range);
}

MemoryStatistics MemoryAllocator::statistics() const {
  std::lock_guard guard(mutex_);
  // allocated_bytes covers whole blocks and dedicated memory, while used_bytes adds only live
  // resource bytes. The gap is space held but not in use.
  MemoryStatistics s{.allocations = allocations_,
                     .allocated_bytes = allocated_bytes_,
                     .used_bytes = dedicated_used_bytes_};
  for (const auto& list : blocks_) {
    for (const auto& b : list) s.used_bytes += b->used;
  }
  return s;
}

std::vector<BlockSpace::Placement> MemoryAllocator::placements(const Allocation& a) const {
  std::lock_guard guard(mutex_);
  // A dedicated allocation reports itself alone, at offset 0 and as Linear.
  if (!a.block) return {{0, a.size, Tiling::Linear}};
  std::vector<BlockSpace::Placement> out;
  // Block placements are expanded so that each slab becomes one entry per taken slot, with the
  // size stored in the slot.
  for (const BlockSpace::Placement& p : a.block->space.placements()) {
    const auto slab = a.block->slabs.find(p.offset);
    if (slab == a.block->slabs.end()) {
      out.push_back(p);
      continue;
    }
    const Slab& s = *slab->second;
    for (std::uint32_t i = 0; i < s.slots(); ++i) {
      if (s.sizes[i] > 0) out.push_back({s.offset + i * s.slot_size, s.sizes[i], s.tiling});
    }
  }
  return out;
}

}  // namespace qm_gpu::detail

// Shared descriptor pools and recycled command pools.

#include "platform/gpu/vk/pools.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace qm_gpu::detail {

// ---- DescriptorAllocator

DescriptorAllocator::~DescriptorAllocator() {
  // Destroying a descriptor pool frees every set allocated from it, so the sets still waiting in
  // kept_ need no separate free here.
  for (const Pool& p : pools_) vkDestroyDescriptorPool(device_, p.pool, nullptr);
}

// Reuses a kept set of the same layout first, then tries the pools from newest to oldest, and only
// when all of them refuse does it create a pool sized for every layout seen so far; the Set
// records its pool's index so that free and forget can find the pool again.
std::expected<DescriptorAllocator::Set, VkResult> DescriptorAllocator::allocate(
    VkDescriptorSetLayout layout, std::span<const VkDescriptorPoolSize> counts) {
  std::lock_guard guard(mutex_);
  // A kept set was never returned to its pool, so that pool's live count still includes it and
  // nothing else has to change.
  if (auto kept = kept_.find(layout); kept != kept_.end() && !kept->second.empty()) {
    const Set set = kept->second.back();
    kept->second.pop_back();
    return set;
  }
  // per_set_ only ever grows, so each later pool has room for the widest set of each type seen;
  // types numbered kTypes or above are not counted.
  for (const VkDescriptorPoolSize& c : counts) {
    if (c.type < kTypes) per_set_[c.type] = std::max(per_set_[c.type], c.descriptorCount);
  }
  // Allocates one set from pools_[index] and counts it as live there; any error is handed back
  // unchanged for the caller to judge.
  auto from = [&](std::uint32_t index) -> std::expected<Set, VkResult> {
    VkDescriptorSetAllocateInfo info{.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO,
                                     .descriptorPool = pools_[index].pool,
                                     .descriptorSetCount = 1,
                                     .pSetLayouts = &layout};
    VkDescriptorSet set = VK_NULL_HANDLE;
    const VkResult r = vkAllocateDescriptorSets(device_, &info, &set);
    if (r != VK_SUCCESS) return std::unexpected(r);
    pools_[index].live += 1;
    return Set{set, layout, index};
  };
  // The newest pools have the most room.
  for (std::size_t i = pools_.size(); i-- > 0;) {
    // A live count below max_sets does not promise room: the pool may still lack descriptors of
    // one type, which the error check below covers.
    if (pools_[i].live >= pools_[i].max_sets) continue;
    auto set = from(static_cast<std::uint32_t>(i));
    if (set) return set;
    // Only a full or fragmented pool sends the search on to an older pool; any other error, such
    // as lack of host memory, ends the call.
    if (set.error() != VK_ERROR_OUT_OF_POOL_MEMORY && set.error() != VK_ERROR_FRAGMENTED_POOL) {
      return set;
    }
  }
  // A new pool, larger than the last, with room for sets of every layout seen.
  const std::uint32_t max_sets = next_max_sets_;
  std::vector<VkDescriptorPoolSize> sizes;
  for (std::uint32_t type = 0; type < kTypes; ++type) {
    if (per_set_[type] > 0) {
      sizes.push_back({static_cast<VkDescriptorType>(type), per_set_[type] * max_sets});
    }
  }
  // FREE_DESCRIPTOR_SET_BIT is required because free and forget hand single sets back with
  // vkFreeDescriptorSets.
  VkDescriptorPoolCreateInfo info{.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO,
                                  .flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT,
                                  .maxSets = max_sets,
                                  .poolSizeCount = static_cast<std::uint32_t>(sizes.size()),
                                  .pPoolSizes = sizes.data()};
  VkDescriptorPool pool = VK_NULL_HANDLE;
  const VkResult r = vkCreateDescriptorPool(device_, &info, nullptr, &pool);
  if (r != VK_SUCCESS) return std::unexpected(r);
  pools_.push_back({pool, max_sets, 0});
  next_max_sets_ = std::min<std::uint32_t>(next_max_sets_ * 2, 1024);
  // per_set_ already includes this layout's counts, so the new pool was sized for it; if the
  // driver still refuses, that error is returned.
  return from(static_cast<std::uint32_t>(pools_.size() - 1));
}

// Up to kKeptPerLayout sets of a layout are kept without touching the driver; past that the set
// goes back to its pool, and the lower live count lets allocate try that pool again.
void DescriptorAllocator::free(const Set& set) {
  std::lock_guard guard(mutex_);
  // operator[] makes an empty list the first time a set of a layout is freed.
  std::vector<Set>& kept = kept_[set.layout];
  if (kept.size() < kKeptPerLayout) {
    kept.push_back(set);
    return;
  }
  vkFreeDescriptorSets(device_, pools_[set.pool].pool, 1, &set.set);
  pools_[set.pool].live -= 1;
}

// Must run before the layout is destroyed: kept_ is keyed by the handle, and a later layout given
// the same handle value would otherwise be handed sets of the old one.
void DescriptorAllocator::forget(VkDescriptorSetLayout layout) {
  std::lock_guard guard(mutex_);
  const auto kept = kept_.find(layout);
  if (kept == kept_.end()) return;
  for (const Set& set : kept->second) {
    vkFreeDescriptorSets(device_, pools_[set.pool].pool, 1, &set.set);
    pools_[set.pool].live -= 1;
  }
  kept_.erase(kept);
}

std::uint64_t DescriptorAllocator::pools() const {
  std::lock_guard guard(mutex_);
  return pools_.size();
}

// ---- CommandMemory

namespace {

// Every block starts with a header of this size, which keeps the block 16-byte aligned.
constexpr std::size_t kHeader = 16;
// Class k holds kSmallest << k bytes; with kClasses at 9 the classes run 16, 32, and so on up to
// 4,096 bytes.
constexpr std::size_t kSmallest = 16;
// Marks a block that came from its own malloc and goes straight back to the C library in give.
constexpr std::uint32_t kLarge = ~0u;

// Sits in the kHeader bytes just before each block handed out; give and reallocate read it to
// learn the class, a large block's size and the pointer malloc returned.
struct Header {
  std::uint32_t size_class;  // kLarge for a block of its own
  std::uint32_t size;        // of a large block
  void* raw;                 // what the C library gave
};
static_assert(sizeof(Header) == kHeader);

Header* header_of(void* memory) {
  return reinterpret_cast<Header*>(static_cast<std::byte*>(memory) - kHeader);
}

std::size_t class_size(std::uint32_t size_class) { return kSmallest << size_class; }

}  // namespace

// The pool is destroyed by now, so the driver has given every block back.
CommandMemory::~CommandMemory() {
  // Only blocks on the free lists are freed here; large blocks went back to the C library in give
  // as they came.
  for (auto& list : free_) {
    for (void* block : list) std::free(header_of(block)->raw);
  }
}

// Null for size 0 follows the Vulkan allocation callback rules; any other null means malloc failed
// or the size is too large to record.
void* CommandMemory::take(std::size_t size, std::size_t alignment) {
  if (size == 0) return nullptr;
  if (alignment <= kHeader && size <= class_size(kClasses - 1)) {
    // Rounds up to a power of two: size 100 gives (100 - 1) / 16 = 6, of bit width 3, so class 3
    // of 128 bytes; any size up to 16 gives class 0, and 4,096 gives class 8.
    const auto size_class =
        static_cast<std::uint32_t>(std::bit_width((std::max(size, kSmallest) - 1) / kSmallest));
    std::vector<void*>& list = free_[size_class];
    // Every block on a class's list already carries that class in its header, so a popped block
    // needs no new header.
    if (!list.empty()) {
      void* block = list.back();
      list.pop_back();
      return block;
    }
    void* raw = std::malloc(kHeader + class_size(size_class));
    if (!raw) return nullptr;
    auto* header = static_cast<Header*>(raw);
    *header = {size_class, 0, raw};
    return static_cast<std::byte*>(raw) + kHeader;
  }
  // The header keeps a large block's size in 32 bits, so a larger request fails rather than losing
  // its size.
  if (size > UINT32_MAX) return nullptr;
  const std::size_t align = std::max(alignment, kHeader);
  // The extra align + kHeader bytes leave room to round the start up and still fit the header
  // before it: with raw at 0x1008 and align 64, start is 0x1018, the block 0x1040 and its header
  // 0x1030, all inside the allocation.
  void* raw = std::malloc(size + align + kHeader);
  if (!raw) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(raw) + kHeader;
  void* block = reinterpret_cast<void*>((start + align - 1) / align * align);
  *header_of(block) = {kLarge, static_cast<std::uint32_t>(size), raw};
  return block;
}

// Small blocks are not returned to the C library while this object lives; each waits on its
// class's list for the next take.
void CommandMemory::give(void* memory) {
  if (!memory) return;
  Header* header = header_of(memory);
  if (header->size_class == kLarge) {
    std::free(header->raw);
    return;
  }
  free_[header->size_class].push_back(memory);
}

void* CommandMemory::allocate(void* self, std::size_t size, std::size_t alignment,
                              VkSystemAllocationScope) {
  return static_cast<CommandMemory*>(self)->take(size, alignment);
}

// Follows the Vulkan reallocation rules: a null original allocates, size 0 frees and returns null,
// and on failure the original is left untouched.
void* CommandMemory::reallocate(void* self, void* original, std::size_t size, std::size_t alignment,
                                VkSystemAllocationScope) {
  auto* memory = static_cast<CommandMemory*>(self);
  if (!original) return memory->take(size, alignment);
  if (size == 0) {
    memory->give(original);
    return nullptr;
  }
  const Header* header = header_of(original);
  // A small block's capacity is its whole class, so the copy can include bytes past what was first
  // asked for; std::min keeps it within both blocks.
  const std::size_t old_size =
      header->size_class == kLarge ? header->size : class_size(header->size_class);
  void* moved = memory->take(size, alignment);
  if (!moved) return nullptr;
  std::memcpy(moved, original, std::min(old_size, size));
  memory->give(original);
  return moved;
}

void CommandMemory::release(void* self, void* memory) {
  static_cast<CommandMemory*>(self)->give(memory);
}

// ---- CommandPools

CommandPools::~CommandPools() {
  // Only pools on the free list are destroyed here; a pool still held by an encoder is not among
  // them.
  for (const auto& [pool, cb] : free_) destroy(pool);
}

// Vulkan wants the same callbacks at destruction as at creation, and the CommandMemory must
// outlive that call, so its entry is erased only afterwards, which frees its blocks.
void CommandPools::destroy(VkCommandPool pool) {
  // Destroyed with the callbacks it was made with, then their memory.
  const auto memory = memory_.find(pool);
  vkDestroyCommandPool(device_, pool, memory->second->callbacks());
  memory_.erase(memory);
}

// Hands out a recycled pool when one waits; otherwise makes a transient pool with a CommandMemory
// of its own and one primary command buffer, and counts it in live_.
std::expected<std::pair<VkCommandPool, VkCommandBuffer>, VkResult> CommandPools::acquire() {
  std::lock_guard guard(mutex_);
  if (!free_.empty()) {
    const auto pool = free_.back();
    free_.pop_back();
    return pool;
  }
  auto memory = std::make_unique<CommandMemory>();
  VkCommandPoolCreateInfo pool_info{.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO,
                                    .flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT,
                                    .queueFamilyIndex = queue_family_};
  VkCommandPool pool = VK_NULL_HANDLE;
  VkResult r = vkCreateCommandPool(device_, &pool_info, memory->callbacks(), &pool);
  if (r != VK_SUCCESS) return std::unexpected(r);
  // Stored before the command buffer is allocated so that destroy can find the callbacks if that
  // allocation fails.
  memory_.emplace(pool, std::move(memory));
  VkCommandBufferAllocateInfo alloc{.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO,
                                    .commandPool = pool,
                                    .level = VK_COMMAND_BUFFER_LEVEL_PRIMARY,
                                    .commandBufferCount = 1};
  VkCommandBuffer cb = VK_NULL_HANDLE;
  r = vkAllocateCommandBuffers(device_, &alloc, &cb);
  if (r != VK_SUCCESS) {
    destroy(pool);
    return std::unexpected(r);
  }
  live_ += 1;
  return std::pair{pool, cb};
}

// A null pool is ignored. Once kKept pools wait, the size test fails before the reset is tried, so
// such a pool is destroyed without being reset.
void CommandPools::recycle(VkCommandPool pool, VkCommandBuffer cb) {
  if (pool == VK_NULL_HANDLE) return;
  std::lock_guard guard(mutex_);
  // A pool that cannot be reset is not reused.
  if (free_.size() < kKept && vkResetCommandPool(device_, pool, 0) == VK_SUCCESS) {
    free_.emplace_back(pool, cb);
    return;
  }
  destroy(pool);
  live_ -= 1;
}

std::uint64_t CommandPools::live() const {
  std::lock_guard guard(mutex_);
  return live_;
}

}  // namespace qm_gpu::detail

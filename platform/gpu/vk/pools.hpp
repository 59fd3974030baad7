#pragma once
// Descriptor sets and command buffers from pools the device shares. Private to platform/gpu.
//
// A bind group takes its set from a shared pool and gives it back when the device is done
// with it; the set is then kept for the next bind group of the same layout, which only has
// to write it. A command encoder takes a command pool (with its one command buffer) from a
// small set recycled once the submission that used it has finished.
//
// Each command pool also gets host memory of its own through allocation callbacks. Some
// drivers (Mesa's software device among them) allocate every recorded command from the
// pool's allocator and free them all when the pool is reset; with the C library's allocator
// that made a draw's two commands cost more than all of the layer's own checks.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include <vulkan/vulkan.h>

namespace qm_gpu::detail {

class DescriptorAllocator {
 public:
  struct Set {
    VkDescriptorSet set = VK_NULL_HANDLE;
    VkDescriptorSetLayout layout = VK_NULL_HANDLE;
    std::uint32_t pool = 0;
  };

  explicit DescriptorAllocator(VkDevice device) : device_(device) {}
  ~DescriptorAllocator();
  DescriptorAllocator(const DescriptorAllocator&) = delete;
  DescriptorAllocator& operator=(const DescriptorAllocator&) = delete;

  // A set of `layout`, whose sets hold `counts` descriptors of each type.
  std::expected<Set, VkResult> allocate(VkDescriptorSetLayout layout,
                                        std::span<const VkDescriptorPoolSize> counts);
  // Takes back a set the device no longer uses.
  void free(const Set& set);
  // Frees the kept sets of a layout about to be destroyed.
  void forget(VkDescriptorSetLayout layout);
  std::uint64_t pools() const;

  // Sets kept per layout for reuse; beyond this they go back to their pool. Enough for the
  // bind groups of a large frame to come and go without reaching the driver.
  static constexpr std::size_t kKeptPerLayout = 16384;

 private:
  struct Pool {
    VkDescriptorPool pool = VK_NULL_HANDLE;
    std::uint32_t max_sets = 0;
    std::uint32_t live = 0;
  };
  // Descriptor types up to VK_DESCRIPTOR_TYPE_INPUT_ATTACHMENT, the core ones.
  static constexpr std::size_t kTypes = 11;

  VkDevice device_;
  mutable std::mutex mutex_;
  std::vector<Pool> pools_;
  std::unordered_map<VkDescriptorSetLayout, std::vector<Set>> kept_;
  // The most descriptors of each type one set of any layout seen so far holds.
  std::array<std::uint32_t, kTypes> per_set_{};
  std::uint32_t next_max_sets_ = 64;
};

// Host memory for one command pool: a free list per power-of-two size, so that an
// allocation is a pop and a free a push, and a reset pool's memory serves the next recording.
// Used by one pool, which is used by one thread at a time.
class CommandMemory {
 public:
  CommandMemory() = default;
  ~CommandMemory();
  CommandMemory(const CommandMemory&) = delete;
  CommandMemory& operator=(const CommandMemory&) = delete;
  const VkAllocationCallbacks* callbacks() const { return &callbacks_; }

 private:
  static void* allocate(void* self, std::size_t size, std::size_t alignment,
                        VkSystemAllocationScope scope);
  static void* reallocate(void* self, void* original, std::size_t size, std::size_t alignment,
                          VkSystemAllocationScope scope);
  static void release(void* self, void* memory);
  void* take(std::size_t size, std::size_t alignment);
  void give(void* memory);

  // Sizes 16 B .. 4 KiB; larger or more aligned blocks come from the C library.
  static constexpr std::size_t kClasses = 9;
  std::array<std::vector<void*>, kClasses> free_;
  VkAllocationCallbacks callbacks_{.pUserData = this,
                                   .pfnAllocation = &CommandMemory::allocate,
                                   .pfnReallocation = &CommandMemory::reallocate,
                                   .pfnFree = &CommandMemory::release};
};

class CommandPools {
 public:
  CommandPools(VkDevice device, std::uint32_t queue_family)
      : device_(device), queue_family_(queue_family) {}
  ~CommandPools();
  CommandPools(const CommandPools&) = delete;
  CommandPools& operator=(const CommandPools&) = delete;

  // A pool and its command buffer, ready to begin.
  std::expected<std::pair<VkCommandPool, VkCommandBuffer>, VkResult> acquire();
  // Takes back a pool whose command buffer is not pending on the device.
  void recycle(VkCommandPool pool, VkCommandBuffer cb);
  std::uint64_t live() const;

  // Free pools kept for reuse; a burst beyond this is destroyed as it comes back.
  static constexpr std::size_t kKept = 16;

 private:
  VkDevice device_;
  std::uint32_t queue_family_;
  void destroy(VkCommandPool pool);

  mutable std::mutex mutex_;
  std::vector<std::pair<VkCommandPool, VkCommandBuffer>> free_;
  std::unordered_map<VkCommandPool, std::unique_ptr<CommandMemory>> memory_;
  std::uint64_t live_ = 0;
};

}  // namespace qm_gpu::detail

#pragma once
// Device memory handed out in ranges of large blocks. Private to platform/gpu.
//
// Vulkan guarantees only 4,096 live device-memory allocations, and many desktop drivers allow
// exactly that, so buffers and textures share blocks: one block size per memory type, each
// block a free list of ranges taken best-fit. Small resources (32 KiB or less) go into slabs,
// ranges of equal slots of one power-of-two size, so that the thousands of them a renderer
// makes cost a push and a pop each rather than a walk of the free list. Resources larger than
// half a block, and those the driver wants alone, get an allocation of their own. Blocks of
// host-visible memory are mapped once, for their whole life. A block that has emptied is returned
// to the driver once it has stayed empty for a few submissions: a frame's churn, a resize loop or a
// level change frees and remakes much at once, and would otherwise return and refetch blocks.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <vulkan/vulkan.h>

namespace qm_gpu::detail {

// Buffers and linear images are one kind of resource, optimal-tiling images the other; the
// two may not share a page of `bufferImageGranularity` bytes.
enum class Tiling : std::uint8_t { Linear, Optimal };

// The ranges of one block: which are taken, by what kind of resource, and which are free.
// Plain bookkeeping without Vulkan. Each taken range starts where its free range started, so
// taken and free ranges tile the block; the resource sits inside its range, aligned.
class BlockSpace {
 public:
  struct Placement {
    std::uint64_t offset = 0;  // of the resource
    std::uint64_t size = 0;
    Tiling tiling = Tiling::Linear;
  };

  // `granularity` is a power of two.
  BlockSpace(std::uint64_t size, std::uint64_t granularity);

  // Where a resource of `size` bytes goes, at a multiple of `alignment` (a power of two) and
  // on no page of `granularity` bytes with a resource of the other tiling; none when it fits
  // nowhere.
  std::optional<std::uint64_t> place(std::uint64_t size, std::uint64_t alignment, Tiling tiling);
  // Frees the range of the resource `place` put at `offset`.
  void release(std::uint64_t offset);

  std::uint64_t size() const { return size_; }
  std::uint64_t used() const { return used_; }  // bytes of the resources, padding excluded
  bool empty() const { return taken_.empty(); }
  // The resources in the block, by offset.
  std::vector<Placement> placements() const;

 private:
  struct Taken {
    std::uint64_t start = 0;  // of the range, padding included
    std::uint64_t end = 0;
    std::uint64_t size = 0;  // of the resource
    Tiling tiling = Tiling::Linear;
  };
  using TakenMap = std::map<std::uint64_t, Taken>;                       // by resource offset
  using FreeByStart = std::map<std::uint64_t, std::uint64_t>;            // start -> end
  using FreeBySize = std::set<std::pair<std::uint64_t, std::uint64_t>>;  // (size, start)

  // Free ranges are added and removed through these, which reuse the nodes of the maps:
  // placing and releasing allocate nothing once the block has seen its peak.
  void add_free(std::uint64_t start, std::uint64_t end);
  void remove_free(std::uint64_t start, std::uint64_t end);

  std::uint64_t size_;
  std::uint64_t granularity_;
  std::uint64_t used_ = 0;
  TakenMap taken_;
  FreeByStart free_by_start_;
  FreeBySize free_by_size_;
  std::vector<TakenMap::node_type> spare_taken_;
  std::vector<FreeByStart::node_type> spare_by_start_;
  std::vector<FreeBySize::node_type> spare_by_size_;
};

struct MemoryBlock;
struct Slab;

// A resource's memory: a range of a block (or a slot of a slab in it), or an allocation of its
// own.
struct Allocation {
  VkDeviceMemory memory = VK_NULL_HANDLE;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::byte* host = nullptr;  // the range's mapped bytes, for host-visible memory
  VkMemoryPropertyFlags flags = 0;
  MemoryBlock* block = nullptr;  // null for an allocation of its own
  Slab* slab = nullptr;          // for a small resource
  explicit operator bool() const { return memory != VK_NULL_HANDLE; }
  bool coherent() const { return (flags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT) != 0; }
};

struct MemoryRequest {
  VkMemoryRequirements requirements{};
  VkMemoryPropertyFlags wanted = 0;
  VkMemoryPropertyFlags preferred = 0;
  Tiling tiling = Tiling::Linear;
  // The driver prefers or needs the resource alone in its allocation; it is named here.
  bool dedicated = false;
  VkBuffer buffer = VK_NULL_HANDLE;
  VkImage image = VK_NULL_HANDLE;
};

// What the allocator holds from the driver.
struct MemoryStatistics {
  std::uint64_t allocations = 0;  // live device-memory allocations, blocks and dedicated
  std::uint64_t allocated_bytes = 0;
  std::uint64_t used_bytes = 0;
};

class MemoryAllocator {
 public:
  // `max_allocations` caps the live device-memory allocations (the driver's limit, or less).
  MemoryAllocator(VkDevice device, const VkPhysicalDeviceMemoryProperties& properties,
                  std::uint64_t granularity, std::uint64_t non_coherent_atom,
                  std::uint32_t max_allocations);
  ~MemoryAllocator();
  MemoryAllocator(const MemoryAllocator&) = delete;
  MemoryAllocator& operator=(const MemoryAllocator&) = delete;

  std::expected<Allocation, VkResult> allocate(const MemoryRequest& request);
  void free(const Allocation& allocation);

  // Submissions made so far: blocks remember when they emptied.
  void set_submitted(std::uint64_t serial);
  // Returns the blocks that have been empty for kEmptyBlockSubmissions submissions, or every
  // empty block with `all` (when the allocation cap is reached).
  void trim(bool all);

  // Makes host writes to the range visible to the device, and device writes to the host
  // (no-ops on coherent memory).
  void flush(const Allocation& allocation, std::uint64_t offset, std::uint64_t size) const;
  void invalidate(const Allocation& allocation, std::uint64_t offset, std::uint64_t size) const;

  MemoryStatistics statistics() const;
  std::uint64_t block_size(std::uint32_t memory_type) const;
  // The resources in the block of `allocation` (one entry for a dedicated allocation), by
  // offset.
  std::vector<BlockSpace::Placement> placements(const Allocation& allocation) const;

  // The largest slot of a slab; larger resources take ranges of the block itself.
  static constexpr std::uint64_t kLargestSlot = 32 << 10;

  // A block stays this many submissions after it empties, so that a frame or two of churn
  // does not return and refetch it.
  static constexpr std::uint64_t kEmptyBlockSubmissions = 8;

 private:
  std::optional<std::uint32_t> memory_type(std::uint32_t bits, VkMemoryPropertyFlags wanted,
                                           VkMemoryPropertyFlags preferred) const;
  std::expected<Allocation, VkResult> allocate_dedicated(const MemoryRequest& request,
                                                         std::uint32_t type);
  // A new device-memory allocation of `size` bytes, mapped when host-visible.
  std::expected<std::pair<VkDeviceMemory, std::byte*>, VkResult> new_memory(
      std::uint32_t type, std::uint64_t size, const MemoryRequest* dedicated);
  void release_memory(VkDeviceMemory memory, std::uint64_t size);
  std::optional<Allocation> in_block(MemoryBlock& block, const MemoryRequest& request);
  std::optional<Allocation> in_slab(MemoryBlock& block, const MemoryRequest& request,
                                    std::uint64_t slot_size);
  void trim_locked(bool all);
  void mapped_range(const Allocation& a, std::uint64_t offset, std::uint64_t size,
                    VkMappedMemoryRange* out) const;

  VkDevice device_;
  VkPhysicalDeviceMemoryProperties properties_;
  std::uint64_t granularity_;
  std::uint64_t non_coherent_atom_;
  std::uint32_t max_allocations_;
  std::vector<std::uint64_t> block_sizes_;  // per memory type

  mutable std::mutex mutex_;
  std::vector<std::vector<std::unique_ptr<MemoryBlock>>> blocks_;  // per memory type
  std::uint64_t allocations_ = 0;
  std::uint64_t allocated_bytes_ = 0;
  std::uint64_t dedicated_used_bytes_ = 0;
  std::uint64_t submitted_ = 0;
};

}  // namespace qm_gpu::detail

// Buffers: writes, copies, clears and mapping.

#include <algorithm>
#include <cstring>
#include <numeric>
#include <span>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/gpu/tests/gpu_fixture.hpp"
#include "platform/gpu/vk/internal.hpp"

namespace qm_gpu::testing {
namespace {

using ::testing::HasSubstr;

// Blocks until the device has finished all submitted work, delivering nothing: callbacks and
// maps complete only in poll.
void wait_until_device_idle(Device& device) {
  detail::DeviceImpl& d = *device.impl();
  const VkSemaphoreWaitInfo wait{.sType = VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO,
                                 .semaphoreCount = 1,
                                 .pSemaphores = &d.timeline,
                                 .pValues = &d.submitted};
  ASSERT_EQ(vkWaitSemaphores(d.core->device, &wait, UINT64_MAX), VK_SUCCESS);
}

TEST_F(GpuTest, BufferRoundTripThroughMapping) {
  std::vector<std::uint32_t> values(1024);
  std::iota(values.begin(), values.end(), 7u);
  Buffer src = buffer_of(values, BufferUsage::CopySrc);
  EXPECT_EQ(read_as<std::uint32_t>(src, values.size()), values);
}

TEST_F(GpuTest, NewBuffersReadAsZero) {
  Buffer b =
      device_.create_buffer({.size = 256, .usage = BufferUsage::Storage | BufferUsage::CopySrc});
  EXPECT_EQ(read_as<std::uint32_t>(b, 64), std::vector<std::uint32_t>(64, 0));
}

// The creator writes the uncleared head (here by a copy); everything past it reads as zero,
// on memory that held other bytes before.
TEST_F(GpuTest, OnlyTheBytesPastTheUnclearedHeadAreCleared) {
  constexpr std::uint64_t kSize = 4096;
  const BufferUsages usage = BufferUsage::Storage | BufferUsage::CopySrc | BufferUsage::CopyDst;
  const Buffer source =
      buffer_of(std::vector<std::uint32_t>(kSize / 4, 0x11111111u), BufferUsage::CopySrc);
  for (const std::uint64_t head :
       {std::uint64_t{0}, std::uint64_t{6}, std::uint64_t{1024}, kSize}) {
    {
      // Leaves its bytes in memory the next buffers may be given.
      Buffer used = device_.create_buffer({.size = kSize, .usage = usage});
      const std::vector<std::uint32_t> ones(kSize / 4, 0xffffffffu);
      queue_.write_buffer(used, 0, std::as_bytes(std::span(ones)));
      queue_.submit(device_.create_command_encoder().finish());
      device_.poll(PollType::Wait);
    }
    Buffer b = device_.create_buffer({.size = kSize, .usage = usage, .uncleared_bytes = head});
    const std::uint64_t copied = (head + 3) / 4 * 4;
    if (copied > 0) {
      CommandEncoder e = device_.create_command_encoder();
      e.copy_buffer_to_buffer(source, 0, b, 0, copied);
      submit(e);
    }
    std::vector<std::uint32_t> want(kSize / 4, 0);
    std::fill_n(want.begin(), copied / 4, 0x11111111u);
    EXPECT_EQ(read_as<std::uint32_t>(b, kSize / 4), want) << head;
  }
}

TEST_F(GpuTest, AnUnclearedHeadPastTheSizeIsAValidationError) {
  auto e = caught([&] {
    (void)device_.create_buffer(
        {.label = "grown", .size = 64, .usage = BufferUsage::Storage, .uncleared_bytes = 68});
  });
  ASSERT_TRUE(e);
  EXPECT_THAT(e->message, HasSubstr("create_buffer: buffer \"grown\": 68 uncleared bytes exceed "
                                    "its size 64"));
}

TEST_F(GpuTest, MappedAtCreationUploadsOnUnmap) {
  for (BufferUsages usage : {BufferUsages(BufferUsage::CopySrc) | BufferUsage::Storage,
                             BufferUsage::MapWrite | BufferUsage::CopySrc}) {
    Buffer b = device_.create_buffer({.size = 16, .usage = usage, .mapped_at_creation = true});
    EXPECT_EQ(b.map_state(), MapState::Mapped);
    auto range = b.mapped_range(0, 16);
    ASSERT_EQ(range.size(), 16u);
    const std::uint32_t values[4] = {1, 2, 3, 0xdeadbeef};
    std::memcpy(range.data(), values, 16);
    b.unmap();
    EXPECT_EQ(read_as<std::uint32_t>(b, 4), (std::vector<std::uint32_t>{1, 2, 3, 0xdeadbeef}));
  }
}

TEST_F(GpuTest, ClearAndCopyMoveTheRightBytes) {
  std::vector<std::uint32_t> values(16, 0x11111111u);
  Buffer a = buffer_of(values, BufferUsage::CopySrc);
  Buffer b = buffer_of(std::vector<std::uint32_t>(16, 0x22222222u), BufferUsage::CopySrc);
  CommandEncoder e = device_.create_command_encoder();
  e.clear_buffer(a, 8, 8);
  e.copy_buffer_to_buffer(a, 0, b, 16, 16);
  submit(e);
  auto got = read_as<std::uint32_t>(b, 16);
  std::vector<std::uint32_t> want(16, 0x22222222u);
  want[4] = want[5] = 0x11111111u;
  want[6] = want[7] = 0;
  EXPECT_EQ(got, want);
}

TEST_F(GpuTest, MapCompletesThroughNonBlockingPolls) {
  Buffer b =
      device_.create_buffer({.size = 64, .usage = BufferUsage::MapRead | BufferUsage::CopyDst});
  const std::vector<std::uint32_t> fives(16, 5u);
  queue_.write_buffer(b, 0, std::as_bytes(std::span(fives)));
  queue_.submit(std::span<const CommandBuffer>{});
  std::optional<MapStatus> status;
  b.map_async(MapMode::Read, 0, 64, [&](MapStatus s) { status = s; });
  EXPECT_EQ(b.map_state(), MapState::Pending);
  // However long the device takes (a loaded machine can hold its queue thread back for a
  // long while), the map waits for poll: once the work is done, one non-blocking poll ends it.
  wait_until_device_idle(device_);
  EXPECT_FALSE(status);
  EXPECT_EQ(b.map_state(), MapState::Pending);
  device_.poll(PollType::Poll);
  ASSERT_EQ(status, MapStatus::Success);
  std::uint32_t first = 0;
  std::memcpy(&first, b.mapped_range(0, 4).data(), 4);
  EXPECT_EQ(first, 5u);
  b.unmap();
  EXPECT_EQ(b.map_state(), MapState::Unmapped);
}

TEST_F(GpuTest, UnmapBeforeCompletionAbortsTheMap) {
  Buffer b =
      device_.create_buffer({.size = 64, .usage = BufferUsage::MapRead | BufferUsage::CopyDst});
  std::optional<MapStatus> status;
  b.map_async(MapMode::Read, 0, 64, [&](MapStatus s) { status = s; });
  b.unmap();
  device_.poll(PollType::Wait);
  EXPECT_EQ(status, MapStatus::Aborted);
}

struct MapCase {
  const char* name;
  BufferUsages usage;
  MapMode mode;
  std::uint64_t offset;
  std::uint64_t size;
  const char* message;
};

void PrintTo(const MapCase& c, std::ostream* os) { *os << c.name; }

const MapCase kMapCases[] = {
    {"WriteOfReadBuffer", BufferUsage::MapRead | BufferUsage::CopyDst, MapMode::Write, 0, 16,
     "writing needs the map-write usage"},
    {"ReadOfStorage", BufferUsage::Storage, MapMode::Read, 0, 16,
     "reading needs the map-read usage"},
    {"PastTheEnd", BufferUsage::MapRead | BufferUsage::CopyDst, MapMode::Read, 8, 64,
     "bytes 8..72 lie outside its 64 bytes"},
    {"OddOffset", BufferUsage::MapRead | BufferUsage::CopyDst, MapMode::Read, 4, 8,
     "offset 4 must be a multiple of 8"},
};

class MapErrorTest : public GpuTest, public ::testing::WithParamInterface<MapCase> {};

TEST_P(MapErrorTest, BadMapIsAValidationErrorAndCallsBack) {
  const MapCase& c = GetParam();
  Buffer b = device_.create_buffer({.size = 64, .usage = c.usage});
  std::optional<MapStatus> status;
  auto e = caught([&] { b.map_async(c.mode, c.offset, c.size, [&](MapStatus s) { status = s; }); });
  ASSERT_TRUE(e);
  EXPECT_THAT(e->message, HasSubstr(c.message));
  device_.poll(PollType::Wait);
  EXPECT_EQ(status, MapStatus::ValidationError);
  EXPECT_EQ(b.map_state(), MapState::Unmapped);
}

INSTANTIATE_TEST_SUITE_P(Cases, MapErrorTest, ::testing::ValuesIn(kMapCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(GpuTest, SubmittingAMappedBufferIsRefused) {
  Buffer b = device_.create_buffer({.size = 16,
                                    .usage = BufferUsage::MapWrite | BufferUsage::CopySrc,
                                    .mapped_at_creation = true});
  Buffer dst = device_.create_buffer({.size = 16, .usage = BufferUsage::CopyDst});
  CommandEncoder e = device_.create_command_encoder();
  e.copy_buffer_to_buffer(b, 0, dst, 0, 16);
  CommandBuffer cb = e.finish();
  auto err = caught([&] { queue_.submit(cb); });
  ASSERT_TRUE(err);
  EXPECT_THAT(err->message, HasSubstr("which is mapped"));
  b.unmap();
}

}  // namespace
}  // namespace qm_gpu::testing

namespace qm_gpu::testing {
namespace {

// Enough queue writes to fill several upload chunks per submission and to reuse spent ones
// in later frames; every write must land intact.
TEST_F(GpuTest, ManyQueueWritesAcrossFramesLandIntact) {
  constexpr std::uint32_t kWords = 16384;  // 64 KiB per write
  Buffer target = device_.create_buffer(
      {.size = kWords * 4 * 8, .usage = BufferUsage::CopyDst | BufferUsage::CopySrc});
  for (std::uint32_t frame = 0; frame < 4; ++frame) {
    for (std::uint32_t write = 0; write < 100; ++write) {
      std::vector<std::uint32_t> words(kWords, frame * 1000 + write);
      queue_.write_buffer(target, std::uint64_t{write % 8} * kWords * 4,
                          std::as_bytes(std::span(words)));
    }
    queue_.submit(std::span<const CommandBuffer>{});
    device_.poll(PollType::Poll);
  }
  // The last write to each slot wins: the last frame's latest write w with w % 8 == slot.
  auto got = read_as<std::uint32_t>(target, kWords * 8);
  for (std::uint32_t slot = 0; slot < 8; ++slot) {
    const std::uint32_t last = 96 + slot <= 99 ? 96 + slot : 88 + slot;
    const std::uint32_t want = 3 * 1000 + last;
    EXPECT_EQ(got[slot * kWords], want);
    EXPECT_EQ(got[slot * kWords + kWords - 1], want);
  }
}

}  // namespace
}  // namespace qm_gpu::testing

namespace qm_gpu::testing {
namespace {

// A write too large for the upload chunks gets upload memory of its own, which must outlive
// the copy: memory made (and cleared) right after it must not take its place.
TEST_F(GpuTest, ALargeWriteKeepsItsUploadMemoryUntilTheCopyIsDone) {
  constexpr std::uint32_t kWords = 1 << 19;  // 2 MiB
  Buffer target = device_.create_buffer(
      {.size = kWords * 4, .usage = BufferUsage::CopyDst | BufferUsage::CopySrc});
  std::vector<std::uint32_t> words(kWords);
  for (std::uint32_t i = 0; i < kWords; ++i) words[i] = i * 2654435761u;
  queue_.write_buffer(target, 0, std::as_bytes(std::span(words)));
  Buffer after = device_.create_buffer(
      {.size = kWords * 4, .usage = BufferUsage::CopyDst | BufferUsage::CopySrc});
  queue_.submit(std::span<const CommandBuffer>{});
  EXPECT_EQ(read_as<std::uint32_t>(target, kWords), words);
}

}  // namespace
}  // namespace qm_gpu::testing

namespace qm_gpu::testing {
namespace {

// Queue writes wait to be recorded together, so their order is the layer's to keep: each case
// is a run of writes to two buffers before one submission, and the buffers must end as the
// writes applied in call order leave them. `Other` records other pending work (a texture
// write) in between.
struct QueuedStep {
  enum Kind { Write, Other } kind = Write;
  int buffer = 0;
  std::uint32_t word = 0;
  std::uint32_t count = 0;
  std::uint32_t value = 0;
};

struct QueuedCase {
  std::string name;
  std::vector<QueuedStep> steps;
};

void PrintTo(const QueuedCase& c, std::ostream* os) { *os << c.name; }

constexpr std::uint32_t kQueuedWords = 64;

std::vector<QueuedCase> queued_cases() {
  const auto w = [](int buffer, std::uint32_t word, std::uint32_t count, std::uint32_t value) {
    return QueuedStep{.buffer = buffer, .word = word, .count = count, .value = value};
  };
  const QueuedStep other{.kind = QueuedStep::Other};
  std::vector<QueuedCase> cases = {
      {"SameRangeTwice", {w(0, 0, 16, 1), w(0, 0, 16, 2)}},
      {"InsideTheNewest", {w(0, 0, 32, 1), w(0, 8, 4, 2)}},
      {"InsideAnOlderOneUnderANewer", {w(0, 0, 32, 1), w(0, 24, 16, 2), w(0, 20, 8, 3)}},
      {"InsideAnOlderOneBesideANewer", {w(0, 0, 32, 1), w(0, 40, 8, 2), w(0, 4, 4, 3)}},
      {"PartlyOverEachOther", {w(0, 0, 16, 1), w(0, 8, 16, 2), w(0, 12, 16, 3)}},
      {"OverSeveralThenInside", {w(0, 0, 8, 1), w(0, 16, 8, 2), w(0, 0, 32, 3), w(0, 4, 4, 4)}},
      {"TwoBuffersInTurn", {w(0, 0, 16, 1), w(1, 0, 16, 2), w(0, 8, 16, 3), w(1, 4, 4, 4)}},
      {"AroundOtherWork", {w(0, 0, 16, 1), other, w(0, 4, 4, 2), other, w(0, 0, 8, 3)}},
  };
  // More disjoint writes than a write looks back through, then writes over and inside them.
  QueuedCase many{"PastTheLookBack", {}};
  for (std::uint32_t i = 0; i < 40; ++i) many.steps.push_back(w(0, i, 1, 10 + i));
  many.steps.push_back(w(0, 2, 60, 99));
  many.steps.push_back(w(0, 5, 1, 7));
  many.steps.push_back(w(0, 0, 1, 8));
  cases.push_back(std::move(many));
  // Chains of writes each partly over the one before, in turn to two buffers: enough that
  // their recording must keep the chains' order rather than happen to.
  QueuedCase chains{"ChainsInTwoBuffers", {}};
  for (std::uint32_t i = 0; i < 24; ++i) chains.steps.push_back(w(i % 2, i / 2 * 3, 4, 1 + i));
  cases.push_back(std::move(chains));
  return cases;
}

class QueuedWriteTest : public GpuTest, public ::testing::WithParamInterface<QueuedCase> {};

TEST_P(QueuedWriteTest, WritesBeforeASubmissionApplyInCallOrder) {
  const QueuedCase& c = GetParam();
  const BufferUsages usage = BufferUsage::CopyDst | BufferUsage::CopySrc;
  const std::array<Buffer, 2> buffers = {
      device_.create_buffer({.size = kQueuedWords * 4, .usage = usage}),
      device_.create_buffer({.size = kQueuedWords * 4, .usage = usage})};
  Texture texture = device_.create_texture(
      {.size = {4, 4, 1}, .format = TextureFormat::Rgba8Unorm, .usage = TextureUsage::CopyDst});
  std::array<std::vector<std::uint32_t>, 2> want;
  want.fill(std::vector<std::uint32_t>(kQueuedWords, 0));
  for (const QueuedStep& s : c.steps) {
    if (s.kind == QueuedStep::Other) {
      const std::vector<std::byte> texels(64, std::byte{0x5a});
      queue_.write_texture({.texture = texture}, texels, {.bytes_per_row = 16}, {4, 4, 1});
      continue;
    }
    const std::vector<std::uint32_t> words(s.count, s.value);
    queue_.write_buffer(buffers[s.buffer], std::uint64_t{s.word} * 4,
                        std::as_bytes(std::span(words)));
    std::fill_n(want[s.buffer].begin() + s.word, s.count, s.value);
  }
  queue_.submit(std::span<const CommandBuffer>{});
  EXPECT_EQ(read_as<std::uint32_t>(buffers[0], kQueuedWords), want[0]);
  EXPECT_EQ(read_as<std::uint32_t>(buffers[1], kQueuedWords), want[1]);
}

INSTANTIATE_TEST_SUITE_P(Cases, QueuedWriteTest, ::testing::ValuesIn(queued_cases()),
                         [](const auto& param_info) { return param_info.param.name; });

// A write is seen by work submitted after it, and not by work submitted before it, even when
// that work has not run yet; writes queued after a submission wait for the next one.
TEST_F(GpuTest, AWriteBetweenSubmissionsFallsBetweenTheirWork) {
  const BufferUsages usage = BufferUsage::CopyDst | BufferUsage::CopySrc;
  Buffer source = device_.create_buffer({.size = 64, .usage = usage});
  Buffer first = device_.create_buffer({.size = 64, .usage = usage});
  Buffer second = device_.create_buffer({.size = 64, .usage = usage});
  const auto write_all = [&](std::uint32_t value) {
    const std::vector<std::uint32_t> words(16, value);
    queue_.write_buffer(source, 0, std::as_bytes(std::span(words)));
  };
  const auto copy_to = [&](const Buffer& target) {
    CommandEncoder e = device_.create_command_encoder();
    e.copy_buffer_to_buffer(source, 0, target, 0, 64);
    return e.finish();
  };
  write_all(1);
  queue_.submit(copy_to(first));
  write_all(2);
  queue_.submit(copy_to(second));
  write_all(3);
  write_all(4);  // the same bytes again before any submission
  queue_.submit(std::span<const CommandBuffer>{});
  EXPECT_EQ(read_as<std::uint32_t>(first, 16), std::vector<std::uint32_t>(16, 1));
  EXPECT_EQ(read_as<std::uint32_t>(second, 16), std::vector<std::uint32_t>(16, 2));
  EXPECT_EQ(read_as<std::uint32_t>(source, 16), std::vector<std::uint32_t>(16, 4));
}

}  // namespace
}  // namespace qm_gpu::testing

namespace qm_gpu::testing {
namespace {

// Once nothing still to run reads the upload chunk, the next writes start at its head again
// (memory still in the cache); writes still waiting for their submission keep their bytes.
TEST_F(GpuTest, UploadMemoryStartsOverOnceTheDeviceHasReadIt) {
  detail::DeviceImpl& d = *device_.impl();
  const BufferUsages usage = BufferUsage::CopyDst | BufferUsage::CopySrc;
  Buffer a = device_.create_buffer({.size = 64, .usage = usage});
  Buffer b = device_.create_buffer({.size = 64, .usage = usage});
  const std::vector<std::uint32_t> ones(16, 1), twos(16, 2), threes(16, 3);
  queue_.write_buffer(a, 0, std::as_bytes(std::span(ones)));
  queue_.submit(std::span<const CommandBuffer>{});
  device_.poll(PollType::Wait);
  ASSERT_TRUE(d.upload_chunk);
  EXPECT_EQ(d.upload_chunk->used, 0u);
  queue_.write_buffer(b, 0, std::as_bytes(std::span(twos)));
  // Not yet submitted: a poll must not hand its bytes to the next write.
  device_.poll(PollType::Wait);
  EXPECT_GT(d.upload_chunk->used, 0u);
  queue_.write_buffer(a, 0, std::as_bytes(std::span(threes)));
  queue_.submit(std::span<const CommandBuffer>{});
  EXPECT_EQ(read_as<std::uint32_t>(a, 16), threes);
  EXPECT_EQ(read_as<std::uint32_t>(b, 16), twos);
}

}  // namespace
}  // namespace qm_gpu::testing

namespace qm_gpu::testing {
namespace {

std::vector<std::uint32_t> staged_words(StagedWrite& staged, std::uint32_t count,
                                        std::uint32_t value) {
  std::vector<std::uint32_t> words(count, value);
  std::memcpy(staged.bytes().data(), words.data(), words.size() * 4);
  return words;
}

// A staged write lands as a write of the same bytes would, in call order with the others;
// only the bytes asked for are written.
TEST_F(GpuTest, AStagedWriteLandsInCallOrderWithOtherWrites) {
  const BufferUsages usage = BufferUsage::CopyDst | BufferUsage::CopySrc;
  Buffer target = device_.create_buffer({.size = 64 * 4, .usage = usage});
  const std::vector<std::uint32_t> ones(32, 1), threes(4, 3);
  queue_.write_buffer(target, 0, std::as_bytes(std::span(ones)));
  StagedWrite staged = queue_.stage_write(32 * 4);
  ASSERT_EQ(staged.bytes().size(), 32u * 4);
  staged_words(staged, 32, 2);
  // 16 of its 32 words, over words 8 to 24.
  queue_.write_staged(std::move(staged), target, 8 * 4, 16 * 4);
  EXPECT_FALSE(staged);
  queue_.write_buffer(target, 20 * 4, std::as_bytes(std::span(threes)));
  queue_.submit(std::span<const CommandBuffer>{});
  std::vector<std::uint32_t> want(64, 0);
  std::fill_n(want.begin(), 32, 1);
  std::fill_n(want.begin() + 8, 16, 2);
  std::fill_n(want.begin() + 20, 4, 3);
  EXPECT_EQ(read_as<std::uint32_t>(target, 64), want);
}

// Staged memory is the caller's until written: a submission finishing meanwhile must not hand
// it to other writes, large or small.
TEST_F(GpuTest, StagedMemoryOutlivesSubmissionsUntilWritten) {
  const BufferUsages usage = BufferUsage::CopyDst | BufferUsage::CopySrc;
  for (const std::uint32_t words : {16u, 1u << 19}) {
    Buffer a = device_.create_buffer({.size = words * 4, .usage = usage});
    Buffer b = device_.create_buffer({.size = words * 4, .usage = usage});
    StagedWrite staged = queue_.stage_write(words * 4);
    queue_.submit(std::span<const CommandBuffer>{});
    device_.poll(PollType::Wait);
    const std::vector<std::uint32_t> twos(words, 2);
    queue_.write_buffer(b, 0, std::as_bytes(std::span(twos)));
    Buffer after = device_.create_buffer({.size = words * 4, .usage = usage});
    const std::vector<std::uint32_t> threes = staged_words(staged, words, 3);
    queue_.write_staged(std::move(staged), a, 0, words * 4);
    queue_.submit(std::span<const CommandBuffer>{});
    EXPECT_EQ(read_as<std::uint32_t>(a, words), threes) << words;
    EXPECT_EQ(read_as<std::uint32_t>(b, words), twos) << words;
  }
}

// The bytes of a chunk's newest staged write that it did not use, or all of them when it is
// dropped, go to the next write; a dropped one writes nothing.
TEST_F(GpuTest, StagedBytesNotWrittenGoBackToTheChunk) {
  detail::DeviceImpl& d = *device_.impl();
  const BufferUsages usage = BufferUsage::CopyDst | BufferUsage::CopySrc;
  Buffer target = device_.create_buffer({.size = 64, .usage = usage});
  queue_.submit(std::span<const CommandBuffer>{});
  device_.poll(PollType::Wait);
  StagedWrite first = queue_.stage_write(4096);
  ASSERT_TRUE(d.upload_chunk);
  const std::uint64_t start = first.bytes().data() - d.upload_chunk->buffer->host;
  EXPECT_EQ(d.upload_chunk->used, start + 4096);
  staged_words(first, 4, 7);
  queue_.write_staged(std::move(first), target, 0, 16);
  EXPECT_EQ(d.upload_chunk->used, start + 16);
  {
    StagedWrite dropped = queue_.stage_write(4096);
    staged_words(dropped, 16, 9);
  }
  EXPECT_EQ(d.upload_chunk->used, start + 16);
  queue_.submit(std::span<const CommandBuffer>{});
  std::vector<std::uint32_t> want(16, 0);
  std::fill_n(want.begin(), 4, 7);
  EXPECT_EQ(read_as<std::uint32_t>(target, 16), want);
}

}  // namespace
}  // namespace qm_gpu::testing

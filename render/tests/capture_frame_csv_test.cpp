/*
 * Drives FrameCsv and FrameLog with a steady, made-up FrameHistory and checks the rows they
 * produce. Most tests record frames through run_frame and let the writer take rows up to a limit
 * that trails the current frame by 16. They then call FrameCsv::finish, which writes what is left
 * and returns a summary of the rows. The expected file text is built from header and row_of, so a
 * change to the columns or number format must be made in those helpers too.
 */
#include "render/capture/frame_csv.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "render/tests/capture_files.hpp"

namespace qm_render::capture {
namespace {

using namespace std::chrono_literals;
using qm_engine::FrameHistory;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

// Just over 16.666 ms, so the present interval prints as 16.667.
constexpr auto kInterval = 16'666'667ns;
const qm_engine::Instant kOrigin = qm_engine::Instant{} + 1000h;

// Records frame `frame` of a steady run: each frame ends one interval after the last, spends
// 11 ms waiting and 4.21 ms working, with 120 draws of which 40 in the prepass.
void run_frame(FrameHistory& history, std::uint64_t frame) {
  // Frame f ends (f + 1) intervals past the origin, so consecutive ends are exactly one interval
  // apart, which gives every row after the first its 16.667.
  const auto end = kOrigin + kInterval * static_cast<std::int64_t>(frame + 1);
  // Beginning 15.21 ms before the end and waiting 11 ms leaves the 4.210 ms of cpu time in each
  // row; begin_frame returns the frame's number, so frames must be run from 0 in order on each
  // history.
  ASSERT_EQ(history.begin_frame(end - 15'210us), frame);
  history.add_wait(11ms);
  history.end_frame(end, 120, 40);
}

// Frame 0 has no earlier present, so its interval column is empty; the gpu column stays empty
// unless set_gpu_time fills it.
std::string row_of(std::uint64_t frame) {
  return frame == 0 ? "0,4.210,11.000,,,120,40\n"
                    : fmt::format("{},4.210,11.000,16.667,,120,40\n", frame);
}

std::string header() { return std::string(qm_engine::kFrameTimesCsvHeader) + "\n"; }

// The exclusive limit write_new may reach while frame f runs: 0 up to frame 16, then 1 at frame
// 17, so row 0 is written during frame 17.
std::uint64_t limit_during(std::uint64_t frame) { return frame < 16 ? 0 : frame - 16; }

// EXPECT rather than ASSERT because gtest's fatal assertions only compile in functions returning
// void.
FrameCsv open_csv(const fs::path& path) {
  auto file = FrameCsv::open(path);
  EXPECT_TRUE(file) << file.error().to_string();
  auto csv = FrameCsv::create(std::move(*file), 0);
  EXPECT_TRUE(csv);
  return std::move(*csv);
}

TEST(FrameCsv, HeaderAndRows) {
  EXPECT_EQ(header(), "frame,cpu_ms,wait_ms,present_interval_ms,gpu_ms,draws,prepass_draws\n");
  TempDir dir;
  const fs::path path = dir.path() / "frames.csv";
  FrameHistory history(4096);
  for (std::uint64_t f = 0; f < 6; ++f) run_frame(history, f);
  // Set after frame 3 was recorded, yet it still shows in row 3 and no other.
  history.set_gpu_time(3, 2'500us);
  FrameCsv csv = open_csv(path);
  auto summary = FrameCsv::finish(std::move(csv), history);
  ASSERT_TRUE(summary) << summary.error().to_string();
  EXPECT_EQ(read_file(path), header() + row_of(0) + row_of(1) + row_of(2) +
                                 "3,4.210,11.000,16.667,2.500,120,40\n" + row_of(4) +
                                 "5,4.210,11.000,16.667,,120,40\n");
}

TEST(FrameCsv, ATenFrameRunWritesEveryRowAtTheEnd) {
  TempDir dir;
  const fs::path path = dir.path() / "frames.csv";
  FrameHistory history(4096);
  FrameCsv csv = open_csv(path);
  for (std::uint64_t f = 0; f < 10; ++f) {
    run_frame(history, f);
    // The limit stays 0 for all ten frames, so nothing is taken until finish writes every row.
    ASSERT_TRUE(csv.write_new(history, limit_during(f)));
    EXPECT_TRUE(csv.rows().empty());
    EXPECT_EQ(csv.next_frame(), 0U);
  }
  auto summary = FrameCsv::finish(std::move(csv), history);
  ASSERT_TRUE(summary);
  std::string expected = header();
  for (std::uint64_t f = 0; f < 10; ++f) expected += row_of(f);
  EXPECT_EQ(read_file(path), expected);
  // All ten records are still in the 4096-record history, so its own summary must equal the
  // writer's.
  EXPECT_EQ(*summary, FrameHistory::summary(history.records()));
  EXPECT_EQ(summary->frames, 10U);
}

TEST(FrameCsv, RowsFollowSeventeenFramesBehind) {
  TempDir dir;
  const fs::path path = dir.path() / "frames.csv";
  FrameHistory history(4096);
  FrameCsv csv = open_csv(path);
  for (std::uint64_t f = 0; f < 40; ++f) {
    run_frame(history, f);
    ASSERT_TRUE(csv.write_new(history, limit_during(f)));
    // During frame 17 the row of frame 0 is written, during frame 18 that of frame 1.
    const std::uint64_t written = f < 17 ? 0 : f - 16;
    ASSERT_EQ(csv.rows().size(), written) << f;
    EXPECT_EQ(csv.next_frame(), written);
    if (written > 0) {
      // Rows come out in frame order, the last one being the newest frame written.
      EXPECT_EQ(csv.rows().back().frame, written - 1);
    }
  }
  auto summary = FrameCsv::finish(std::move(csv), history);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->frames, 40U);
  std::string expected = header();
  for (std::uint64_t f = 0; f < 40; ++f) expected += row_of(f);
  EXPECT_EQ(read_file(path), expected);
}

TEST(FrameCsv, TheSummaryCoversExactlyTheRowsWritten) {
  TempDir dir;
  FrameHistory history(32);  // small, so that the summary cannot come from the history
  FrameCsv csv = open_csv(dir.path() / "frames.csv");
  std::vector<qm_engine::FrameTimes> all;
  for (std::uint64_t f = 0; f < 100; ++f) {
    run_frame(history, f);
    // The newest record after each frame is that frame's own, so all gathers the 100 records
    // whatever the 32-record history keeps.
    all.push_back(history.records().back());
    ASSERT_TRUE(csv.write_new(history, limit_during(f)));
  }
  auto summary = FrameCsv::finish(std::move(csv), history);
  ASSERT_TRUE(summary);
  EXPECT_EQ(*summary, FrameHistory::summary(all));
  EXPECT_EQ(summary->frames, 100U);
}

TEST(FrameCsv, OpenTruncatesButCreatesNoFolder) {
  TempDir dir;
  const fs::path missing = dir.path() / "missing" / "frames.csv";
  // Opening fails on a missing folder and reports the path with the system's error text.
  auto failed = FrameCsv::open(missing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().path, missing);
  EXPECT_EQ(failed.error().source, std::errc::no_such_file_or_directory);
  EXPECT_EQ(failed.error().to_string(), "No such file or directory");
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));

  const fs::path path = dir.path() / "frames.csv";
  // A 100000-byte file must shrink to just the header when opened and finished with no frames.
  write_file(path, std::string(100000, 'x'));
  FrameHistory history(16);
  auto summary = FrameCsv::finish(open_csv(path), history);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->frames, 0U);
  EXPECT_EQ(read_file(path), header());
}

TEST(FrameCsv, AFullDeviceFailsTheRowAndKeepsItsPlace) {
  // /dev/full opens normally but fails every write with no space left on device.
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no always-full device";
  FrameHistory history(4096);
  FrameCsv csv = open_csv("/dev/full");
  for (std::uint64_t f = 0;; ++f) {
    ASSERT_LT(f, 4000U) << "writes to the full device never failed";
    run_frame(history, f);
    const std::size_t rows = csv.rows().size();
    // A limit of f + 1 asks for frame f's row at once; rows go into the buffer first, so writes
    // succeed until a row no longer fits.
    auto written = csv.write_new(history, f + 1);
    if (written) {
      EXPECT_EQ(csv.next_frame(), f + 1);
      continue;
    }
    EXPECT_EQ(written.error().path, "/dev/full");
    EXPECT_EQ(written.error().source, std::errc::no_space_on_device);
    EXPECT_EQ(written.error().to_string(), "No space left on device");
    // The failed row is not kept and the next write starts at it again.
    EXPECT_EQ(csv.next_frame(), f);
    EXPECT_EQ(csv.rows().size(), rows);
    // The header and the rows before it filled the buffer; this row would not fit.
    std::size_t buffered = header().size();
    for (std::uint64_t k = 0; k < f; ++k) buffered += row_of(k).size();
    EXPECT_LE(buffered, BufferedFile::kBufferBytes);
    EXPECT_GT(buffered + row_of(f).size(), BufferedFile::kBufferBytes);
    break;
  }
  // finish fails on this device as well.
  EXPECT_FALSE(FrameCsv::finish(std::move(csv), history));
}

TEST(FrameLog, TakesEveryRecordOnceInOrder) {
  FrameHistory history(4096);
  constexpr std::uint64_t kFirst = 60;  // the warm-up is not recorded
  std::optional<FrameLog> log;
  for (std::uint64_t f = 0; f < 5000; ++f) {
    run_frame(history, f);
    // The log starts at frame 60 and never holds the warm-up frames.
    if (f == kFirst) log.emplace(f);
    if (log) log->write_new(history, limit_during(f));
  }
  ASSERT_TRUE(log);
  // limit_during(4999) is 4983, so the log stops there until the limit is lifted.
  EXPECT_EQ(log->next_frame(), 4999U - 16);  // the last frame's limit
  log->write_new(history, kNoFrameLimit);
  // 4940 rows, more than the 4096 the history was made with, because the log took each record as
  // it went.
  ASSERT_EQ(log->rows().size(), 5000U - kFirst);
  for (std::size_t i = 0; i < log->rows().size(); ++i) {
    ASSERT_EQ(log->rows()[i].frame, kFirst + i);
  }
  EXPECT_EQ(log->next_frame(), 5000U);
  // A second call finds nothing new and adds no duplicate rows.
  log->write_new(history, kNoFrameLimit);
  EXPECT_EQ(log->rows().size(), 5000U - kFirst);
}

}  // namespace
}  // namespace qm_render::capture

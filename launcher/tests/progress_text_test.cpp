// The progress texts and the download rate window.

#include <gtest/gtest.h>

#include "launcher/progress_text.hpp"

namespace qm_launcher::screen {
namespace {

TEST(FormatSizeTest, Table) {
  struct Case {
    std::uint64_t bytes;
    const char* text;
  };
  constexpr Case kCases[] = {
      {0, "0.0 MB"},
      {999'999, "1.0 MB"},
      {9'999'999, "10.0 MB"},
      {10'000'000, "10 MB"},
      {12'345'678, "12 MB"},
      {999'999'999, "1000 MB"},
      {1'000'000'000, "1.00 GB"},
      {1'250'000'000, "1.25 GB"},
      {49'999, "0.0 MB"},
  };
  for (const Case& c : kCases) EXPECT_EQ(format_size(c.bytes), c.text) << c.bytes;
}

TEST(TimeLeftTest, Table) {
  struct Case {
    std::uint64_t seconds;
    const char* text;
  };
  constexpr Case kCases[] = {
      {0, "1 s left"},          {1, "1 s left"},          {59, "59 s left"},
      {60, "1 min 0 s left"},   {61, "1 min 1 s left"},   {3599, "59 min 59 s left"},
      {3600, "1 h 0 min left"}, {3661, "1 h 1 min left"}, {90000, "25 h 0 min left"},
  };
  for (const Case& c : kCases) EXPECT_EQ(time_left(c.seconds), c.text) << c.seconds;
}

TEST(ShortBuildTest, Table) {
  EXPECT_EQ(short_build("0123456789abcdef0123456789abcdef01234567"), "0123456");
  EXPECT_EQ(short_build("1234567"), "1234567");
  EXPECT_EQ(short_build("b7"), "b7");
  // Byte 8 continues a character: the text is not cut inside it.
  EXPECT_EQ(short_build("abcdef\xC3\xA9xyz"), "abcdef\xC3\xA9xyz");
}

TEST(ProgressLineTest, Table) {
  struct Case {
    update::UpdatePhase phase;
    std::uint64_t files, files_done, bytes, bytes_done;
    const char* text;
    double fraction;
  };
  const Case kCases[] = {
      {update::UpdatePhase::Checking, 0, 0, 0, 0, "Checking for updates", 0.0},
      {update::UpdatePhase::Downloading, 3, 1, 2'500'000, 1'250'000,
       "Downloading 1 of 3 files, 1.2 of 2.5 MB", 0.5},
      {update::UpdatePhase::Downloading, 0, 0, 0, 0, "Downloading 0 of 0 files, 0.0 of 0.0 MB",
       0.0},
      {update::UpdatePhase::Downloading, 1, 0, 100, 150, "Downloading 0 of 1 files, 0.0 of 0.0 MB",
       1.0},
      {update::UpdatePhase::Installing, 1, 1, 10, 10, "Installing", 1.0},
      {update::UpdatePhase::Starting, 1, 1, 10, 10, "Starting", 1.0},
  };
  for (const Case& c : kCases) {
    update::UpdateProgress p;
    update::set_phase(p, c.phase);
    p.files = c.files;
    p.files_done = c.files_done;
    p.bytes = c.bytes;
    p.bytes_done = c.bytes_done;
    auto [text, fraction] = progress_line(p);
    EXPECT_EQ(text, c.text);
    EXPECT_DOUBLE_EQ(fraction, c.fraction) << c.text;
  }
}

TEST(DownloadRateTest, WindowRules) {
  update::DownloadRate rate;
  EXPECT_FALSE(rate.speed());
  rate.add_sample(0.0, 0);
  rate.add_sample(0.5, 500);
  EXPECT_FALSE(rate.speed());  // less than 1 s apart
  rate.add_sample(1.0, 1000);
  EXPECT_DOUBLE_EQ(*rate.speed(), 1000.0);
  rate.add_sample(1.0, 5000);  // not later: ignored
  EXPECT_EQ(rate.size(), 3u);
  rate.add_sample(1.5, 10);  // fewer bytes: a new download, the window starts again
  EXPECT_EQ(rate.size(), 1u);
  EXPECT_FALSE(rate.speed());
  update::DownloadRate steady;
  for (int i = 0; i <= 20; ++i) steady.add_sample(i * 0.5, static_cast<std::uint64_t>(i) * 2000);
  // 10 s of samples every 0.5 s: the window spans 4 s.
  EXPECT_EQ(steady.size(), 9u);
  EXPECT_DOUBLE_EQ(*steady.speed(), 4000.0);
  update::DownloadRate sparse;
  sparse.add_sample(0.0, 0);
  sparse.add_sample(10.0, 100);
  // Never fewer than 2 samples, however old.
  EXPECT_EQ(sparse.size(), 2u);
  EXPECT_DOUBLE_EQ(*sparse.speed(), 10.0);
}

}  // namespace
}  // namespace qm_launcher::screen

/*
 * Tests ClipWriter, which pipes raw RGBA frames to an ffmpeg child process found on PATH. Most
 * tests put a shell-script fake ffmpeg first on PATH. The fake records its argument list to a
 * file, then discards, stores or rejects its input, so the tests can check the exact command line,
 * the byte stream, exit statuses, signals and failed waits. Warn-level log lines are captured in a
 * string so the writer's reports can be matched. A writer is used in order: open, write_frame for
 * each frame, then finish or discard on an rvalue. The last test runs the real ffmpeg and inspects
 * the clip with ffprobe.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "render/capture/clip.hpp"

namespace qm_render::capture {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Reads the whole file as bytes. A file that cannot be opened gives an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Builds a w×h RGBA frame whose byte pattern is shifted by seed, so that frames differ and a
// reordering shows. A 64×64 frame is 16384 bytes.
Bytes frame_bytes(std::uint32_t w, std::uint32_t h, int seed) {
  Bytes out(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 7 + seed);
  return out;
}

// Each test gets a folder, a private PATH and the log lines of the capture code.
class ClipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder name carries the process id and the test's name, and it is emptied first so that
    // no earlier run's files remain.
    dir_ = fs::temp_directory_path() /
           ("qm_clip_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "bin");
    if (const char* path = std::getenv("PATH")) old_path_ = path;
    // Only warn and above are captured into log_, without colour codes, so that whole lines can be
    // matched.
    qm::log::install({.filter = *qm::log::Filter::parse("warn"), .colour = false, .out = &log_});
  }
  void TearDown() override {
    // The default logger goes back in before log_ is destroyed with the fixture.
    qm::log::install({});
    // PATH is restored only if it was set when the test began.
    if (old_path_) ::setenv("PATH", old_path_->c_str(), 1);
    fs::remove_all(dir_);
  }

  // Only our folder of fakes on PATH (then the system's, so the fakes find sh and cat).
  void use_fakes() { ::setenv("PATH", ((dir_ / "bin").string() + ":/usr/bin:/bin").c_str(), 1); }
  // A fake ffmpeg: it records its arguments, one per line, then runs `body`.
  void fake_ffmpeg(const std::string& body) {
    const fs::path file = dir_ / "bin" / "ffmpeg";
    // printf '%s\n' "$@" writes each argument on its own line, and it does so before body runs.
    // lines_of can then rebuild the exact list.
    std::ofstream(file) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << (dir_ / "args").string()
                        << "'\n"
                        << body << "\n";
    fs::permissions(file, fs::perms::owner_all);
    use_fakes();
  }
  // The fake's own output file: its last argument without "file:".
  static constexpr const char* kOutput = "for out in \"$@\"; do :; done";

  std::vector<std::string> log_lines() { return lines_of(log_.str()); }
  int count_in_log(const std::string& text) {
    auto lines = log_lines();
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find(text) != std::string::npos;
    }));
  }

  fs::path dir_;
  std::optional<std::string> old_path_;
  std::ostringstream log_;
};

TEST_F(ClipTest, FfmpegGetsExactlyTheTwentyArguments) {
  fake_ffmpeg("cat > /dev/null");
  const fs::path clip = dir_ / "clips" / "run.mp4";
  auto writer = ClipWriter::open(clip, 1920, 1080, 60);
  ASSERT_TRUE(writer);
  std::move(*writer).finish();
  // The twenty arguments cover several things. They overwrite quietly and read raw RGBA of the
  // given size and rate from stdin. They apply a scale filter that rounds each side down to an
  // even number and encode H.264 in yuv420p. The output path is prefixed with file:.
  const std::vector<std::string> expected = {
      "-y",       "-loglevel", "error",    "-f",        "rawvideo",
      "-pix_fmt", "rgba",      "-s",       "1920x1080", "-r",
      "60",       "-i",        "-",        "-vf",       "scale=trunc(iw/2)*2:trunc(ih/2)*2",
      "-c:v",     "libx264",   "-pix_fmt", "yuv420p",   "file:" + clip.string(),
  };
  EXPECT_EQ(lines_of(slurp(dir_ / "args")), expected);
  // arguments() returns the same list without starting a process.
  EXPECT_EQ(ClipWriter::arguments(clip, 1920, 1080, 60), expected);
  EXPECT_TRUE(log_lines().empty()) << log_.str();
}

TEST_F(ClipTest, SizeAndRateArePassedAsGiven) {
  struct Case {
    fs::path path;
    std::uint32_t w, h, fps;
    std::string size, rate, output;
  };
  // The path follows file: untouched, even one like pipe:1, so ffmpeg reads it as a file name.
  // Indexes 8, 10 and 19 hold the size, the rate and the output.
  const Case cases[] = {
      {"clip.mp4", 1281, 721, 30, "1281x721", "30", "file:clip.mp4"},
      {"/x/-rf.mkv", 64, 64, 1000, "64x64", "1000", "file:/x/-rf.mkv"},
      {"pipe:1", 2, 1, 1, "2x1", "1", "file:pipe:1"},
  };
  for (const Case& c : cases) {
    auto args = ClipWriter::arguments(c.path, c.w, c.h, c.fps);
    ASSERT_EQ(args.size(), 20u);
    EXPECT_EQ(args[8], c.size);
    EXPECT_EQ(args[10], c.rate);
    EXPECT_EQ(args[19], c.output);
  }
}

TEST_F(ClipTest, EveryFrameArrivesWholeAndInOrder) {
  fake_ffmpeg("cat > '" + (dir_ / "frames").string() + "'");
  auto writer = ClipWriter::open(dir_ / "a" / "b" / "c" / "clip.mp4", 64, 64, 60);
  ASSERT_TRUE(writer);
  EXPECT_TRUE(fs::is_directory(dir_ / "a" / "b" / "c")) << "nested clip folders are created";
  std::string sent;
  for (int i = 0; i < 12; ++i) {
    Bytes frame = frame_bytes(64, 64, i);
    // write_frame returns an empty error_code on success, which is why the check is ASSERT_FALSE.
    ASSERT_FALSE(writer->write_frame(frame)) << "frame " << i;
    sent.append(frame.begin(), frame.end());
  }
  std::move(*writer).finish();
  const std::string got = slurp(dir_ / "frames");
  // Twelve frames of 64×64×4 = 16384 bytes make 196608 bytes.
  EXPECT_EQ(got.size(), 196608u);
  EXPECT_TRUE(got == sent);
  EXPECT_TRUE(log_lines().empty()) << log_.str();
}

TEST_F(ClipTest, AnFfmpegThatHasEndedMakesTheNextFrameABrokenPipe) {
  fake_ffmpeg("exit 0");
  auto writer = ClipWriter::open(dir_ / "clip.mp4", 256, 256, 60);
  ASSERT_TRUE(writer);
  // A frame larger than the pipe holds cannot be taken by a reader that has gone.
  std::error_code error = writer->write_frame(frame_bytes(256, 256, 0));
  EXPECT_EQ(error, std::make_error_code(std::errc::broken_pipe));
  EXPECT_EQ(error.message(), "Broken pipe");
  // A fake that exited with status 0 leaves finish with nothing to log.
  std::move(*writer).finish();
  EXPECT_TRUE(log_lines().empty()) << log_.str();
}

TEST_F(ClipTest, FinishLogsHowAFailedFfmpegEnded) {
  struct Case {
    std::string body;
    std::string line;
  };
  const Case cases[] = {
      {"cat > /dev/null; exit 3", "ERROR qm_render::readback: ffmpeg exited with exit status 3"},
      {"cat > /dev/null; kill -9 $$", "ERROR qm_render::readback: ffmpeg exited with signal 9"},
  };
  for (const Case& c : cases) {
    // The log is cleared for each case, so each case expects exactly one line.
    log_.str("");
    fake_ffmpeg(c.body);
    auto writer = ClipWriter::open(dir_ / "clip.mp4", 8, 8, 60);
    ASSERT_TRUE(writer);
    ASSERT_FALSE(writer->write_frame(frame_bytes(8, 8, 1)));
    std::move(*writer).finish();
    auto lines = log_lines();
    ASSERT_EQ(lines.size(), 1u) << log_.str();
    EXPECT_TRUE(lines[0].ends_with(c.line)) << lines[0];
  }
}

TEST_F(ClipTest, FinishLogsAFailedWait) {
  fake_ffmpeg("cat > /dev/null");
  auto writer = ClipWriter::open(dir_ / "clip.mp4", 8, 8, 60);
  ASSERT_TRUE(writer);
  // With SIGCHLD ignored the system reaps children itself, and waiting finds none.
  auto previous = std::signal(SIGCHLD, SIG_IGN);
  std::move(*writer).finish();
  // The previous handler is restored before the checks, so later tests get normal child reaping.
  std::signal(SIGCHLD, previous);
  auto lines = log_lines();
  ASSERT_EQ(lines.size(), 1u) << log_.str();
  EXPECT_TRUE(
      lines[0].ends_with("ERROR qm_render::readback: waiting for ffmpeg: No child processes"))
      << lines[0];
}

TEST_F(ClipTest, DiscardWaitsForFfmpegThenRemovesTheClip) {
  // Like ffmpeg, the fake writes its file when its input ends, a moment later.
  fake_ffmpeg(std::string(kOutput) +
              "\ncat > /dev/null; sleep 0.1\nprintf clip > \"${out#file:}\"");
  const fs::path clip = dir_ / "clip.mp4";
  auto writer = ClipWriter::open(clip, 8, 8, 60);
  ASSERT_TRUE(writer);
  ASSERT_FALSE(writer->write_frame(frame_bytes(8, 8, 1)));
  // The fake writes its file 0.1 s after its input ends, yet the clip is already gone when discard
  // returns.
  std::move(*writer).discard();
  EXPECT_FALSE(fs::exists(clip));
  ::usleep(500000);  // a fake still running would have written by now
  EXPECT_FALSE(fs::exists(clip));
  EXPECT_TRUE(log_lines().empty()) << log_.str();
}

TEST_F(ClipTest, WithoutFfmpegOnPathThereIsNoClipAndOneWarning) {
  ::setenv("PATH", (dir_ / "bin").string().c_str(), 1);  // a folder without ffmpeg
  const fs::path clip = dir_ / "clips" / "run.mp4";
  // open returns an empty result, and the only warning names the clip path.
  EXPECT_FALSE(ClipWriter::open(clip, 64, 64, 60));
  EXPECT_EQ(log_lines().size(), 1u) << log_.str();
  EXPECT_EQ(count_in_log(" WARN qm_render::readback: ffmpeg isn't on PATH, so there is no clip; "
                         "install it to get " +
                         clip.string()),
            1);
}

TEST_F(ClipTest, AFolderThatCannotBeMadeIsNamedAsTheCause) {
  fake_ffmpeg("cat > /dev/null");
  // A plain file stands where a folder is needed, so creating the clip's folders fails with "Not a
  // directory".
  std::ofstream(dir_ / "a-file") << "x";
  const fs::path clip = dir_ / "a-file" / "clips" / "run.mp4";
  EXPECT_FALSE(ClipWriter::open(clip, 64, 64, 60));
  auto lines = log_lines();
  ASSERT_EQ(lines.size(), 1u) << log_.str();
  EXPECT_TRUE(
      lines[0].ends_with(" WARN qm_render::readback: could not create the folder of the "
                         "clip " +
                         clip.string() + ": Not a directory"))
      << lines[0];
  // The args file is absent, so no ffmpeg ran after the folder failure.
  EXPECT_FALSE(fs::exists(dir_ / "args")) << "ffmpeg was started anyway";
}

TEST_F(ClipTest, AnFfmpegThatCannotStartIsNamedAsTheCause) {
  // Executable but neither a program nor a script.
  std::ofstream(dir_ / "bin" / "ffmpeg") << "";
  fs::permissions(dir_ / "bin" / "ffmpeg", fs::perms::owner_all);
  use_fakes();
  const fs::path clip = dir_ / "run.mp4";
  // The failed exec shows up in open, which returns empty and logs the system's message.
  EXPECT_FALSE(ClipWriter::open(clip, 64, 64, 60));
  auto lines = log_lines();
  ASSERT_EQ(lines.size(), 1u) << log_.str();
  EXPECT_TRUE(lines[0].ends_with(" WARN qm_render::readback: could not start ffmpeg for " +
                                 clip.string() + ": Exec format error"))
      << lines[0];
}

TEST_F(ClipTest, ABareFileNameWritesIntoTheWorkingFolder) {
  fake_ffmpeg(std::string(kOutput) + "\ncat > /dev/null; printf clip > \"${out#file:}\"");
  const fs::path previous = fs::current_path();
  fs::create_directories(dir_ / "work");
  // The working folder is changed only around open and finish, and it is restored before the
  // checks.
  fs::current_path(dir_ / "work");
  auto writer = ClipWriter::open("bare.mp4", 8, 8, 60);
  ASSERT_TRUE(writer);
  std::move(*writer).finish();
  fs::current_path(previous);
  EXPECT_EQ(slurp(dir_ / "work" / "bare.mp4"), "clip");
  // The relative name is passed as it is, not made absolute.
  EXPECT_EQ(lines_of(slurp(dir_ / "args")).back(), "file:bare.mp4");
}

// This test runs outside the fixture, so it sets and restores PATH itself. A 4×3 frame sent to a
// 4×4 writer must abort with the size message.
TEST(ClipDeathTest, AFrameOfTheWrongSizeIsAMisuse) {
  const fs::path dir = fs::temp_directory_path() / ("qm_clip_death_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "ffmpeg") << "#!/bin/sh\ncat > /dev/null\n";
  fs::permissions(dir / "ffmpeg", fs::perms::owner_all);
  const std::string old_path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  ::setenv("PATH", (dir.string() + ":/usr/bin:/bin").c_str(), 1);
  EXPECT_DEATH(
      {
        auto writer = ClipWriter::open(dir / "clip.mp4", 4, 4, 60);
        if (writer) (void)writer->write_frame(frame_bytes(4, 3, 0));
      },
      "width × height × 4 bytes");
  ::setenv("PATH", old_path.c_str(), 1);
  fs::remove_all(dir);
}

// ---- The real ffmpeg ----

// ffprobe's view of a clip's video stream: key=value lines.
std::map<std::string, std::string> probe(const fs::path& clip) {
  const std::string command =
      "ffprobe -v error -select_streams v:0 -count_frames -show_entries "
      "stream=codec_name,pix_fmt,width,height,nb_read_frames -of default=noprint_wrappers=1 '" +
      clip.string() + "'";
  std::map<std::string, std::string> out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char line[256];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    auto eq = text.find('=');
    if (eq != std::string::npos) out[text.substr(0, eq)] = text.substr(eq + 1);
  }
  ::pclose(pipe);
  return out;
}

TEST_F(ClipTest, TheRealFfmpegMakesAnH264ClipOfEveryFrameAtAnEvenSize) {
  // A missing ffmpeg makes this test fail rather than skip.
  ASSERT_TRUE(qm_os::find_program("ffmpeg")) << "ffmpeg is needed: ./dev.sh setup installs it";
  struct Case {
    std::uint32_t w, h;
    std::string out_w, out_h;
  };
  // 65×33 is odd on both sides, so the scale filter trims it to 64×32, the even size that yuv420p
  // H.264 needs.
  const Case cases[] = {{64, 64, "64", "64"}, {65, 33, "64", "32"}};
  for (const Case& c : cases) {
    const fs::path clip = dir_ / "clips" / ("clip-" + std::to_string(c.w) + ".mp4");
    auto writer = ClipWriter::open(clip, c.w, c.h, 60);
    ASSERT_TRUE(writer) << log_.str();
    for (int i = 0; i < 12; ++i) {
      ASSERT_FALSE(writer->write_frame(frame_bytes(c.w, c.h, i * 20))) << "frame " << i;
    }
    std::move(*writer).finish();
    EXPECT_TRUE(log_lines().empty()) << log_.str();
    auto stream = probe(clip);
    EXPECT_EQ(stream["codec_name"], "h264");
    EXPECT_EQ(stream["pix_fmt"], "yuv420p");
    EXPECT_EQ(stream["width"], c.out_w);
    EXPECT_EQ(stream["height"], c.out_h);
    // nb_read_frames counts decoded frames, which shows that all twelve frames reached the clip.
    EXPECT_EQ(stream["nb_read_frames"], "12");
  }
}

}  // namespace
}  // namespace qm_render::capture

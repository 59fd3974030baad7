#include "platform/os/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace fs = std::filesystem;

namespace {

class FileTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ =
        fs::temp_directory_path() / ("qm_os_file_" + std::to_string(::getpid()) + "_" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
  }

  fs::path dir_;
};

struct CapCase {
  const char* name;
  std::size_t size;
  std::uint64_t cap;
  bool fits;
};

TEST_F(FileTest, ReadFileKeepsToItsCap) {
  const CapCase cases[] = {
      {"empty, no cap", 0, qm_os::kAnySize, true},
      {"at the cap", 5, 5, true},
      {"one past the cap", 6, 5, false},
      {"empty under a zero cap", 0, 0, true},
      {"one byte over a zero cap", 1, 0, false},
      {"several pieces, no cap", 200001, qm_os::kAnySize, true},
      {"several pieces, one short", 200001, 200000, false},
  };
  for (const CapCase& c : cases) {
    std::string text(c.size, 'a');
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
    write(dir_ / "f", text);
    const auto got = qm_os::read_file(dir_ / "f", c.cap);
    if (c.fits) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, text) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error(), std::errc::file_too_large) << c.name;
    }
  }
}

TEST_F(FileTest, ReadFileReadsPastASizeOfZeroAndStillKeepsToItsCap) {
  // The kernel's own files report a size of 0 and hold more: the reading does not stop at
  // the size it was told, and the cap still holds.
  const auto whole = qm_os::read_file("/proc/self/status", qm_os::kAnySize);
  ASSERT_TRUE(whole.has_value());
  EXPECT_TRUE(whole->starts_with("Name:")) << *whole;
  const auto capped = qm_os::read_file("/proc/self/status", 10);
  ASSERT_FALSE(capped.has_value());
  EXPECT_EQ(capped.error(), std::errc::file_too_large);
}

TEST_F(FileTest, ReadFileGivesTheSystemErrors) {
  EXPECT_EQ(qm_os::read_file(dir_ / "missing", 100).error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(qm_os::read_file(dir_, qm_os::kAnySize).error(), std::errc::is_a_directory);
}

TEST_F(FileTest, ModesCreateTruncateAndAppend) {
  const fs::path p = dir_ / "f";
  EXPECT_EQ(qm_os::File::open(p, qm_os::FileMode::Read).error(),
            std::errc::no_such_file_or_directory);
  EXPECT_EQ(qm_os::File::open(p, qm_os::FileMode::Append).error(),
            std::errc::no_such_file_or_directory);
  {
    auto f = qm_os::File::open(p, qm_os::FileMode::Truncate);
    ASSERT_TRUE(f.has_value());
    EXPECT_FALSE(f->write("0123456789"));
    EXPECT_FALSE(f->sync());
    EXPECT_EQ(f->size().value(), 10u);
    EXPECT_FALSE(f->close());
    EXPECT_FALSE(f->close());  // nothing held any more
  }
  {
    auto f = qm_os::File::open(p, qm_os::FileMode::Append);
    ASSERT_TRUE(f.has_value());
    EXPECT_FALSE(f->write("ab"));
  }
  EXPECT_EQ(qm_os::read_file(p, 100).value(), "0123456789ab");
  {
    auto f = qm_os::File::open(p, qm_os::FileMode::Truncate);
    ASSERT_TRUE(f.has_value());
    EXPECT_FALSE(f->write("xyz"));
  }
  auto f = qm_os::File::open(p, qm_os::FileMode::Read);
  ASSERT_TRUE(f.has_value());
  f->advise_sequential();
  std::byte buffer[8]{};
  // Reading stops at the end of the file, short of a full buffer.
  EXPECT_EQ(f->read(buffer).value(), 3u);
  EXPECT_EQ(static_cast<char>(buffer[2]), 'z');
  EXPECT_EQ(f->read(buffer).value(), 0u);
  // Writing to a file opened for reading is refused by the system.
  EXPECT_EQ(f->write("no"), std::errc::bad_file_descriptor);
}

TEST_F(FileTest, OpeningWithoutWaitingTellsWhatTheFileIs) {
  write(dir_ / "plain", "abc");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  // A FIFO without a writer: a plain open would wait for one for ever.
  struct Case {
    fs::path path;
    qm_os::FileType type;
  };
  const Case cases[] = {
      {dir_ / "plain", qm_os::FileType::Regular},
      {dir_, qm_os::FileType::Directory},
      {dir_ / "fifo", qm_os::FileType::Fifo},
      {"/dev/null", qm_os::FileType::CharacterDevice},
  };
  for (const Case& c : cases) {
    auto f = qm_os::File::open(c.path, qm_os::FileMode::ReadNoWait);
    ASSERT_TRUE(f.has_value()) << c.path << ": " << f.error().message();
    EXPECT_EQ(f->type().value(), c.type) << c.path;
    EXPECT_EQ(f->stat().value().type, c.type) << c.path;
  }
  // One look gives the type and the size together.
  auto sized = qm_os::File::open(dir_ / "plain", qm_os::FileMode::ReadNoWait);
  EXPECT_EQ(sized->stat().value().size, 3u);
  EXPECT_EQ(sized->size().value(), 3u);
  auto plain = qm_os::File::open(dir_ / "plain", qm_os::FileMode::ReadNoWait);
  std::byte buffer[8]{};
  EXPECT_EQ(plain->read(buffer).value(), 3u);
  EXPECT_EQ(qm_os::File::open(dir_ / "missing", qm_os::FileMode::ReadNoWait).error(),
            std::errc::no_such_file_or_directory);
}

TEST_F(FileTest, OwnedDescriptorsCloseOnceWhenDroppedOrMoved) {
  const auto is_open = [](int fd) { return ::fcntl(fd, F_GETFD) != -1; };
  const int raw = ::open(dir_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  std::optional<qm_os::OwnedFd> first(std::in_place, raw);
  qm_os::OwnedFd second = std::move(*first);
  EXPECT_FALSE(static_cast<bool>(*first));
  EXPECT_EQ(second.get(), raw);
  first.reset();  // the moved-from owner closes nothing
  EXPECT_TRUE(is_open(raw));
  qm_os::OwnedFd third;
  third = std::move(second);
  EXPECT_TRUE(is_open(raw));
  EXPECT_FALSE(third.close());
  EXPECT_FALSE(is_open(raw));
  EXPECT_EQ(errno, EBADF);
}

TEST_F(FileTest, ALockExcludesEveryOtherHolderUntilItIsDropped) {
  const fs::path p = dir_ / "lock";
  std::optional<qm_os::FileLock> held;
  {
    auto first = qm_os::FileLock::try_take(p);
    ASSERT_TRUE(first.has_value()) << first.error().message();
    EXPECT_TRUE(fs::exists(p));
    // Another open of the same file, even in this process, is refused without waiting.
    auto second = qm_os::FileLock::try_take(p);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), std::errc::resource_unavailable_try_again);
    held.emplace(std::move(*first));
  }
  EXPECT_FALSE(qm_os::FileLock::try_take(p).has_value());  // moved, still held
  held.reset();
  EXPECT_TRUE(qm_os::FileLock::try_take(p).has_value());
  EXPECT_EQ(qm_os::FileLock::try_take(dir_ / "no" / "lock").error(),
            std::errc::no_such_file_or_directory);
}

}  // namespace

#pragma once
// Files as the rest of the system needs them: an owned descriptor, reading and writing whole
// buffers, reading a whole file under a size cap, and an exclusive lock on a file.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace qm_os {

// An open descriptor with one owner; closed when dropped. A moved-from owner holds nothing.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) noexcept : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept;
  OwnedFd& operator=(OwnedFd&& other) noexcept;
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd();

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes now and gives the error close may carry (a delayed write failure); nothing held
  // is no error.
  std::error_code close();

 private:
  int fd_ = -1;
};

enum class FileMode : std::uint8_t {
  Read,      // an existing file (a folder opens, and reading it fails with is_a_directory)
  Truncate,  // written from the start; created when missing
  Append,    // written at its end; must exist
  // Like Read, but neither the open nor a read ever waits: a FIFO without a writer opens at
  // once (and reads as empty), a read that would wait fails with
  // resource_unavailable_try_again. For files that outside input names, which may be anything.
  ReadNoWait,
};

// What an open file is, for refusing what a reader cannot take.
enum class FileType : std::uint8_t {
  Regular,
  Directory,
  Fifo,
  CharacterDevice,
  BlockDevice,
  Socket,
  Other,
};

// The type as a message names it, with its article: "a FIFO", "a folder", "a socket".
std::string_view type_name(FileType type);
// What `path` names (a symbolic link followed), found without opening it.
std::expected<FileType, std::error_code> file_type(const std::filesystem::path& path);

// What an open file is and how large it is, as one look at it found them.
struct FileStat {
  FileType type = FileType::Other;
  std::uint64_t size = 0;
};

// An open file.
class File {
 public:
  static std::expected<File, std::error_code> open(const std::filesystem::path& path,
                                                   FileMode mode);

  // The file's size now.
  std::expected<std::uint64_t, std::error_code> size() const;
  // What the open file is (of the file itself: a symbolic link was followed by the open).
  std::expected<FileType, std::error_code> type() const;
  // Both at once, for a reader that checks what it opened before sizing its buffer.
  std::expected<FileStat, std::error_code> stat() const;
  // Reads until `buffer` is full or the file ends: the number of bytes read.
  std::expected<std::size_t, std::error_code> read(std::span<std::byte> buffer);
  // Writes every byte.
  std::error_code write(std::string_view bytes);
  // Flushes the written data (and the size) to the disk.
  std::error_code sync();
  // Tells the system the file will be read once, front to back.
  void advise_sequential();
  // Closes now, with close's error; dropping the file closes it without one.
  std::error_code close() { return fd_.close(); }

 private:
  explicit File(OwnedFd fd) : fd_(std::move(fd)) {}
  OwnedFd fd_;
};

// No cap on read_file: the caller takes the file whatever its size.
inline constexpr std::uint64_t kAnySize = std::numeric_limits<std::uint64_t>::max();

// The whole content of a file. One that holds more than `max_bytes` (or grows past it while it
// is read) is refused with file_too_large before more than `max_bytes` + 1 bytes are held.
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path,
                                                      std::uint64_t max_bytes);

// An exclusive lock on a file (created when missing), held until dropped. The lock belongs
// to the open file, so two holders in one process exclude each other too.
class FileLock {
 public:
  // Never waits: resource_unavailable_try_again while another holder has it.
  static std::expected<FileLock, std::error_code> try_take(const std::filesystem::path& path);

 private:
  explicit FileLock(OwnedFd fd) : fd_(std::move(fd)) {}
  OwnedFd fd_;
};

}  // namespace qm_os

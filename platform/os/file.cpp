/*
 * Wraps POSIX descriptors for the rest of the system. OwnedFd closes its descriptor on drop or
 * move-assign. File opens through it, and its read and write loop over EINTR and short transfers.
 * read_file grows a string until end of file under a byte cap. FileLock holds an flock for as long
 * as its OwnedFd lives. One fstat in File::stat serves both size and type.
 */
#include "platform/os/file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/os/last_error.hpp"

namespace qm_os {

// ---- OwnedFd --------------------------------------------------------------------------------

OwnedFd::OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
  // Guards self-move: without it, close() would shut the very descriptor about to be taken back.
  if (this != &other) {
    (void)close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

OwnedFd::~OwnedFd() { (void)close(); }

std::error_code OwnedFd::close() {
  // fd_ is cleared before closing, so a second close, or the destructor after it, finds -1 and
  // does nothing.
  const int fd = std::exchange(fd_, -1);
  // Linux releases the descriptor even when close fails, so it is never retried.
  if (fd >= 0 && ::close(fd) != 0) return last_error();
  return {};
}

// ---- File -----------------------------------------------------------------------------------

std::expected<File, std::error_code> File::open(const std::filesystem::path& path, FileMode mode) {
  // O_CLOEXEC keeps the descriptor out of any program this process starts later.
  int flags = O_CLOEXEC;
  switch (mode) {
    case FileMode::Read: flags |= O_RDONLY; break;
    case FileMode::Truncate: flags |= O_WRONLY | O_CREAT | O_TRUNC; break;
    case FileMode::Append: flags |= O_WRONLY | O_APPEND; break;
    // O_NONBLOCK keeps open(2) of a FIFO from waiting for a writer; on a regular file it
    // changes nothing.
    case FileMode::ReadNoWait: flags |= O_RDONLY | O_NONBLOCK; break;
  }
  // Like fopen: the process's umask decides who else may read a created file.
  OwnedFd fd(::open(path.c_str(), flags, 0666));
  if (!fd) return std::unexpected(last_error());
  return File(std::move(fd));
}

namespace {

// The first matching S_IS test wins; a mode none of the six tests match becomes Other, which
// type_name words as "something other".
FileType type_of(mode_t mode) {
  if (S_ISREG(mode)) return FileType::Regular;
  if (S_ISDIR(mode)) return FileType::Directory;
  if (S_ISFIFO(mode)) return FileType::Fifo;
  if (S_ISCHR(mode)) return FileType::CharacterDevice;
  if (S_ISBLK(mode)) return FileType::BlockDevice;
  if (S_ISSOCK(mode)) return FileType::Socket;
  return FileType::Other;
}

}  // namespace

std::string_view type_name(FileType type) {
  switch (type) {
    case FileType::Regular: return "a regular file";
    case FileType::Directory: return "a folder";
    case FileType::Fifo: return "a FIFO";
    case FileType::CharacterDevice: return "a character device";
    case FileType::BlockDevice: return "a block device";
    case FileType::Socket: return "a socket";
    case FileType::Other: break;
  }
  return "something other";
}

std::expected<FileType, std::error_code> file_type(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(last_error());
  return type_of(st.st_mode);
}

std::expected<FileStat, std::error_code> File::stat() const {
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return std::unexpected(last_error());
  // A negative size is refused rather than cast, where it would turn into a huge unsigned value.
  if (st.st_size < 0) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  return FileStat{.type = type_of(st.st_mode), .size = static_cast<std::uint64_t>(st.st_size)};
}

std::expected<std::uint64_t, std::error_code> File::size() const {
  const auto found = stat();
  if (!found) return std::unexpected(found.error());
  return found->size;
}

std::expected<FileType, std::error_code> File::type() const {
  const auto found = stat();
  if (!found) return std::unexpected(found.error());
  return found->type;
}

std::expected<std::size_t, std::error_code> File::read(std::span<std::byte> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t n = ::read(fd_.get(), buffer.data() + done, buffer.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    // A zero read means end of file, so the result falls short of buffer.size() only at the end;
    // EINTR retries without losing bytes already read.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

std::error_code File::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    // A short write drops only the bytes sent and loops for the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::error_code File::sync() {
  if (::fsync(fd_.get()) != 0) return last_error();
  return {};
}

// The advice only hints at the access pattern, so its result is ignored.
void File::advise_sequential() { (void)::posix_fadvise(fd_.get(), 0, 0, POSIX_FADV_SEQUENTIAL); }

// ---- Whole files ----------------------------------------------------------------------------

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path,
                                                      std::uint64_t max_bytes) {
  auto file = File::open(path, FileMode::Read);
  if (!file) return std::unexpected(file.error());
  const auto size = file->size();
  if (!size) return std::unexpected(size.error());
  const auto too_large = std::make_error_code(std::errc::file_too_large);
  if (*size > max_bytes) return std::unexpected(too_large);
  std::string text;
  // Keeps the +1 resize below from overflowing std::size_t.
  if (*size >= text.max_size()) return std::unexpected(too_large);

  // The size is where the reading starts, not a promise: the file may grow or shrink while
  // it is read (a log being written, say), so read on until its end.
  constexpr std::size_t kPiece = 64 * 1024;
  // The buffer is one byte longer than the expected size, so a full buffer shows the file held
  // more. With size 10 and max 100 the buffer is 11; a read of 10 is short and ends the loop. If
  // the file grew, the 11 bytes fill it, and the loop grows it by min(65536, 100 - 11 + 1) = 90 to
  // 101. A buffer filled to 101 is then refused as too large.
  text.resize(static_cast<std::size_t>(std::min<std::uint64_t>(*size, max_bytes)) + 1);
  std::size_t filled = 0;
  for (;;) {
    if (filled == text.size()) {
      if (filled > max_bytes) return std::unexpected(too_large);
      // filled is at most max_bytes here, so the subtraction cannot wrap, and the new size never
      // exceeds max_bytes + 1.
      const std::uint64_t room = std::min<std::uint64_t>(kPiece, max_bytes - filled + 1);
      text.resize(filled + static_cast<std::size_t>(room));
    }
    const auto got = file->read(std::as_writable_bytes(std::span(text)).subspan(filled));
    if (!got) return std::unexpected(got.error());
    filled += *got;
    if (filled < text.size()) break;  // the file ended before the buffer was full
  }
  if (filled > max_bytes) return std::unexpected(too_large);
  text.resize(filled);
  return text;
}

// ---- FileLock -------------------------------------------------------------------------------

std::expected<FileLock, std::error_code> FileLock::try_take(const std::filesystem::path& path) {
  // Opened read-write with O_CREAT and mode 0644 (less the umask), so a lock path that does not
  // yet exist still works.
  OwnedFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!fd) return std::unexpected(last_error());
  // flock locks belong to the open file description, unlike fcntl's per-process locks.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    // EWOULDBLOCK from LOCK_NB means another open file description holds the lock.
    if (errno == EWOULDBLOCK)
      return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::unexpected(last_error());
  }
  return FileLock(std::move(fd));
}

}  // namespace qm_os

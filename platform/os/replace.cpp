#include "platform/os/replace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "platform/os/file.hpp"
#include "platform/os/last_error.hpp"

namespace qm_os {

namespace {

// A name beside `target` that no other writer picks: the process id and a counter.
std::filesystem::path temporary_beside(const std::filesystem::path& target) {
  static std::atomic<unsigned> counter{0};
  const std::string name =
      fmt::format(".{}.tmp-{}-{}", target.filename().string(), ::getpid(), counter.fetch_add(1));
  return target.parent_path() / name;
}

std::error_code write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return last_error();
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// Fills `temp` through `fill`, flushes it and renames it over `target`; removes `temp` on any
// failure.
template <class Fill>
std::error_code write_then_rename(const std::filesystem::path& target, Fill fill,
                                  bool flush = true) {
  std::filesystem::path temp = temporary_beside(target);
  std::error_code ec;
  {
    OwnedFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!fd) {
      return last_error();
    }
    ec = fill(fd.get());
    if (!ec && flush && ::fsync(fd.get()) != 0) {
      ec = last_error();
    }
    std::error_code closed = fd.close();
    if (!ec) {
      ec = closed;
    }
  }
  if (!ec && ::rename(temp.c_str(), target.c_str()) != 0) {
    ec = last_error();
  }
  if (ec) {
    ::unlink(temp.c_str());
  }
  return ec;
}

}  // namespace

std::error_code replace_file_with(const std::filesystem::path& target, std::string_view bytes) {
  return write_then_rename(target,
                           [&](int fd) { return write_all(fd, bytes.data(), bytes.size()); });
}

std::expected<void, ReplaceError> replace_file_through(const std::filesystem::path& target,
                                                       const std::filesystem::path& temporary,
                                                       std::string_view bytes) {
  auto file = File::open(temporary, FileMode::Truncate);
  if (!file) return std::unexpected(ReplaceError{ReplaceError::Step::Write, file.error()});
  std::error_code ec = file->write(bytes);
  if (!ec) ec = file->sync();
  const std::error_code closed = file->close();
  if (!ec) ec = closed;
  if (ec) return std::unexpected(ReplaceError{ReplaceError::Step::Write, ec});
  if (::rename(temporary.c_str(), target.c_str()) != 0)
    return std::unexpected(ReplaceError{ReplaceError::Step::Rename, last_error()});
  return {};
}

std::error_code replace_file_with_copy(const std::filesystem::path& source,
                                       const std::filesystem::path& target,
                                       const CopyOptions& options) {
  OwnedFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) {
    return last_error();
  }
  return write_then_rename(
      target,
      [&](int out) -> std::error_code {
        // The kernel copies without a trip through our memory where it can.
        for (;;) {
          ssize_t n = ::copy_file_range(in.get(), nullptr, out, nullptr, std::size_t{1} << 30, 0);
          if (n == 0) {
            return {};
          }
          if (n > 0) {
            continue;
          }
          if (errno == EINTR) {
            continue;
          }
          if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) {
            return last_error();
          }
          break;  // not across these file systems: copy by hand from where it stopped
        }
        constexpr std::size_t kPiece = 1 << 20;
        std::string buffer(kPiece, '\0');
        for (;;) {
          ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
          if (n < 0) {
            if (errno == EINTR) {
              continue;
            }
            return last_error();
          }
          if (n == 0) {
            return {};
          }
          if (auto ec = write_all(out, buffer.data(), static_cast<std::size_t>(n))) {
            return ec;
          }
        }
      },
      options.flush);
}

std::error_code sync_file_system(const std::filesystem::path& path) {
  OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    return last_error();
  }
  if (::syncfs(fd.get()) != 0) {
    return last_error();
  }
  return {};
}

std::error_code rename_replacing(const std::filesystem::path& from,
                                 const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return last_error();
  }
  return {};
}

}  // namespace qm_os

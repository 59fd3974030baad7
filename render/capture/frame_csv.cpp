#include "render/capture/frame_csv.hpp"

#include <algorithm>
#include <cerrno>
#include <utility>

namespace qm_render::capture {
namespace {

// errno after a failed stdio call; EIO when the library left none.
std::error_code last_error() { return {errno != 0 ? errno : EIO, std::generic_category()}; }

// Room for every record the history holds from `next_frame` on, growing at least twofold so
// that one row a frame still costs amortised constant time: a long backlog then moves into
// one allocation instead of a chain of doubling copies.
void reserve_for(const qm_engine::FrameHistory& history, std::uint64_t next_frame,
                 std::vector<qm_engine::FrameTimes>& rows) {
  const auto [older, newer] = history.since(next_frame);
  const std::size_t needed = rows.size() + older.size() + newer.size();
  if (needed > rows.capacity()) rows.reserve(std::max(needed, 2 * rows.capacity()));
}

}  // namespace

// ---- BufferedFile ----

BufferedFile::BufferedFile(std::FILE* file, std::filesystem::path path)
    : file_(file), path_(std::move(path)) {
  buffer_.reserve(kBufferBytes);
}

std::expected<BufferedFile, std::error_code> BufferedFile::create(
    const std::filesystem::path& path) {
  errno = 0;
  // "e": close-on-exec, so that no child process (ffmpeg) inherits the file.
  std::FILE* file = std::fopen(path.c_str(), "wbe");
  if (file == nullptr) return std::unexpected(last_error());
  // Our own buffer decides when the file is written; stdio's would only copy twice.
  std::setvbuf(file, nullptr, _IONBF, 0);
  return BufferedFile(file, path);
}

BufferedFile::BufferedFile(BufferedFile&& other) noexcept
    : file_(std::exchange(other.file_, nullptr)),
      path_(std::move(other.path_)),
      buffer_(std::move(other.buffer_)) {}

BufferedFile& BufferedFile::operator=(BufferedFile&& other) noexcept {
  if (this != &other) {
    (void)close();
    file_ = std::exchange(other.file_, nullptr);
    path_ = std::move(other.path_);
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

BufferedFile::~BufferedFile() { (void)close(); }

std::error_code BufferedFile::write_out() {
  if (buffer_.empty()) return {};
  errno = 0;
  const std::size_t written = std::fwrite(buffer_.data(), 1, buffer_.size(), file_);
  if (written != buffer_.size()) {
    const std::error_code ec = last_error();
    // Keep what did not go out, so that a later attempt does not write a row twice.
    buffer_.erase(0, written);
    return ec;
  }
  buffer_.clear();
  return {};
}

std::error_code BufferedFile::write(std::string_view text) {
  if (file_ == nullptr) return std::make_error_code(std::errc::bad_file_descriptor);
  if (buffer_.size() + text.size() > kBufferBytes) {
    if (auto ec = write_out()) return ec;
  }
  if (text.size() > kBufferBytes) {
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), file_) != text.size()) return last_error();
    return {};
  }
  buffer_.append(text);
  return {};
}

std::error_code BufferedFile::write_line(std::string_view text) {
  if (text.size() >= kBufferBytes) {
    std::string line(text);
    line += '\n';
    return write(line);
  }
  if (file_ == nullptr) return std::make_error_code(std::errc::bad_file_descriptor);
  if (buffer_.size() + text.size() + 1 > kBufferBytes) {
    if (auto ec = write_out()) return ec;
  }
  buffer_.append(text);
  buffer_ += '\n';
  return {};
}

std::error_code BufferedFile::close() {
  if (file_ == nullptr) return {};
  std::error_code ec = write_out();
  errno = 0;
  if (std::fclose(std::exchange(file_, nullptr)) != 0 && !ec) ec = last_error();
  buffer_.clear();
  return ec;
}

// ---- FrameCsv ----

std::string FrameCsvError::to_string() const { return source.message(); }

std::expected<BufferedFile, FrameCsvError> FrameCsv::open(const std::filesystem::path& path) {
  auto file = BufferedFile::create(path);
  if (!file) return std::unexpected(FrameCsvError{.path = path, .source = file.error()});
  return std::move(*file);
}

std::expected<FrameCsv, FrameCsvError> FrameCsv::create(BufferedFile file,
                                                        std::uint64_t first_frame) {
  FrameCsv csv(std::move(file), first_frame);
  if (auto ec = csv.file_.write_line(qm_engine::kFrameTimesCsvHeader)) {
    return std::unexpected(csv.error(ec));
  }
  return csv;
}

std::expected<void, FrameCsvError> FrameCsv::write_new(const qm_engine::FrameHistory& history,
                                                       std::uint64_t limit) {
  reserve_for(history, next_frame_, rows_);
  std::error_code failure;
  take_new_records(history, next_frame_, limit, [&](const qm_engine::FrameTimes& record) {
    failure = file_.write_line(record.csv_row());
    if (failure) return false;
    rows_.push_back(record);
    return true;
  });
  if (failure) return std::unexpected(error(failure));
  return {};
}

std::expected<qm_engine::FrameSummary, FrameCsvError> FrameCsv::finish(
    FrameCsv csv, const qm_engine::FrameHistory& history) {
  auto written = csv.write_new(history, kNoFrameLimit);
  if (!written) return std::unexpected(std::move(written).error());
  if (auto ec = csv.file_.close()) return std::unexpected(csv.error(ec));
  return qm_engine::FrameHistory::summary(csv.rows_);
}

// ---- FrameLog ----

void FrameLog::write_new(const qm_engine::FrameHistory& history, std::uint64_t limit) {
  reserve_for(history, next_frame_, rows_);
  take_new_records(history, next_frame_, limit, [&](const qm_engine::FrameTimes& record) {
    rows_.push_back(record);
    return true;
  });
}

}  // namespace qm_render::capture

#pragma once
// The frame-times file: one CSV row per rendered frame, taken from the engine's frame history
// somewhat behind the current frame (so that late GPU times reach the records first), and a
// summary of every row at the end of the run. `FrameLog` is the same walk kept in memory: the
// capture run's recording of its frames.

#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "engine/frame.hpp"

namespace qm_render::capture {

// A file written through a buffer of 8192 bytes. Errors are the operating system's.
class BufferedFile {
 public:
  static constexpr std::size_t kBufferBytes = 8192;

  // Creates the file or truncates an existing one; its folder is not created.
  static std::expected<BufferedFile, std::error_code> create(const std::filesystem::path& path);

  BufferedFile(BufferedFile&& other) noexcept;
  BufferedFile& operator=(BufferedFile&& other) noexcept;
  BufferedFile(const BufferedFile&) = delete;
  BufferedFile& operator=(const BufferedFile&) = delete;
  // Flushes and closes, ignoring errors: a caller that cares calls `close` first.
  ~BufferedFile();

  // Appends `text`, first writing out the buffer when `text` does not fit. On an error none
  // of `text` is taken.
  std::error_code write(std::string_view text);
  // `write` of `text` followed by a line feed, taken whole or not at all.
  std::error_code write_line(std::string_view text);
  // Writes out the buffer, then closes the file; reports the first error of either.
  std::error_code close();

  const std::filesystem::path& path() const { return path_; }

 private:
  BufferedFile(std::FILE* file, std::filesystem::path path);
  std::error_code write_out();

  std::FILE* file_ = nullptr;
  std::filesystem::path path_;
  std::string buffer_;
};

struct FrameCsvError {
  std::filesystem::path path;
  std::error_code source;
  // The operating system's text ("No space left on device").
  std::string to_string() const;
};

// The records of `history` numbered from `next_frame` on, oldest first, passed to `take` until
// one is numbered `limit` or more. `next_frame` moves past each record taken; when `take`
// gives false the walk stops there and that record counts as not taken.
template <class Take>
bool take_new_records(const qm_engine::FrameHistory& history, std::uint64_t& next_frame,
                      std::uint64_t limit, Take&& take) {
  const auto [older, newer] = history.since(next_frame);
  for (const std::span<const qm_engine::FrameTimes> piece : {older, newer}) {
    for (const qm_engine::FrameTimes& record : piece) {
      if (record.frame >= limit) return true;
      if (!take(record)) return false;
      next_frame = record.frame + 1;
    }
  }
  return true;
}

inline constexpr std::uint64_t kNoFrameLimit = std::numeric_limits<std::uint64_t>::max();

class FrameCsv {
 public:
  // Creates or truncates the frame-times file at `path` (its folder is not created).
  static std::expected<BufferedFile, FrameCsvError> open(const std::filesystem::path& path);
  // Writes the header line; rows start at `first_frame`.
  static std::expected<FrameCsv, FrameCsvError> create(BufferedFile file,
                                                       std::uint64_t first_frame);

  // Writes the rows of the history's records from `next_frame()` up to, not including,
  // `limit`. A row that cannot be written is not kept and `next_frame()` stays at it.
  std::expected<void, FrameCsvError> write_new(const qm_engine::FrameHistory& history,
                                               std::uint64_t limit);
  // Writes every remaining row, flushes and closes the file; the summary of all rows written.
  static std::expected<qm_engine::FrameSummary, FrameCsvError> finish(
      FrameCsv csv, const qm_engine::FrameHistory& history);

  std::uint64_t next_frame() const { return next_frame_; }
  std::span<const qm_engine::FrameTimes> rows() const { return rows_; }
  const std::filesystem::path& path() const { return file_.path(); }

 private:
  FrameCsv(BufferedFile file, std::uint64_t first_frame)
      : file_(std::move(file)), next_frame_(first_frame) {}
  FrameCsvError error(std::error_code ec) const { return {.path = file_.path(), .source = ec}; }

  BufferedFile file_;
  std::vector<qm_engine::FrameTimes> rows_;
  std::uint64_t next_frame_ = 0;
};

// The capture run's recording: the same walk as `FrameCsv`, keeping the records in memory.
class FrameLog {
 public:
  explicit FrameLog(std::uint64_t first_frame) : next_frame_(first_frame) {}

  // Takes the history's records from `next_frame()` up to, not including, `limit`.
  void write_new(const qm_engine::FrameHistory& history, std::uint64_t limit);

  std::uint64_t next_frame() const { return next_frame_; }
  std::span<const qm_engine::FrameTimes> rows() const { return rows_; }

 private:
  std::vector<qm_engine::FrameTimes> rows_;
  std::uint64_t next_frame_ = 0;
};

}  // namespace qm_render::capture

#pragma once
// Replacing a file so that a reader sees either the old content or the whole new one, never
// a part: the new content is written beside the target, flushed to disk and renamed over it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace qm_os {

// Writes `bytes` to `target`, creating or replacing it. On failure the target is unchanged
// and no temporary file is left behind.
std::error_code replace_file_with(const std::filesystem::path& target, std::string_view bytes);

// Which step of replace_file_through failed, and why.
struct ReplaceError {
  enum class Step : std::uint8_t { Write, Rename };
  Step step;
  std::error_code code;
};

// The same through a temporary file the caller names: `bytes` are written to `temporary`
// (created, or truncated when a failed earlier call left it), flushed, and renamed over
// `target`. A failure leaves `temporary` where it is, for the next call to overwrite.
std::expected<void, ReplaceError> replace_file_through(const std::filesystem::path& target,
                                                       const std::filesystem::path& temporary,
                                                       std::string_view bytes);

struct CopyOptions {
  // Flush the copy to disk before the rename. A caller that copies many files can leave this
  // off and call sync_file_system once before it relies on them surviving a power loss; a
  // killed process still never leaves a partial target either way.
  bool flush = true;
};

// Copies `source` to `target` in the same way. The temporary file lies beside `target` under a
// hidden name (a leading "."), so a folder listing taken meanwhile never shows a partial
// target.
std::error_code replace_file_with_copy(const std::filesystem::path& source,
                                       const std::filesystem::path& target,
                                       const CopyOptions& options = {});

// Flushes every written file of the file system that holds `path` to disk.
std::error_code sync_file_system(const std::filesystem::path& path);

// Renames `from` to `to`, replacing a file that stands at `to`.
std::error_code rename_replacing(const std::filesystem::path& from,
                                 const std::filesystem::path& to);

}  // namespace qm_os

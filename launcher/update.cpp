// Sections: progress and errors · folder lock · plan · downloads · install · update check ·
// starting the client · self-update
#include "launcher/update.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <map>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "base/json/json.hpp"
#include "base/log.hpp"
#include "launcher/files/ops.hpp"
#include "launcher/paths.hpp"
#include "platform/os/process.hpp"
#include "platform/os/replace.hpp"
#include "platform/os/thread.hpp"

namespace qm_launcher::update {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// Progress and errors
// ---------------------------------------------------------------------------------------------

void set_phase(UpdateProgress& progress, UpdatePhase phase) {
  // The phase is only written under its lock, so a reader holding the same lock never sees a
  // half-written value.
  std::lock_guard lock(progress.phase_lock_);
  progress.phase_ = phase;
}

qm::Error cancelled() { return qm::Error(ServiceError::cancelled()); }

// A sample is a time and a running byte total. A total lower than the last one means counting
// began again, so the history is dropped. A sample whose time is not later than the last one is
// ignored.
void DownloadRate::add_sample(double t, std::uint64_t b) {
  if (!samples_.empty()) {
    if (b < samples_.back().second) {
      samples_.clear();
    } else if (t <= samples_.back().first) {
      return;
    }
  }
  samples_.emplace_back(t, b);
  // Drops samples older than 4 seconds before the newest, but keeps at least two. Example: with
  // samples at 0, 1, 2 and 5.5 s, the ones at 0 and 1 go (5.5 and 4.5 s old) and the one at 2
  // stays (3.5 s old).
  while (samples_.size() >= 3 && t - samples_.front().first > 4.0) {
    samples_.pop_front();
  }
}

std::optional<double> DownloadRate::speed() const {
  if (samples_.empty()) return std::nullopt;
  double span = samples_.back().first - samples_.front().first;
  // Spans under a second give no speed. Example: 1000 bytes at 2 s and 8000 at 5.5 s give 7000 /
  // 3.5 = 2000 bytes per second.
  if (span < 1.0) return std::nullopt;
  return static_cast<double>(samples_.back().second - samples_.front().second) / span;
}

void wipe_text(std::string& text) {
  // Growing to the capacity makes the cleanse cover every byte of the allocation, including bytes
  // beyond the old length.
  text.resize(text.capacity());
  OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

// ---------------------------------------------------------------------------------------------
// Folder lock
// ---------------------------------------------------------------------------------------------

qm::Result<FolderLock> FolderLock::take(const fs::path& install_dir) {
  fs::path file = install_dir / manifest::kInstallLock;
  auto lock = qm_os::FileLock::try_take(file);
  if (lock) return FolderLock(std::move(*lock));
  // A lock held by another run is reported as busy for the folder. Any other failure is reported
  // with the lock file's path.
  if (lock.error() == std::errc::resource_unavailable_try_again) {
    return std::unexpected(qm::Error(ServiceError::busy(install_dir.string())));
  }
  return files::context_opening(
      qm::Result<FolderLock>(std::unexpected(files::system_error(lock.error()))), file);
}

// ---------------------------------------------------------------------------------------------
// Plan
// ---------------------------------------------------------------------------------------------

namespace {

// Splits a manifest path on '/' and appends each piece, so "a/b/c" becomes root/a/b/c with the
// platform's own separators.
fs::path join_entry(const fs::path& root, std::string_view path) {
  fs::path out = root;
  std::size_t start = 0;
  while (true) {
    std::size_t end = path.find('/', start);
    out /= std::string(
        path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

}  // namespace

// A missing record and an unreadable one both give none, and plan then hashes every file whose
// size matches.
std::optional<NativeManifest> read_record(const fs::path& install_dir) {
  auto text = qm_os::read_file(install_dir / manifest::kRecordName, qm_os::kAnySize);
  if (!text) return std::nullopt;
  auto parsed = NativeManifest::parse(*text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// A manifest file is placed when it is missing, is not a regular file, or has the wrong size. A
// same-size file is kept without hashing when the old record lists it with the same sha256. Only
// otherwise is it hashed.
qm::Result<InstallPlan> plan(const fs::path& install_dir, const NativeManifest& manifest) {
  InstallPlan out;
  auto record = read_record(install_dir);
  std::unordered_map<std::string, const File*> old;
  if (record) {
    for (const File& f : record->files) old.emplace(f.path, &f);
  }
  std::unordered_map<std::string, bool> fetched;
  std::unordered_map<std::string, bool> listed;
  for (const File& f : manifest.files) {
    listed[f.path] = true;
    fs::path p = join_entry(install_dir, f.path);
    std::error_code ec;
    auto status = fs::status(p, ec);
    bool must_place = false;
    if (ec || !fs::is_regular_file(status)) {
      must_place = true;
    } else {
      auto size = fs::file_size(p, ec);
      if (ec || size != f.size) {
        must_place = true;
      } else if (auto it = old.find(f.path); it != old.end() && it->second->sha256 == f.sha256) {
        must_place = false;
      } else {
        // A file that cannot be hashed fails the whole plan.
        auto digest = QM_TRY(files::sha256_file(p));
        must_place = digest.sha256 != f.sha256;
      }
    }
    if (must_place) {
      out.place.push_back(f);
      // Downloads are deduplicated by content: two paths with the same sha256 both go into `place`
      // but only once into `fetch`.
      if (!fetched[f.sha256]) {
        fetched[f.sha256] = true;
        out.fetch.push_back(f);
      }
    }
  }
  if (record) {
    for (const File& f : record->files) {
      // Paths from the old record that the new manifest no longer lists are removed, sorted and
      // without duplicates.
      if (!listed.contains(f.path)) out.remove.push_back(f.path);
    }
    std::sort(out.remove.begin(), out.remove.end());
    out.remove.erase(std::unique(out.remove.begin(), out.remove.end()), out.remove.end());
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Downloads
// ---------------------------------------------------------------------------------------------

qm::Result<void> move_into_place(const fs::path& from, const fs::path& to) {
  return files::context_moving_to(files::rename_replacing(from, to), from, to);
}

qm::Result<void> make_executable(const fs::path& path) {
  std::error_code ec;
  // The execute bits are added for owner, group and others, and the other permission bits are left
  // as they were.
  fs::permissions(path, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                  fs::perm_options::add, ec);
  return files::check(ec);
}

namespace {

// A missing file, or one whose size cannot be read, counts as 0 bytes.
std::uint64_t length_or_zero(const fs::path& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

}  // namespace

// Returns the bytes transferred over the network, which is 0 when a matching object is already
// staged. Downloads go to "<sha256>.part" and are resumed from its current length. The part
// becomes the object named by the hash only after its size and sha256 match.
qm::Result<std::uint64_t> fetch_file(const http::Agent& agent, std::string_view manifest_url,
                                     const File& file, const fs::path& staging,
                                     const RetryPolicy& policy, UpdateProgress& progress) {
  fs::path object = staging / file.sha256;
  std::error_code ec;
  if (fs::is_regular_file(object, ec)) {
    auto digest = QM_TRY(files::sha256_file(object));
    if (digest.size == file.size && digest.sha256 == file.sha256) {
      progress.bytes_done += file.size;
      progress.bytes_kept += file.size;
      return 0;
    }
  }
  std::string url = QM_TRY(paths::resolve_url(manifest_url, file.url));
  fs::path part = staging / fmt::format("{}.part", file.sha256);
  std::uint64_t have = length_or_zero(part);
  // Bytes already staged by an earlier run count as done and as kept, so the progress does not
  // read them as new download speed.
  progress.bytes_done += have;
  progress.bytes_kept += have;
  std::uint64_t transferred = 0;
  for (std::uint32_t n = 1;; ++n) {
    std::optional<qm::Error> error;
    auto got = http::download_resumable(
        agent, url, part, progress.cancel,
        [&](std::uint64_t k) {
          // `have` is how many bytes of this file are counted in bytes_done. The reconciliation
          // below relies on it.
          have += k;
          progress.bytes_done += k;
        },
        file.size);
    bool check = false;
    if (got) {
      transferred += *got;
      check = true;
    } else if (is_cancelled(got.error())) {
      error = got.error();
    } else {
      error = got.error();
      // A failed try that still left a whole file's length is judged by its content: kept when
      // it is right, deleted when not, so that it cannot block every later try.
      check = length_or_zero(part) >= file.size;
    }
    if (check) {
      auto digest = files::sha256_file(part);
      if (!digest) {
        error = digest.error();
      } else if (digest->size < file.size) {
        error = qm::Error(ServiceError::integrity(
            file.path, fmt::format("{} of {} bytes arrived", digest->size, file.size)));
      } else if (digest->size == file.size && digest->sha256 == file.sha256) {
        // A right file clears even an error from the transfer, since its content was all that was
        // needed.
        error.reset();
      } else {
        error = qm::Error(ServiceError::integrity(
            file.path, fmt::format("expected {} bytes with sha256 {}, got {} with {}", file.size,
                                   file.sha256, digest->size, digest->sha256)));
        // A wrong file is deleted so the next try starts from nothing.
        fs::remove(part, ec);
        if (ec) error = files::system_error(ec);
      }
    }
    std::uint64_t now = length_or_zero(part);
    // Brings bytes_done back in line with the part actually on disk. Example: 900 bytes counted
    // and the part deleted gives now 0, so 900 are taken off.
    if (now >= have) {
      progress.bytes_done += now - have;
    } else {
      progress.bytes_done -= have - now;
    }
    have = now;
    if (!error) {
      QM_TRY(move_into_place(part, object));
      return transferred;
    }
    if (is_cancelled(*error)) return std::unexpected(std::move(*error));
    if (n >= policy.tries) {
      return std::unexpected(
          qm::Error(fmt::format("{} after {} tries", file.path, n), std::move(*error)));
    }
    // The wait doubles with each try: with a base of 1 s, the waits are 1, 2 and 4 s after tries
    // 1, 2 and 3.
    auto wait = policy.base * std::pow(2.0, static_cast<double>(n - 1));
    // Sleep in short steps so that a cancel is not held up by the back-off.
    auto until = std::chrono::steady_clock::now() +
                 std::chrono::duration_cast<std::chrono::nanoseconds>(wait);
    while (std::chrono::steady_clock::now() < until && !progress.cancel.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (progress.cancel.load()) return std::unexpected(cancelled());
  }
}

// Up to policy.workers threads (at least one, and never more than there are files) take file
// indices from the shared atomic counter. Each fetches its file until the list ends or any error
// is recorded. Only the first error is kept in `shared`, and a cancel is recorded as an error.
void download_pool(const http::Agent& agent, std::string_view manifest_url,
                   std::span<const File> fetch, const fs::path& staging, const RetryPolicy& policy,
                   UpdateProgress& progress, PoolShared& shared) {
  std::size_t n = fetch.size();
  if (n == 0) return;
  std::size_t count = std::min<std::size_t>(n, std::max(policy.workers, 1u));
  auto put = [&](qm::Error e) {
    std::lock_guard lock(shared.error_lock);
    if (!shared.first_error) shared.first_error = std::move(e);
  };
  auto worker = [&]() -> void {
    auto body = qm::catch_panic([&] {
      for (std::size_t i = shared.next.fetch_add(1); i < n; i = shared.next.fetch_add(1)) {
        {
          // A worker checks for an error before each new file. After one failure the others finish
          // the file they are on and then stop.
          std::lock_guard lock(shared.error_lock);
          if (shared.first_error) return;
        }
        if (progress.cancel.load()) {
          put(cancelled());
          return;
        }
        auto got = fetch_file(agent, manifest_url, fetch[i], staging, policy, progress);
        if (!got) {
          put(std::move(got.error()));
          return;
        }
        shared.transferred += *got;
        progress.files_done += 1;
      }
    });
    // A panic escaping a worker is recorded as the error instead of being lost with the thread.
    if (!body) put(qm::Error("a scoped thread panicked", qm::Error(body.error().message)));
  };
  std::vector<qm_os::JoinHandle<void>> threads;
  for (std::size_t i = 0; i < count; ++i) {
    auto t = qm_os::spawn({.name = "download", .stack_bytes = 0}, worker);
    // After a failed spawn no more workers start, but those already started go on. The recorded
    // error fails the install.
    if (!t) {
      put(qm::Error("starting a download worker", qm::Error(t.error().to_string())));
      break;
    }
    threads.push_back(std::move(*t));
  }
  // All workers are joined before returning, because they use this frame's locals by reference.
  for (auto& t : threads) (void)t.join();
}

// ---------------------------------------------------------------------------------------------
// Install
// ---------------------------------------------------------------------------------------------

namespace {

bool is_inside(std::string_view inner, std::string_view outer) {
  // True only for a path strictly below another: "a/b" is inside "a", while "ab" and "a" itself
  // are not.
  return inner.size() > outer.size() && inner.starts_with(outer) && inner[outer.size()] == '/';
}

// Removes the empty folders from `path`'s parent up to (not including) `root`.
void prune_empty(const fs::path& root, fs::path path) {
  std::error_code ec;
  // The length test stops the climb even when `p` never compares equal to `root`. The loop ends at
  // the first folder that is not a directory, is not empty, or cannot be removed.
  for (fs::path p = path.parent_path(); p != root && p.string().size() > root.string().size();
       p = p.parent_path()) {
    if (!fs::is_directory(p, ec) || !fs::is_empty(p, ec) || !fs::remove(p, ec)) break;
  }
}

qm::Result<void> remove_entry(const fs::path& full) {
  std::error_code ec;
  // symlink_status means a link is removed itself, never the target it points to. A missing or
  // unreadable entry counts as already removed.
  auto status = fs::symlink_status(full, ec);
  if (ec || status.type() == fs::file_type::not_found) return {};
  if (fs::is_directory(status)) {
    // Only ever an empty folder: anything in it is not ours to delete.
    if (!fs::is_empty(full, ec) || !fs::remove(full, ec)) {
      return files::context_removing(
          qm::Result<void>(std::unexpected(
              files::system_error(ec ? ec : std::make_error_code(std::errc::directory_not_empty)))),
          full);
    }
    return {};
  }
  fs::remove(full, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return files::context_removing(qm::Result<void>(std::unexpected(files::system_error(ec))),
                                   full);
  }
  return {};
}

}  // namespace

// The steps run in order: take the folder lock, plan, download to staging, clear old paths that
// are in the way, place the files, remove the other old paths, flush, and write the record.
// Cancellation is checked after planning and after the downloads. The lock is held until return.
qm::Result<Installed> install(const http::Agent& agent, std::string_view manifest_url,
                              NativeManifest manifest, const fs::path& install_dir,
                              const RetryPolicy& policy, UpdateProgress& progress) {
  set_phase(progress, UpdatePhase::Checking);
  std::error_code ec;
  fs::create_directories(install_dir, ec);
  QM_TRY(files::context_creating(files::check(ec), install_dir));
  FolderLock lock = QM_TRY(FolderLock::take(install_dir));
  InstallPlan steps = QM_TRY(plan(install_dir, manifest));
  fs::path staging = install_dir / manifest::kStagingFolder;
  fs::create_directories(staging, ec);
  QM_TRY(files::check(ec));
  if (progress.cancel.load()) return std::unexpected(cancelled());

  set_phase(progress, UpdatePhase::Downloading);
  std::uint64_t total = 0;
  for (const File& f : steps.fetch) total += f.size;
  progress.files.store(steps.fetch.size());
  progress.files_done.store(0);
  progress.bytes.store(total);
  progress.bytes_done.store(0);
  progress.bytes_kept.store(0);
  PoolShared shared;
  download_pool(agent, manifest_url, steps.fetch, staging, policy, progress, shared);
  // The pool's first error is returned before a cancel is checked, so the cause of a failure is
  // kept.
  if (shared.first_error) return std::unexpected(std::move(*shared.first_error));
  if (progress.cancel.load()) return std::unexpected(cancelled());

  set_phase(progress, UpdatePhase::Installing);
  std::unordered_map<std::string, bool> removed_early;
  // Old paths in the way of new ones (a file where a folder must now go, or a folder of old
  // files where a file must go) go first, with the folders they leave empty.
  for (const std::string& old : steps.remove) {
    bool in_way = std::any_of(steps.place.begin(), steps.place.end(), [&](const File& f) {
      // Example: an old file "data" and a new "data/x.pak" are in each other's way, so "data" goes
      // before the placing starts.
      return is_inside(f.path, old) || is_inside(old, f.path);
    });
    if (!in_way) continue;
    fs::path full = join_entry(install_dir, old);
    QM_TRY(remove_entry(full));
    prune_empty(install_dir, full);
    removed_early[old] = true;
  }
  // Counts how many placed paths use each staged object. The last use moves the object, and
  // earlier ones copy it, because the move uses it up. Example: two paths with one sha256 give a
  // copy, then a move.
  std::unordered_map<std::string, std::size_t> uses;
  for (const File& f : steps.place) ++uses[f.sha256];
  for (const File& f : steps.place) {
    fs::path source = staging / f.sha256;
    fs::path target = join_entry(install_dir, f.path);
    fs::create_directories(target.parent_path(), ec);
    QM_TRY(files::check(ec));
    if (--uses[f.sha256] == 0) {
      QM_TRY(move_into_place(source, target));
    } else {
      QM_TRY(files::context_writing(
          files::check(qm_os::replace_file_with_copy(source, target, {.flush = false})), target));
    }
    // The client program gets its execute bits whether it was moved or copied into place.
    if (f.path == manifest.client) {
      QM_TRY(files::context_writing(make_executable(target), target));
    }
  }
  for (const std::string& old : steps.remove) {
    // Already gone, and its path may now be a folder of the new build.
    if (removed_early.contains(old)) continue;
    fs::path full = join_entry(install_dir, old);
    // A non-empty folder cannot be removed here and fails the install. A path that is already gone
    // counts as removed.
    fs::remove(full, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return files::context_removing(
          qm::Result<Installed>(std::unexpected(files::system_error(ec))), full);
    }
  }
  // The placed files were written without a flush of their own: one flush of the whole file
  // system puts their data on the disk before the record names them, so after a power cut
  // the record never vouches for files that are empty or short there.
  QM_TRY(qm::with_context(files::check(qm_os::sync_file_system(install_dir)),
                          fmt::format("flushing {}", install_dir.string())));
  // The record is written to a separate file and then renamed over the old one, so a reader finds
  // either the old record or the whole new one.
  fs::path next = install_dir / manifest::kRecordNext;
  QM_TRY(files::write_text(next, manifest.to_json()));
  QM_TRY(move_into_place(next, install_dir / manifest::kRecordName));
  // Errors removing staging are ignored, because the install itself is already complete.
  fs::remove_all(staging, ec);
  set_phase(progress, UpdatePhase::Starting);
  // `files` counts the distinct objects fetched, not the paths placed.
  return Installed{.manifest = std::move(manifest),
                   .files = steps.fetch.size(),
                   .bytes = shared.transferred.load()};
}

// ---------------------------------------------------------------------------------------------
// Update check
// ---------------------------------------------------------------------------------------------

std::uint64_t arrived(const fs::path& staging, std::span<const File> files) {
  std::uint64_t sum = 0;
  for (const File& f : files) {
    std::error_code ec;
    auto whole = fs::file_size(staging / f.sha256, ec);
    if (!ec && whole == f.size) {
      sum += f.size;
      continue;
    }
    sum += std::min(f.size, length_or_zero(staging / fmt::format("{}.part", f.sha256)));
  }
  return sum;
}

qm::Result<std::optional<PendingUpdate>> pending(const fs::path& install_dir,
                                                 const NativeManifest& manifest) {
  InstallPlan steps = QM_TRY(plan(install_dir, manifest));
  auto record = read_record(install_dir);
  // Nothing is pending only when the plan is empty and the record names the manifest's build. A
  // plan with nothing to fetch but a different build still gives a pending update with 0 files and
  // 0 bytes.
  if (steps.fetch.empty() && steps.place.empty() && steps.remove.empty() && record &&
      record->build == manifest.build) {
    return std::optional<PendingUpdate>();
  }
  PendingUpdate out{.build = manifest.build, .files = steps.fetch.size()};
  for (const File& f : steps.fetch) out.bytes += f.size;
  out.arrived = arrived(install_dir / manifest::kStagingFolder, steps.fetch);
  return std::optional<PendingUpdate>(std::move(out));
}

qm::Result<std::optional<PendingUpdate>> launcher_pending(const fs::path& executable,
                                                          const LauncherManifest& manifest,
                                                          const fs::path& install_dir) {
  // The running executable is hashed on every check, with no record kept for it.
  auto digest = QM_TRY(files::sha256_file(executable));
  const File& f = manifest.launcher;
  if (digest.size == f.size && digest.sha256 == f.sha256) return std::optional<PendingUpdate>();
  return std::optional<PendingUpdate>(PendingUpdate{
      .build = manifest.build,
      .files = 1,
      .bytes = f.size,
      .arrived = arrived(install_dir / manifest::kStagingFolder, std::span<const File>(&f, 1)),
  });
}

namespace {

struct Health {
  bool ok = false;
  std::optional<std::string> build;
};

qm::json::Result<Health> read_health(const qm::json::Value& value) {
  // The document may hold only the fields "ok" and "build". "build" may be null or absent.
  auto record = QM_TRY(qm::json::Record::open(value, "Health", {"ok", "build"}));
  Health h;
  QM_TRY(record.read("ok", h.ok));
  auto read_build = [](const qm::json::Value& v) -> qm::json::Result<std::optional<std::string>> {
    if (v.kind() == qm::json::Kind::Null) return std::optional<std::string>();
    auto text = qm::json::read<std::string>(v);
    if (!text) return std::unexpected(std::move(text).error());
    return std::optional<std::string>(std::move(*text));
  };
  QM_TRY(record.read_optional("build", h.build, read_build));
  return h;
}

}  // namespace

// Gives none for no body, an unreadable one, or ok false. An empty inner value means a healthy
// server with no build given (null, absent or empty). Otherwise the inner value is the server's
// build.
std::optional<std::optional<std::string>> parse_health(const std::optional<std::string>& body) {
  if (!body) return std::nullopt;
  auto health = qm::json::read_document(*body, read_health);
  if (!health || !health->ok) return std::nullopt;
  if (!health->build || health->build->empty()) return std::optional<std::string>();
  return std::optional<std::string>(*health->build);
}

UpdateCheck check(const UpdateContext& context) {
  UpdateCheck out;
  std::string health_url = fmt::format("{}/health", paths::trim(context.server));
  auto health_body = http::fetch(context.agent, health_url);
  // A failed health request is handled the same way as an unhealthy answer.
  out.health = parse_health(health_body ? std::optional<std::string>(*health_body) : std::nullopt);
  if (auto record = read_record(context.install_dir)) out.installed = record->build;

  auto native = [&]() -> qm::Result<NativeCheck> {
    std::string body = QM_TRY(http::fetch(context.agent, context.native_manifest_url));
    NativeManifest m = QM_TRY(NativeManifest::parse(body));
    auto p = QM_TRY(pending(context.install_dir, m));
    return NativeCheck{.manifest = std::move(m), .pending = std::move(p)};
  }();
  if (native) {
    out.native = std::move(*native);
  } else {
    std::string text = native.error().to_string();
    QM_WARN("qm_launcher::home", "checking for updates: " + text);
    // A failed native check is logged, and its message stands in the result in place of a
    // NativeCheck.
    out.native = std::move(text);
  }
  if (context.launcher) {
    auto launcher = [&]() -> qm::Result<std::optional<PendingUpdate>> {
      std::string body = QM_TRY(http::fetch(context.agent, context.launcher->manifest_url));
      LauncherManifest m = QM_TRY(LauncherManifest::parse(body));
      return launcher_pending(context.launcher->executable, m, context.install_dir);
    }();
    if (launcher) {
      out.launcher = std::move(*launcher);
    } else {
      // A failed launcher check is only logged, and out.launcher keeps its default.
      QM_WARN("qm_launcher::home",
              "checking the launcher for updates: " + launcher.error().to_string());
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Starting the client
// ---------------------------------------------------------------------------------------------

qm::Result<void> start_client(const fs::path& install_dir, const NativeManifest& manifest,
                              const std::vector<std::string>& args,
                              std::optional<std::string_view> session) {
  // Absolute, since the client starts inside the folder: a relative path would then miss.
  std::error_code absolute_error;
  fs::path folder = fs::absolute(install_dir, absolute_error);
  // If the absolute path cannot be made, the path is used as given.
  if (absolute_error) folder = install_dir;
  fs::path program = join_entry(folder, manifest.client);
  // A client the plan found in place was never rewritten, so it may still lack the bit.
  (void)make_executable(program);
  // The cooked folder argument goes first, followed by the caller's arguments.
  std::vector<std::string> all = {"--cooked", (folder / "cooked").string()};
  all.insert(all.end(), args.begin(), args.end());
  qm_os::ProcessOptions process;
  process.program = program;
  process.args = std::move(all);
  process.working_dir = folder;
  // A pipe is opened only when there is a session to hand over.
  process.pipe_stdin = session.has_value();
  auto child = qm_os::start_process(process);
  if (!child) {
    return files::context_starting(
        qm::Result<void>(std::unexpected(files::system_error(child.error()))), program);
  }
  if (session) {
    if (!child->has_stdin()) return qm::fail("the client's stdin");
    std::error_code ec = child->write_stdin(*session);
    // Stdin is closed even after a failed write, so the client's read reaches the end of its
    // input.
    child->close_stdin();
    if (ec)
      return std::unexpected(
          qm::Error("handing the session to the client", files::system_error(ec)));
  }
  return {};
}

std::vector<std::string> play_arguments(const UpdateContext& context) {
  // The server's address goes after "--slot", then the launcher's own path when it updates itself,
  // then the client options.
  std::vector<std::string> args = {"--slot", context.server};
  if (context.launcher) {
    args.push_back("--launcher");
    args.push_back(context.launcher->executable.string());
  }
  args.insert(args.end(), context.client_options.begin(), context.client_options.end());
  return args;
}

qm::Result<void> play(const UpdateContext& context, const NativeManifest& manifest,
                      std::string session_json) {
  auto started = start_client(context.install_dir, manifest, play_arguments(context), session_json);
  // The session text is wiped whether or not the client started.
  wipe_text(session_json);
  return started;
}

// ---------------------------------------------------------------------------------------------
// Self-update
// ---------------------------------------------------------------------------------------------

fs::path old_path(const fs::path& executable) {
  // The same folder and the file name plus ".old", e.g. "qm-launcher" becomes "qm-launcher.old".
  return executable.parent_path() / (executable.filename().string() + ".old");
}

void remove_old(const fs::path& executable) {
  std::error_code ec;
  fs::remove(old_path(executable), ec);
}

// Returns false, with nothing downloaded, when the executable already matches the manifest.
// Otherwise the swap runs in order: the staged object is copied to ".new" and made executable, the
// running file moves to ".old", and ".new" takes its name. If that last rename fails, ".old" is
// moved back.
qm::Result<bool> replace_launcher(const http::Agent& agent, std::string_view manifest_url,
                                  const LauncherManifest& manifest, const fs::path& executable,
                                  const fs::path& install_dir, const RetryPolicy& policy,
                                  UpdateProgress& progress) {
  const File& f = manifest.launcher;
  auto digest = QM_TRY(files::sha256_file(executable));
  if (digest.size == f.size && digest.sha256 == f.sha256) return false;
  fs::path staging = install_dir / manifest::kStagingFolder;
  std::error_code ec;
  fs::create_directories(staging, ec);
  QM_TRY(files::check(ec));
  // The staging folder is the game install's too: one run at a time.
  FolderLock lock = QM_TRY(FolderLock::take(install_dir));
  set_phase(progress, UpdatePhase::Downloading);
  progress.files.store(1);
  progress.files_done.store(0);
  progress.bytes.store(f.size);
  progress.bytes_done.store(0);
  progress.bytes_kept.store(0);
  QM_TRY(fetch_file(agent, manifest_url, f, staging, policy, progress));
  fs::path object = staging / f.sha256;
  fs::path fresh = executable.parent_path() / (executable.filename().string() + ".new");
  QM_TRY(files::context_writing(files::check(qm_os::replace_file_with_copy(object, fresh)), fresh));
  // Without its bit the swapped-in launcher could never start again.
  QM_TRY(files::context_writing(make_executable(fresh), fresh));
  // Any ".old" left by an earlier update is cleared first, so the rename below meets no file
  // there.
  remove_old(executable);
  fs::path old = old_path(executable);
  QM_TRY(files::context_moving_aside(files::rename_replacing(executable, old), executable));
  if (auto moved = files::rename_replacing(fresh, executable); !moved) {
    (void)files::rename_replacing(old, executable);
    return files::context_replacing(qm::Result<bool>(std::unexpected(std::move(moved.error()))),
                                    executable);
  }
  // The staged object is no longer needed once the swap is done, and an error removing it is
  // ignored.
  fs::remove(object, ec);
  return true;
}

qm::Result<void> restart(const fs::path& executable, const std::vector<std::string>& args) {
  // "--updated" goes before the kept arguments. The new process is started but not waited for.
  std::vector<std::string> all = {"--updated"};
  all.insert(all.end(), args.begin(), args.end());
  qm_os::ProcessOptions process;
  process.program = executable;
  process.args = std::move(all);
  auto child = qm_os::start_process(process);
  if (!child) {
    return std::unexpected(
        qm::Error("restarting the updated launcher", files::system_error(child.error())));
  }
  return {};
}

// True only when the launcher was replaced and its successor has been started. False means it was
// already up to date.
qm::Result<bool> self_update(const UpdateContext& context, UpdateProgress& progress) {
  if (!context.launcher) return qm::fail("this launcher doesn't update itself");
  std::string body = QM_TRY(http::fetch(context.agent, context.launcher->manifest_url));
  LauncherManifest m = QM_TRY(LauncherManifest::parse(body));
  bool replaced = QM_TRY(replace_launcher(context.agent, context.launcher->manifest_url, m,
                                          context.launcher->executable, context.install_dir,
                                          context.policy, progress));
  if (!replaced) return false;
  QM_TRY(restart(context.launcher->executable, context.launcher_args));
  return true;
}

}  // namespace qm_launcher::update

#pragma once
// Installing and updating the game from a native manifest, the update check, the launcher's
// self-update and starting the game client.
//
// An install downloads each distinct content once into the install folder's ".staging",
// verifies size and SHA-256, puts the files in place, removes what the old build had and the
// new one lacks, and writes the install record last. A lock on the install folder keeps two
// runs (a window and a headless run, say) from working in one folder at once.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "launcher/http.hpp"
#include "launcher/manifest.hpp"
#include "launcher/service_error.hpp"
#include "platform/os/file.hpp"

namespace qm_os {
class Child;
}

namespace qm_launcher::update {

using manifest::File;
using manifest::LauncherManifest;
using manifest::NativeManifest;

struct RetryPolicy {
  std::chrono::duration<double> base = std::chrono::milliseconds(500);  // doubles after each try
  unsigned workers = 8;
  std::uint32_t tries = 3;
};

enum class UpdatePhase : std::uint8_t {
  Checking = 0,
  Downloading = 1,
  Installing = 2,
  Starting = 3
};

// Shared by the run, its download workers and one reader. Counters are atomics read without a
// lock; the phase sits behind its own lock.
struct UpdateProgress {
  std::atomic<std::uint64_t> files{0};
  std::atomic<std::uint64_t> files_done{0};
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint64_t> bytes_done{0};
  std::atomic<std::uint64_t> bytes_kept{0};
  std::atomic<bool> cancel{false};

  UpdatePhase phase() const {
    std::lock_guard lock(phase_lock_);
    return phase_;
  }

 private:
  friend void set_phase(UpdateProgress& progress, UpdatePhase phase);
  mutable std::mutex phase_lock_;
  UpdatePhase phase_ = UpdatePhase::Checking;
};

void set_phase(UpdateProgress& progress, UpdatePhase phase);

// The error of a run stopped through `cancel` ("cancelled"); is_cancelled finds it in a chain.
qm::Error cancelled();

struct InstallPlan {
  std::vector<File> fetch;          // one entry per distinct sha256 among `place`
  std::vector<File> place;          // missing or different, manifest order
  std::vector<std::string> remove;  // old record's paths the manifest lacks, byte order
};

struct Installed {
  NativeManifest manifest;
  std::uint64_t files = 0;  // objects fetched
  std::uint64_t bytes = 0;  // bytes transferred in this run
};

struct LauncherPart {
  std::filesystem::path executable;
  std::string manifest_url;
};

struct UpdateContext {
  std::string server;
  std::string native_manifest_url;
  std::filesystem::path install_dir;
  std::vector<std::string> client_options;
  std::optional<LauncherPart> launcher;
  RetryPolicy policy;
  http::Agent agent = http::agent();
  // The running launcher's own arguments (program name left out), for its restart.
  std::vector<std::string> launcher_args;
};

// A window of (seconds, byte count) samples, oldest first, for the download speed.
class DownloadRate {
 public:
  void add_sample(double t, std::uint64_t b);
  std::optional<double> speed() const;
  std::size_t size() const { return samples_.size(); }

 private:
  std::deque<std::pair<double, std::uint64_t>> samples_;
};

// An exclusive hold on an install folder for one run; released when dropped.
class FolderLock {
 public:
  FolderLock() = default;

  // Never waits: "{} is being updated by another launcher run" when someone holds it.
  static qm::Result<FolderLock> take(const std::filesystem::path& install_dir);

 private:
  explicit FolderLock(qm_os::FileLock lock) : lock_(std::move(lock)) {}
  std::optional<qm_os::FileLock> lock_;
};

// ---- install -----------------------------------------------------------------------------
qm::Result<Installed> install(const http::Agent& agent, std::string_view manifest_url,
                              NativeManifest manifest, const std::filesystem::path& install_dir,
                              const RetryPolicy& policy, UpdateProgress& progress);
qm::Result<InstallPlan> plan(const std::filesystem::path& install_dir,
                             const NativeManifest& manifest);
std::optional<NativeManifest> read_record(const std::filesystem::path& install_dir);
qm::Result<std::uint64_t> fetch_file(const http::Agent& agent, std::string_view manifest_url,
                                     const File& file, const std::filesystem::path& staging,
                                     const RetryPolicy& policy, UpdateProgress& progress);

struct PoolShared {
  std::atomic<std::size_t> next{0};
  std::mutex error_lock;
  std::optional<qm::Error> first_error;
  std::atomic<std::uint64_t> transferred{0};
};
void download_pool(const http::Agent& agent, std::string_view manifest_url,
                   std::span<const File> fetch, const std::filesystem::path& staging,
                   const RetryPolicy& policy, UpdateProgress& progress, PoolShared& shared);
qm::Result<void> move_into_place(const std::filesystem::path& from,
                                 const std::filesystem::path& to);
// Gives a placed file its executable bit; manifests carry no mode.
qm::Result<void> make_executable(const std::filesystem::path& path);

// ---- update check ------------------------------------------------------------------------
struct PendingUpdate {
  std::string build;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::uint64_t arrived = 0;
  friend bool operator==(const PendingUpdate&, const PendingUpdate&) = default;
};

struct NativeCheck {
  NativeManifest manifest;
  std::optional<PendingUpdate> pending;
};

struct UpdateCheck {
  std::optional<std::string> installed;
  std::variant<NativeCheck, std::string> native = std::string();
  std::optional<PendingUpdate> launcher;
  // Outer: whether the health answered ok; inner: the build it gave.
  std::optional<std::optional<std::string>> health;
};

UpdateCheck check(const UpdateContext& context);
qm::Result<std::optional<PendingUpdate>> pending(const std::filesystem::path& install_dir,
                                                 const NativeManifest& manifest);
qm::Result<std::optional<PendingUpdate>> launcher_pending(const std::filesystem::path& executable,
                                                          const LauncherManifest& manifest,
                                                          const std::filesystem::path& install_dir);
std::uint64_t arrived(const std::filesystem::path& staging, std::span<const File> files);
std::optional<std::optional<std::string>> parse_health(const std::optional<std::string>& body);

// ---- starting the client -----------------------------------------------------------------
// Starts the manifest's client from the install folder with "--cooked", the cooked folder and
// `args`; writes `session`, when given, to its standard input and closes it. Does not wait.
qm::Result<void> start_client(const std::filesystem::path& install_dir,
                              const NativeManifest& manifest, const std::vector<std::string>& args,
                              std::optional<std::string_view> session);
// The arguments update::play gives the client after the cooked folder.
std::vector<std::string> play_arguments(const UpdateContext& context);
// Starts the client with `session_json` on its standard input, then wipes the text.
qm::Result<void> play(const UpdateContext& context, const NativeManifest& manifest,
                      std::string session_json);

// ---- self-update -------------------------------------------------------------------------
std::filesystem::path old_path(const std::filesystem::path& executable);
void remove_old(const std::filesystem::path& executable);
qm::Result<bool> replace_launcher(const http::Agent& agent, std::string_view manifest_url,
                                  const LauncherManifest& manifest,
                                  const std::filesystem::path& executable,
                                  const std::filesystem::path& install_dir,
                                  const RetryPolicy& policy, UpdateProgress& progress);
// Starts the replaced executable with "--updated" and `args`; context "restarting the updated
// launcher" on failure.
qm::Result<void> restart(const std::filesystem::path& executable,
                         const std::vector<std::string>& args);
qm::Result<bool> self_update(const UpdateContext& context, UpdateProgress& progress);

// Overwrites the text's whole buffer, spare capacity included, with zeros.
void wipe_text(std::string& text);

}  // namespace qm_launcher::update

#pragma once
// The launcher window's application: the App the engine runs. It holds everything the screens
// show, applies the results of background jobs at the start of each frame, builds the sign-in
// or the home screen into the frame's tree and carries out what the home screen asks for.
//
// There is no stored screen: what shows is derived anew each frame from the members, which the
// job results and the actions change. Everything here runs on the thread that owns the app
// (the main thread while it is created, the render thread after that) and never waits for a
// job; the jobs share only the inbox and the records held through shared pointers.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "engine/renderer.hpp"
#include "launcher/app/job_starter.hpp"
#include "launcher/jobs.hpp"
#include "launcher/preview_state.hpp"

namespace qm_launcher {

// An install or self-update that runs (no error) or has failed (its message).
struct InstallState {
  std::optional<std::string> error;
  std::shared_ptr<update::UpdateProgress> progress;
  InstallKind kind = InstallKind::Game;
};

// The open access-code entry.
struct CodeEntry {
  std::string text;
  std::optional<std::string> code_error;
  bool redeeming = false;
  // The entry has placed the keyboard focus in its field once.
  bool focus_given = false;
};

// What a home-screen builder asks for; carried out after the tree is built.
struct Action {
  struct Install {
    InstallKind kind = InstallKind::Game;
  };
  struct Dismiss {
    InstallKind kind = InstallKind::Game;
  };
  struct CancelInstall {};
  struct RetryInstall {};
  struct CloseInstallError {};
  struct CheckAgain {};
  struct Play {};
  struct SignOut {};
  struct OpenLink {
    std::string url;
  };
  struct ChooseBranch {
    std::size_t index = 0;
  };
  struct OpenCodeEntry {};
  struct Redeem {};
  struct CloseCodeEntry {};
  struct SetUpAccount {};
  struct CheckAccount {};

  using Value = std::variant<Install, Dismiss, CancelInstall, RetryInstall, CloseInstallError,
                             CheckAgain, Play, SignOut, OpenLink, ChooseBranch, OpenCodeEntry,
                             Redeem, CloseCodeEntry, SetUpAccount, CheckAccount>;
  Value value;

  template <class T>
  requires std::is_constructible_v<Value, T> Action(T v)
      : value(std::move(v)) {}  // NOLINT: each variant is an Action
};

// A branch table entry and the update context of its server (none without one).
struct BranchTarget {
  branch::Branch branch;
  std::optional<update::UpdateContext> target;
};

// The password buffer's fixed capacity: the field stops there, so the text never moves and
// leaves no copy behind.
inline constexpr std::size_t kPasswordBytes = 4096;

// What the sign-in mode byte means.
inline constexpr std::uint8_t kRestoring = 0;
inline constexpr std::uint8_t kSigningIn = 1;
inline constexpr std::uint8_t kSendingReset = 2;
inline constexpr std::uint8_t kWaitingForGoogle = 3;
inline constexpr std::uint8_t kSigningOut = 4;
inline constexpr std::uint8_t kIdle = 255;
// The account state byte while no check has answered.
inline constexpr std::uint8_t kAccountUnknown = 255;

inline constexpr std::string_view kNoServerYet = "this branch has no server yet";

// A branch's label in lists: " (not available yet)" added for a branch without a server.
std::string branch_label(std::span<const branch::Branch> table, std::size_t index);

class LauncherApp final : public qm_engine::App {
 public:
  // The normal window run: also starts the restore of the stored sign-in, the only job that
  // creation starts. A job thread that cannot be started is the error "failed to spawn
  // thread". Runs on the main thread.
  static qm::Result<std::unique_ptr<LauncherApp>> create(
      account::AccountContext account_context, std::vector<BranchTarget> branches,
      std::string feed_server, std::optional<std::filesystem::path> branch_file,
      std::string build_line, std::string desktop_auth_url,
      std::shared_ptr<JobStarter> starter = nullptr);
  // The common constructor; without an account context (the preview) no job ever starts.
  static std::unique_ptr<LauncherApp> init(std::string build_line,
                                           std::vector<branch::Branch> branches,
                                           std::string desktop_auth_url, bool dev_sign_in,
                                           std::shared_ptr<JobStarter> starter = nullptr);
  // One fixed screen state with sample data (launcher/preview/), for --preview: no account
  // context, so no job ever starts; `build_line` is shown at the foot of the sign-in panel.
  static std::unique_ptr<LauncherApp> preview(PreviewState state, std::string build_line,
                                              std::shared_ptr<JobStarter> starter = nullptr);

  LauncherApp(const LauncherApp&) = delete;
  LauncherApp& operator=(const LauncherApp&) = delete;
  // Wipes the password buffer.
  ~LauncherApp() override;

  // ---- App
  void frame(qm_ui::UiTree& tree) override;
  // True while results wait or work runs, and once after a frame that changed what it showed
  // after drawing it (an action, a start operation, a builder's write-back).
  bool needs_frame() override;
  bool wants_close() override { return close_window; }

  // ---- state machine
  void apply(jobs::JobResult result);
  void act(Action action);
  void start_restore();
  void start_sign_in();
  void start_feed();
  void start_update_check();
  void start_account_check();
  void start_install(InstallKind kind);
  void set_branch(std::size_t index);
  void follow_branch();
  std::optional<account::SetupRequest> setup_request() const;
  // The branch in use: the one named by `branch` when it is open, else the first open one,
  // else 0. Live always counts as open.
  std::size_t effective_branch() const;
  // A branch's status; an index past the list counts as Unconfirmed.
  branch::BranchStatus status_of(std::size_t index) const;

  // ---- for the screens
  JobStarter& jobs() { return *starter_; }
  // A builder changed a member after drawing it: the next frame must show it.
  void note_change() { changed_ = true; }

  // ---- shared services
  std::shared_ptr<jobs::Inbox> inbox = std::make_shared<jobs::Inbox>();
  std::shared_ptr<const account::AccountContext> account_context;
  std::vector<std::shared_ptr<const update::UpdateContext>> branch_targets;
  std::shared_ptr<std::atomic<bool>> google_cancel;

  // ---- branches
  std::vector<branch::Branch> branches;
  std::vector<branch::BranchStatus> branch_status;
  std::string branch = "live";
  std::optional<std::filesystem::path> branch_file;
  std::optional<std::size_t> update_branch;

  // ---- sign-in
  std::uint8_t sign_in_mode = kIdle;
  bool create_account = false;
  bool dev_sign_in = false;
  bool service_unreachable = false;
  bool focus_given = false;
  std::string email;
  std::string password;  // capacity kPasswordBytes, never grown
  std::string dev_name;
  std::optional<std::string> error;
  std::optional<std::string> notice;
  std::uint8_t notice_tone = 1;
  std::optional<account::SignedInAccount> account;
  std::string build_line;
  std::string desktop_auth_url;

  // ---- account and terms
  std::string terms_version;
  std::string invite_code;
  std::optional<std::string> region;
  std::optional<std::string> account_error;
  std::uint64_t account_epoch = 0;
  bool invite_required = false;
  bool terms_accepted = false;
  bool setting_up = false;
  std::uint8_t account_state = kAccountUnknown;

  // ---- updates, install and play
  std::optional<update::UpdateCheck> update;
  bool update_checking = false;
  bool game_update_dismissed = false;
  bool launcher_update_dismissed = false;
  std::optional<InstallState> install;
  update::DownloadRate download_rate;
  std::optional<double> preview_speed;  // bytes per second
  bool playing = false;
  std::optional<std::string> play_error;
  std::optional<CodeEntry> code_entry;
  std::optional<std::string> code_message;
  std::uint8_t branch_panel_state = 0;

  // ---- news
  std::vector<feed::FeedEntry> feed;
  std::optional<std::string> feed_server;
  std::map<std::string, thumbs::Image, std::less<>> thumbnails;
  std::optional<std::filesystem::path> thumbnail_dir;
  std::uint8_t news_filter = 0;

  // ---- closing: what wants_close() returns (a member cannot share the operation's name)
  bool close_window = false;

 private:
  explicit LauncherApp(std::shared_ptr<JobStarter> starter);

  void dismiss(InstallKind kind);
  void start_play();
  void start_sign_out();
  void start_redeem();
  void start_setup();
  // The update context of the branch in use, or null.
  std::shared_ptr<const update::UpdateContext> target_in_use() const;
  // The home of the branch in use when it has a server.
  std::optional<std::string> home_in_use() const;

  std::shared_ptr<JobStarter> starter_;
  bool changed_ = false;
};

}  // namespace qm_launcher

/*
 * Builds a LauncherApp for tests over a shared JobRecorder, with the real branch table for a dev
 * server on linux-x64, and renders every member a screen reads as a map from name to text. A case
 * snapshots members() before it applies a job result or an action and again after, and changes()
 * reduces the two snapshots to the entries whose text differs, in name order. The jobs the step
 * started come from the recorder's take(). The default AppUnderTest also installs an account
 * context, a target for branch 1 and a feed server, which is what lets actions start jobs. The
 * preview form stops before setting any of them.
 */
#pragma once
// Shared by the application's tests: an app over a job recorder with a branch table like the
// real one (Live without a server, Dev with one), and its members as text, so that a case
// states exactly which members a result or an action changed.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "launcher/app/launcher_app.hpp"
#include "launcher/app/tests/job_recorder.hpp"

namespace qm_launcher::testing {

// Used as the account home and as branch 1's update server. Recorded job lines repeat it, so
// expected job strings in the tests must match it exactly.
inline constexpr std::string_view kDevServer = "https://dev.example";
// Feed server the default AppUnderTest installs; each "feed server=..." job line carries it.
inline constexpr std::string_view kFeedServer = "https://feed.example";

// who_text renders this account as "dev:" followed by the name, which is how it appears in the
// account member and in job lines.
inline account::SignedInAccount dev_account(std::string name = "alice") {
  return {account::SignedInAccount::Dev{std::move(name)}};
}
inline account::SignedInAccount identity_account(std::string id, std::optional<std::string> email) {
  return {account::SignedInAccount::Identity{std::move(id), std::move(email)}};
}

// Platform, client and file list are fixed, so two manifests differ only by build.
inline update::NativeManifest manifest(std::string build) {
  return update::NativeManifest{
      .build = std::move(build), .platform = "linux-x64", .client = "client", .files = {}};
}

// An update check whose native part read `build`, with a pending game update when `pending`.
inline update::UpdateCheck checked(std::string build, std::optional<std::string> installed,
                                   std::optional<update::PendingUpdate> pending = std::nullopt) {
  // The launcher part stays unset, so update_text shows "launcher=none" for every check built
  // here.
  update::UpdateCheck check;
  check.installed = std::move(installed);
  check.native = update::NativeCheck{.manifest = manifest(build), .pending = std::move(pending)};
  // Health is set to the same build, so checked("b2", "b1") renders as "installed=b1
  // native=manifest:b2 launcher=none health=build:b2".
  check.health = std::optional<std::string>(build);
  return check;
}

struct AppUnderTest {
  // Shared with the app, so a test can call take() to read, and clear, the jobs the app started.
  std::shared_ptr<JobRecorder> jobs = std::make_shared<JobRecorder>();
  // Built in the constructor or moved in by the two-argument form.
  std::unique_ptr<LauncherApp> app;

  // With an account context (jobs start) unless `preview`.
  explicit AppUnderTest(bool preview = false, bool dev_sign_in = false) {
    // The last two arguments are the dev sign-in switch and the recorder that stands in as job
    // starter.
    app = LauncherApp::init("Launcher 0.1.0 · test", branch::table(kDevServer, "linux-x64"),
                            "https://dev.example/auth/desktop", dev_sign_in, jobs);
    if (preview) return;
    auto ctx = std::make_shared<account::AccountContext>();
    ctx->home = std::string(kDevServer);
    app->account_context = ctx;
    auto target = std::make_shared<update::UpdateContext>();
    target->server = std::string(kDevServer);
    // Only index 1 (Dev) gets a target, and it points at the dev server. Index 0 keeps whatever
    // init gave it.
    app->branch_targets[1] = target;
    app->feed_server = std::string(kFeedServer);
  }
  // Wraps an app made by LauncherApp::create, together with the recorder it was given.
  AppUnderTest(std::unique_ptr<LauncherApp> made, std::shared_ptr<JobRecorder> recorder)
      : jobs(std::move(recorder)), app(std::move(made)) {}
  LauncherApp& operator*() { return *app; }
  LauncherApp* operator->() { return app.get(); }
};

// Absent optionals print as "none", so a member that becomes empty shows up as the change
// "name=none".
inline std::string opt(const std::optional<std::string>& s) { return s ? *s : "none"; }

inline std::string update_text(const std::optional<update::UpdateCheck>& u) {
  if (!u) return "none";
  std::string native;
  // native holds either a NativeCheck or an error string. A pending game update appends
  // "+pending:<build>" after the manifest build.
  if (const auto* n = std::get_if<update::NativeCheck>(&u->native))
    native = "manifest:" + n->manifest.build + (n->pending ? "+pending:" + n->pending->build : "");
  else
    native = "error:" + std::get<std::string>(u->native);
  std::string health = "none";
  // health is a nested optional: the outer one absent prints "none", and an inner one absent
  // prints "no build".
  if (u->health) health = *u->health ? "build:" + **u->health : "no build";
  return fmt::format("installed={} native={} launcher={} health={}", opt(u->installed), native,
                     u->launcher ? u->launcher->build : "none", health);
}

// Every member a screen reads, as "name=value".
inline std::map<std::string, std::string> members(const LauncherApp& a) {
  std::map<std::string, std::string> m;
  // The account is shown through who_text, so only a change of identity alters this entry.
  m["account"] = a.account ? who_text(*a.account) : "none";
  m["account_epoch"] = std::to_string(a.account_epoch);
  m["account_error"] = opt(a.account_error);
  m["account_state"] = std::to_string(a.account_state);
  m["branch"] = a.branch;
  m["branch_status"] = statuses_text(a.branch_status);
  m["close_window"] = a.close_window ? "true" : "false";
  if (a.code_entry)
    m["code_entry"] = fmt::format("text={} error={} redeeming={}", a.code_entry->text,
                                  opt(a.code_entry->code_error), a.code_entry->redeeming);
  else
    m["code_entry"] = "none";
  m["code_message"] = opt(a.code_message);
  m["create_account"] = a.create_account ? "true" : "false";
  m["dev_name"] = a.dev_name;
  // Only the sample count is shown, which is enough to see a rate being filled or cleared without
  // comparing its values.
  m["download_rate"] = std::to_string(a.download_rate.size());
  m["email"] = a.email;
  m["error"] = opt(a.error);
  std::string titles;
  // Only titles, comma-joined, so a feed change is visible as a change of titles or their order.
  for (const auto& e : a.feed) titles += (titles.empty() ? "" : ",") + e.title;
  m["feed"] = titles;
  m["focus_given"] = a.focus_given ? "true" : "false";
  m["game_update_dismissed"] = a.game_update_dismissed ? "true" : "false";
  // Three states: no flag at all, a flag that is clear, and a flag that is set.
  m["google_cancel"] = a.google_cancel ? (a.google_cancel->load() ? "set" : "clear") : "none";
  if (a.install)
    m["install"] =
        fmt::format("{} {} cancel={}", a.install->kind == InstallKind::Game ? "game" : "launcher",
                    a.install->error ? "failed:" + *a.install->error : "running",
                    a.install->progress && a.install->progress->cancel.load());
  else
    m["install"] = "none";
  m["invite_code"] = a.invite_code;
  m["invite_required"] = a.invite_required ? "true" : "false";
  m["launcher_update_dismissed"] = a.launcher_update_dismissed ? "true" : "false";
  // The tone is folded into the notice text, so a change of tone alone shows up as a change of
  // notice.
  m["notice"] = a.notice ? fmt::format("{} (tone {})", *a.notice, a.notice_tone) : "none";
  m["password"] = a.password;
  m["play_error"] = opt(a.play_error);
  m["playing"] = a.playing ? "true" : "false";
  m["region"] = opt(a.region);
  m["service_unreachable"] = a.service_unreachable ? "true" : "false";
  m["setting_up"] = a.setting_up ? "true" : "false";
  m["sign_in_mode"] = std::to_string(a.sign_in_mode);
  m["terms_accepted"] = a.terms_accepted ? "true" : "false";
  m["terms_version"] = a.terms_version;
  std::string thumbs;
  // Each cached image appears as url:WxH. This relies on the map's key order, which keeps the text
  // stable.
  for (const auto& [url, image] : a.thumbnails)
    thumbs += fmt::format("{}{}:{}x{}", thumbs.empty() ? "" : ",", url, image.width, image.height);
  m["thumbnails"] = thumbs;
  m["update"] = update_text(a.update);
  m["update_branch"] = a.update_branch ? std::to_string(*a.update_branch) : "none";
  m["update_checking"] = a.update_checking ? "true" : "false";
  return m;
}

// The members whose text changed, as "name=new value", in name order.
inline std::vector<std::string> changes(const std::map<std::string, std::string>& before,
                                        const std::map<std::string, std::string>& after) {
  std::vector<std::string> out;
  // Both maps come from members(), which always sets the same keys, so only altered values are
  // reported. Walking the std::map gives name order, matching the order of the tables' expected
  // lines.
  for (const auto& [name, value] : after) {
    auto it = before.find(name);
    if (it == before.end() || it->second != value) out.push_back(name + "=" + value);
  }
  return out;
}

}  // namespace qm_launcher::testing

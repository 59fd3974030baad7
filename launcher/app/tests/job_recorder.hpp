#pragma once
// A JobStarter that starts nothing: it writes down each start as one line of text with the
// copies the job was given, so that tests read transitions as golden text.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "launcher/app/job_starter.hpp"

namespace qm_launcher::testing {

inline std::string who_text(const account::SignedInAccount& who) {
  if (const auto* dev = std::get_if<account::SignedInAccount::Dev>(&who.who))
    return "dev:" + dev->name;
  const auto& id = std::get<account::SignedInAccount::Identity>(who.who);
  return "id:" + id.user_id + (id.email ? "/" + *id.email : "");
}

inline std::string statuses_text(const std::vector<branch::BranchStatus>& statuses) {
  std::string out;
  for (auto s : statuses) {
    if (!out.empty()) out += ",";
    out += s == branch::BranchStatus::Open     ? "open"
           : s == branch::BranchStatus::Locked ? "locked"
                                               : "unconfirmed";
  }
  return out;
}

inline std::string keys_text(const std::vector<branch::Branch>& table) {
  std::string out;
  for (const auto& b : table) out += (out.empty() ? "" : ",") + b.key;
  return out;
}

class JobRecorder final : public JobStarter {
 public:
  // Every start so far, oldest first.
  std::vector<std::string> started;
  // What the last of some jobs shared with the app.
  std::shared_ptr<const std::atomic<bool>> google_cancel;
  std::shared_ptr<update::UpdateProgress> progress;
  std::shared_ptr<jobs::Inbox> inbox;

  // The starts since the last call.
  std::vector<std::string> take() { return std::exchange(started, {}); }

  void restore(Inbox in, Context) override { note(in, "restore"); }
  void sign_in(Inbox in, Context, std::string email, SecretText password, bool create) override {
    note(in, fmt::format("sign_in email={} password={} create={}", email, password.view(), create));
  }
  void dev_sign_in(Inbox in, Context, std::string name) override {
    note(in, "dev_sign_in name=" + name);
  }
  void reset_password(Inbox in, Context, std::string email) override {
    note(in, "reset_password email=" + email);
  }
  void google_sign_in(Inbox in, Context, std::string page_url,
                      std::shared_ptr<const std::atomic<bool>> cancel) override {
    google_cancel = std::move(cancel);
    note(in, "google_sign_in page=" + page_url);
  }
  void sign_out(Inbox in, Context) override { note(in, "sign_out"); }
  void branch_statuses(Inbox in, Context, account::SignedInAccount who,
                       std::vector<branch::Branch> table) override {
    note(in, fmt::format("branch_statuses who={} branches={}", who_text(who), keys_text(table)));
  }
  void check_account(Inbox in, Context, account::SignedInAccount who, std::string home,
                     std::uint64_t epoch) override {
    note(in, fmt::format("check_account who={} home={} epoch={}", who_text(who), home, epoch));
  }
  void finish_setup(Inbox in, Context, account::SignedInAccount who, std::string home,
                    std::string terms_version, account::SetupRequest request,
                    std::uint64_t epoch) override {
    std::string what = "accept";
    if (const auto* s = std::get_if<account::SetupRequest::SetUp>(&request.kind))
      what = fmt::format("setup(country={},code={})", s->country.value_or("-"),
                         s->invite_code.value_or("-"));
    note(in, fmt::format("finish_setup who={} home={} terms={} request={} epoch={}", who_text(who),
                         home, terms_version, what, epoch));
  }
  void redeem(Inbox in, Context, account::SignedInAccount who, std::vector<branch::Branch> table,
              std::string code, std::vector<branch::BranchStatus> statuses) override {
    note(in, fmt::format("redeem who={} code={} branches={} statuses={}", who_text(who), code,
                         keys_text(table), statuses_text(statuses)));
  }
  void feed(Inbox in, std::string server_url) override { note(in, "feed server=" + server_url); }
  void thumbnails(Inbox in, std::vector<std::string> urls,
                  std::optional<std::filesystem::path> cache_dir) override {
    note(in, fmt::format("thumbnails urls={} dir={}", fmt::join(urls, ","),
                         cache_dir ? cache_dir->string() : "-"));
  }
  void update_check(Inbox in, Target target, std::size_t branch) override {
    note(in, fmt::format("update_check branch={} server={}", branch, target->server));
  }
  void install(Inbox in, Target target, update::NativeManifest manifest,
               std::shared_ptr<update::UpdateProgress> p, InstallKind kind) override {
    progress = std::move(p);
    note(in, fmt::format("install kind={} build={} server={}",
                         kind == InstallKind::Game ? "game" : "launcher", manifest.build,
                         target->server));
  }
  void play(Inbox in, Context, account::SignedInAccount who, Target target,
            update::NativeManifest manifest) override {
    note(in, fmt::format("play who={} build={} server={}", who_text(who), manifest.build,
                         target->server));
  }
  void open_link(std::string url) override { started.push_back("open_link url=" + url); }

 private:
  void note(const Inbox& in, std::string line) {
    inbox = in;
    started.push_back(std::move(line));
  }
};

}  // namespace qm_launcher::testing

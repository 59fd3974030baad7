// The application's state machine under any sequence of job results and actions: results
// carry lists of any length, any texts and any indices; actions come in any order. After each
// step the branch in use lies inside the table, and no list is read past its end (the
// sanitizers see every read).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "launcher/app/tests/app_support.hpp"
#include "launcher/fuzz/fuzz_bytes.hpp"
#include "launcher/fuzz/shared_ui.hpp"
#include "ui/ui.hpp"

namespace {

using namespace qm_launcher;
using qm_launcher::fuzzing::FuzzBytes;
using qm_launcher::fuzzing::SharedUi;

// This input's suffix for picture names (the Ui is shared, launcher/fuzz/shared_ui.hpp).
std::string names;

std::vector<branch::BranchStatus> statuses(FuzzBytes& in) {
  std::vector<branch::BranchStatus> out(in.byte() % 5);
  for (auto& s : out) s = static_cast<branch::BranchStatus>(in.byte() % 3);
  return out;
}

account::SignedInAccount who(FuzzBytes& in) {
  if (in.flag()) return testing::dev_account(in.text(40));
  std::optional<std::string> email;
  if (in.flag()) email = in.text(40);
  return testing::identity_account(in.text(40), email);
}

std::optional<std::string> maybe_text(FuzzBytes& in) {
  if (in.flag()) return in.text();
  return std::nullopt;
}

// An epoch that is often the current one, so that results are not all dropped.
std::uint64_t epoch(FuzzBytes& in, const LauncherApp& app) {
  return in.flag() ? app.account_epoch : in.number(8);
}

std::size_t index(FuzzBytes& in) { return in.flag() ? in.byte() % 3 : in.number(8); }

update::UpdateCheck check(FuzzBytes& in) {
  update::UpdateCheck c;
  if (in.flag()) c.installed = in.text(20);
  if (in.flag()) {
    update::NativeCheck native{.manifest = testing::manifest(in.text(20)), .pending = {}};
    if (in.flag())
      native.pending = update::PendingUpdate{in.text(20), in.number(8), in.number(8), in.number(8)};
    c.native = std::move(native);
  } else {
    c.native = in.text();
  }
  if (in.flag()) c.launcher = update::PendingUpdate{in.text(20), in.number(2), in.number(8), 0};
  if (in.flag()) c.health = in.flag() ? std::optional<std::string>(in.text(20)) : std::nullopt;
  return c;
}

jobs::JobResult result(FuzzBytes& in, const LauncherApp& app) {
  switch (in.byte() % 13) {
    case 0: return jobs::SignedIn{who(in)};
    case 1: {
      account::RestoreFailure f;
      switch (in.byte() % 3) {
        case 0: f.why = account::RestoreFailure::Offline{}; break;
        case 1: f.why = account::RestoreFailure::NotSignedIn{}; break;
        default: f.why = in.text(); break;
      }
      return jobs::SignInFailed{std::move(f)};
    }
    case 2: return jobs::ResetSent{};
    case 3: return jobs::SignedOut{in.flag()};
    case 4: return jobs::UpdateChecked{std::make_unique<update::UpdateCheck>(check(in)), index(in)};
    case 5: {
      const std::uint64_t e = epoch(in, app);
      if (in.flag()) return jobs::AccountChecked{std::unexpected(in.text()), e};
      return jobs::AccountChecked{
          account::AccountStatus{in.text(20), in.flag(),
                                 static_cast<account::AccountState>(in.byte() % 3)},
          e};
    }
    case 6: {
      const std::uint64_t e = epoch(in, app);
      if (in.flag()) return jobs::AccountSetUp{{}, e};
      return jobs::AccountSetUp{std::unexpected(account::SetupError{in.text(), in.flag()}), e};
    }
    case 7: return jobs::BranchStatuses{statuses(in)};
    case 8: {
      branch::RedeemOutcome o;
      o.kind = static_cast<branch::RedeemOutcome::Kind>(in.byte() % 6);
      o.reason = static_cast<branch::RefusalReason>(in.byte() % 3);
      for (int n = in.byte() % 4; n > 0; --n) o.accepted.push_back(index(in));
      return jobs::Redeemed{statuses(in), std::move(o)};
    }
    case 9: {
      std::vector<feed::FeedEntry> entries(in.byte() % 6);
      for (auto& e : entries) {
        e.kind = static_cast<feed::FeedKind>(in.byte() % 6);
        e.title = in.text(40);
        e.body = in.text(60);
        if (in.flag()) e.link = feed::FeedLink{in.text(30), "example.com"};
        if (in.flag()) e.thumbnail = in.text(30) + names;
      }
      return jobs::Feed{std::move(entries)};
    }
    case 10: {
      jobs::Thumbnail t{in.text(30) + names, std::nullopt};
      if (in.flag()) {
        thumbs::Image image{.rgba = {}, .width = in.byte() % 9u, .height = in.byte() % 9u};
        // Sometimes bytes that do not match the size.
        image.rgba.assign(image.width * image.height * 4 + (in.flag() ? in.byte() % 5 : 0),
                          in.byte());
        t.image = std::move(image);
      }
      return t;
    }
    case 11: {
      jobs::Installed r;
      if (in.flag())
        r.outcome = in.flag();
      else
        r.outcome = std::unexpected(in.text());
      r.cancelled = in.flag();
      return r;
    }
    default:
      if (in.flag()) return jobs::Played{};
      return jobs::Played{std::unexpected(in.text())};
  }
}

Action action(FuzzBytes& in) {
  const auto kind = static_cast<InstallKind>(in.byte() % 2);
  switch (in.byte() % 15) {
    case 0: return Action::Install{kind};
    case 1: return Action::Dismiss{kind};
    case 2: return Action::CancelInstall{};
    case 3: return Action::RetryInstall{};
    case 4: return Action::CloseInstallError{};
    case 5: return Action::CheckAgain{};
    case 6: return Action::Play{};
    case 7: return Action::SignOut{};
    case 8: return Action::OpenLink{in.text(30)};
    case 9: return Action::ChooseBranch{index(in)};
    case 10: return Action::OpenCodeEntry{};
    case 11: return Action::Redeem{};
    case 12: return Action::CloseCodeEntry{};
    case 13: return Action::SetUpAccount{};
    default: return Action::CheckAccount{};
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static SharedUi shared(nullptr);
  constexpr qm_ui::Viewport kView{1280, 720, 1, 1};
  FuzzBytes in(data, size);
  testing::AppUnderTest t(in.flag());
  LauncherApp& app = *t;
  shared.start_input();
  names = shared.name_suffix();
  for (int step = 0; step < 64 && !in.empty(); ++step) {
    switch (in.byte() % 8) {
      case 0:
      case 1: app.apply(result(in, app)); break;
      case 2: app.inbox->post(result(in, app)); break;
      case 3:
      case 4: app.act(action(in)); break;
      case 5: shared.frame(app, kView, 0.1); break;
      case 6:
        app.email = in.text(40);
        {
          // Copied into the reserved buffer, as the field does, never moved in.
          const std::string typed = in.text(40);
          app.password.assign(typed.data(), typed.size());
        }
        app.dev_sign_in = in.flag();
        app.start_sign_in();
        break;
      default:
        app.terms_accepted = in.flag();
        app.invite_code = in.text(20);
        app.region = maybe_text(in);
        app.branch = in.text(8);
        (void)app.setup_request();
        break;
    }
    if (app.effective_branch() >= app.branches.size()) std::abort();
    if (app.update_branch && *app.update_branch >= app.branches.size()) std::abort();
    if (app.install && !app.install->progress) std::abort();
    if (app.password.capacity() < kPasswordBytes) std::abort();
    (void)app.needs_frame();
    t.jobs->take();
  }
  return 0;
}

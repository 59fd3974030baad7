// The sign-in screen's panel: the restoring view, the Google waiting view, the development
// form and the e-mail form, with their notices. The forms start their work themselves: the
// sign-in through the app, the reset mail and the Google sign-in as jobs of their own.
#include <atomic>
#include <memory>

#include "launcher/app/launcher_app.hpp"
#include "launcher/screen/looks.hpp"
#include "launcher/screen/screen.hpp"
#include "ui/widgets/form.hpp"

namespace qm_launcher::screen {

using namespace looks;
namespace w = qm_ui::widgets;
using qm_ui::TextStyle;
using qm_ui::UiTree;

namespace {

constexpr std::string_view kPlaceholderEmail = "pilot@example.com";

// Any sign-in mode other than kIdle counts as busy, for example kRestoring, kSigningIn,
// kSendingReset or kWaitingForGoogle. The forms disable their fields and buttons on it, and the
// submit paths check it again.
bool busy(const LauncherApp& app) { return app.sign_in_mode != kIdle; }

// Used by the restoring and Google waiting views. It builds a centred row keyed `key` with a
// 12-point gap, holding an accent ring loader followed by `text` as a note.
void spinner_row(UiTree& tree, std::string_view key, std::string_view text) {
  with_children(tree, centred_row(tree, key, 12), [&] {
    w::loader(
        tree,
        w::Loader{.kind = w::LoaderKind::Ring, .size = w::Size::Medium, .tone = w::Tone::Accent});
    tree.styled_text(TextStyle::Note, text);
  });
}

// Moves the keyboard focus into the form's first field once, until the next sign-out.
void first_focus(LauncherApp& app, UiTree& tree, std::string_view key) {
  // The app.focus_given latch limits the focus request to one frame. Without it, focus would be
  // requested for the first field again on every frame.
  if (app.focus_given) return;
  // The id is made from the current open parent and `key`. So this must run inside the same parent
  // the field is later pushed into, with the same key, as both forms do just before their first
  // w::field call.
  tree.focus(qm_ui::node_id(tree.parent_id(), key));
  app.focus_given = true;
}

// Maps app.notice_tone: 1 is Success, 2 is Warning and 3 is Error. 0 and any other value fall back
// to Info.
w::NoticeKind tone_kind(std::uint8_t tone) {
  switch (tone) {
    case 1: return w::NoticeKind::Success;
    case 2: return w::NoticeKind::Warning;
    case 3: return w::NoticeKind::Error;
    default: return w::NoticeKind::Info;
  }
}

}  // namespace

// Shows up to three notices in a fixed order: the unreachable-service warning with its retry
// button, then app.error, then app.notice. Each notice is independent, so all three can appear
// together.
void account_notices(LauncherApp& app, UiTree& tree) {
  if (app.service_unreachable) {
    w::notice(tree,
              w::Notice{.key = "offline",
                        .body = "Couldn\u2019t reach the sign-in service. Check your connection.",
                        .kind = w::NoticeKind::Warning});
    const auto retry = w::button(tree, w::Button{.key = "retry",
                                                 .label = "Try again",
                                                 .variant = w::Variant::Ghost,
                                                 .size = w::Size::Small});
    // Unlike the home screen's Actions, the restore starts right here, while the tree is still
    // being built.
    if (retry.clicked) app.start_restore();
  }
  if (app.error)
    w::notice(tree, w::Notice{.key = "error", .body = *app.error, .kind = w::NoticeKind::Error});
  if (app.notice)
    w::notice(tree,
              w::Notice{.key = "notice", .body = *app.notice, .kind = tone_kind(app.notice_tone)});
}

void restoring_view(UiTree& tree) {
  tree.heading(2, "Signing you in");
  spinner_row(tree, "restoring", "Checking your saved sign-in");
}

void google_waiting_view(LauncherApp& app, UiTree& tree) {
  tree.heading(2, "Continue in your browser");
  tree.styled_text(TextStyle::Body,
                   "Google sign-in opened in your browser. Finish there and you\u2019ll come back "
                   "here.");
  spinner_row(tree, "waiting", "Waiting for Google \u00b7 up to two minutes");
  // The button is never disabled. Its click only sets the flag that sign_in_form stored in
  // app.google_cancel when it started the Google job, and the mode stays kWaitingForGoogle until
  // that job reports back.
  const auto cancel = w::button(tree, w::Button{.key = "cancel-google",
                                                .label = "Cancel",
                                                .variant = w::Variant::Ghost,
                                                .size = w::Size::Medium});
  // The job sees the flag and ends; its result brings the form back.
  if (cancel.clicked && app.google_cancel) app.google_cancel->store(true);
}

// A single name field and a button. Either an activation of the field or a click on the button
// starts the sign-in, using app.dev_name as it stands.
void dev_sign_in_form(LauncherApp& app, UiTree& tree) {
  const bool is_busy = busy(app);
  tree.heading(2, "Dev sign-in");
  tree.styled_text(TextStyle::Body,
                   "Any name is an account on this server. Two launchers can be two accounts.");
  account_notices(app, tree);
  // Requested before the field is pushed, under the same parent and key "dev-name".
  first_focus(app, tree, "dev-name");
  const auto name = w::field(tree,
                             w::Field{.key = "dev-name",
                                      .placeholder = "account name",
                                      .label = "Account name",
                                      .disabled = is_busy},
                             app.dev_name);
  const auto submit =
      w::button(tree, w::Button{.key = "dev-submit", .label = "Sign in", .disabled = is_busy});
  // The busy check repeats the buttons' disabled state here, so no second sign-in starts while any
  // sign-in step is running.
  if (!is_busy && (name.flags.clicked || submit.clicked)) app.start_sign_in();
}

namespace {

// One link button inside a container of its own.
qm_ui::InteractionFlags link_box(UiTree& tree, std::string_view box, std::string_view key,
                                 std::string_view label, bool disabled, bool is_busy) {
  // The flags are set inside the keyed container `box` and returned from it. Only the button's own
  // interaction is reported, not the container's.
  qm_ui::InteractionFlags flags;
  with_children(tree, keyed(tree, box), [&] {
    flags = w::button(tree, w::Button{.key = key,
                                      .label = label,
                                      .variant = w::Variant::Ghost,
                                      .size = w::Size::Small,
                                      .disabled = disabled,
                                      .busy = is_busy});
  });
  return flags;
}

}  // namespace

qm_ui::InteractionFlags forgot_box(LauncherApp& app, UiTree& tree) {
  // Disabled during every busy mode, but it shows as busy only while the reset mail is being sent.
  return link_box(tree, "forgot-box", "forgot", "Forgot password?", busy(app),
                  app.sign_in_mode == kSendingReset);
}

qm_ui::InteractionFlags switch_box(LauncherApp& app, UiTree& tree) {
  // The label follows create_account, so the same button switches in both directions. It never
  // shows as busy.
  return link_box(tree, "switch-box", "switch",
                  app.create_account ? "I have an account" : "Create account", busy(app), false);
}

// The links row: (forgot, switch) clicked.
std::pair<bool, bool> sign_in_links(LauncherApp& app, UiTree& tree) {
  // With SpaceBetween, "forgot" sits at the left edge and "switch" at the right. While creating an
  // account there is no forgot link, and the switch button stands alone.
  qm_ui::Node row = centred_row(tree, "links", 8);
  row.layout.justify_content = qm_ui::layout::Justify::SpaceBetween;
  std::pair<bool, bool> clicked{false, false};
  with_children(tree, std::move(row), [&] {
    // There is no reset link in account creation, so clicked.first stays false there.
    if (!app.create_account) clicked.first = forgot_box(app, tree).clicked;
    clicked.second = switch_box(app, tree).clicked;
  });
  return clicked;
}

void sign_in_form(LauncherApp& app, UiTree& tree) {
  const bool is_busy = busy(app);
  tree.heading(2, app.create_account ? "Create account" : "Sign in to play");
  // The introductory line shows only when no notice, error or unreachable warning will follow it,
  // so at most one kind of message fills that space.
  if (!app.service_unreachable && !app.error && !app.notice)
    tree.styled_text(TextStyle::Body,
                     "Your pilot and progress live on the server, tied to your account.");
  account_notices(app, tree);
  first_focus(app, tree, "email");
  const auto email = w::field(
      tree,
      w::Field{
          .key = "email", .placeholder = kPlaceholderEmail, .label = "Email", .disabled = is_busy},
      app.email);
  // The entry is masked and capped at kPasswordBytes, and it is written into app.password.
  const auto password = w::field(tree,
                                 w::Field{.key = "password",
                                          .label = "Password",
                                          .disabled = is_busy,
                                          .masked = true,
                                          .max_bytes = kPasswordBytes},
                                 app.password);
  const auto submit =
      w::button(tree, w::Button{.key = "submit",
                                .label = app.create_account ? "Create account" : "Sign in",
                                .disabled = is_busy,
                                .busy = app.sign_in_mode == kSigningIn});
  const auto [forgot, flip] = sign_in_links(app, tree);
  w::divider(tree, w::Divider{.label = "or"});
  const auto google = w::button(tree, w::Button{.key = "google",
                                                .label = "Sign in with Google",
                                                .variant = w::Variant::Ghost,
                                                .disabled = is_busy});

  // At most one per frame, in this order.
  if ((email.flags.clicked || password.flags.clicked || submit.clicked) && !is_busy) {
    // Activating either field counts the same as clicking submit.
    app.start_sign_in();
  } else if (forgot) {
    // The address is copied from app.email before the check. Without an account_context the click
    // is dropped and nothing in the app changes.
    std::string address = app.email;
    if (!app.account_context) return;
    // The mode is set before the job starts, so from the next frame the forgot link shows as busy
    // and every field is disabled. The stale error and notice are cleared so only the job's
    // outcome shows.
    app.sign_in_mode = kSendingReset;
    app.error.reset();
    app.notice.reset();
    app.jobs().reset_password(app.inbox, app.account_context, std::move(address));
    app.note_change();
  } else if (flip) {
    // Switching forms also clears the error and notice, so a message from one form never shows
    // under the other.
    app.create_account = !app.create_account;
    app.error.reset();
    app.notice.reset();
    app.note_change();
  } else if (google.clicked) {
    // The new flag is stored in app.google_cancel before the account_context check. An early
    // return therefore still replaces the previous flag, which google_waiting_view uses to signal
    // cancellation.
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    app.google_cancel = cancel;
    std::string page = app.desktop_auth_url;
    if (!app.account_context) return;
    // The next frame's sign_in_frame picks google_waiting_view from this mode.
    app.sign_in_mode = kWaitingForGoogle;
    app.error.reset();
    app.notice.reset();
    // The job and app.google_cancel share the same flag, so a store from the waiting view's Cancel
    // button reaches the running job.
    app.jobs().google_sign_in(app.inbox, app.account_context, std::move(page), std::move(cancel));
    app.note_change();
  }
}

// The "top" and "bottom" keyed nodes both grow with weight 1, which centres the body vertically
// between them. The build line is pushed last, at the foot of the panel.
void sign_in_frame(LauncherApp& app, UiTree& tree, qm_ui::Node panel) {
  with_children(tree, std::move(panel), [&] {
    qm_ui::Node top = keyed(tree, "top");
    top.layout.flex_grow = 1;
    tree.push(std::move(top));
    qm_ui::Node body = column(tree, "body");
    gap(body.layout, 12);
    with_children(tree, std::move(body), [&] {
      tree.styled_text(TextStyle::Eyebrow, "Cindral Space / Launcher");
      // The order decides which view wins: restoring beats waiting for Google, and both beat the
      // dev and e-mail forms. The dev flag only chooses between the two forms.
      if (app.sign_in_mode == kRestoring)
        restoring_view(tree);
      else if (app.sign_in_mode == kWaitingForGoogle)
        google_waiting_view(app, tree);
      else if (app.dev_sign_in)
        dev_sign_in_form(app, tree);
      else
        sign_in_form(app, tree);
    });
    qm_ui::Node bottom = keyed(tree, "bottom");
    bottom.layout.flex_grow = 1;
    tree.push(std::move(bottom));
    tree.styled_text(TextStyle::Note, app.build_line);
  });
}

void sign_in_panel(LauncherApp& app, UiTree& tree) {
  qm_ui::Node panel = column(tree, "panel");
  // A fixed 460-point width at full height, with grow and shrink both 0, so the art beside it
  // takes all remaining width.
  panel.layout.size = {pt(460), pct(1)};
  panel.layout.padding = edges(40, 28);
  panel.layout.flex_grow = 0;
  panel.layout.flex_shrink = 0;
  panel.style.fill = qm_ui::fill::Solid{kPanel};
  panel.style.left_rule = qm_ui::Stroke{kLine, 1};
  sign_in_frame(app, tree, std::move(panel));
}

}  // namespace qm_launcher::screen

// The terms column: shown while the branch's game server does not yet know the account or the
// player has not accepted its current terms, or when the account check failed.
#include <fmt/format.h>

#include "launcher/app/launcher_app.hpp"
#include "launcher/screen/looks.hpp"
#include "launcher/screen/screen.hpp"

namespace qm_launcher::screen {

using namespace looks;
namespace w = qm_ui::widgets;
using qm_ui::TextStyle;
using qm_ui::UiTree;

namespace {

// terms_text prints these in table order, numbered from 1.
constexpr std::string_view kPoints[] = {
    "Cindral Space is in development. Your pilot, progress and account may be reset or "
    "removed.",
    "Be decent to other players. Harassment, cheating and exploiting bugs are not allowed.",
    "Your account holds your email, your country as your device reports it, and when you "
    "accepted these terms.",
};

// Builds a bordered, tinted box holding a title row with a "Provisional" badge, a note, and the
// numbered points.
void terms_text(UiTree& tree) {
  qm_ui::Node box = column(tree, "terms-text");
  box.layout.padding = edges(16, 12);
  gap(box.layout, 8);
  box.style.fill = qm_ui::fill::Solid{alpha(kBackground, 0.6f)};
  box.style.border = qm_ui::Stroke{kLine, 1};
  box.style.radius = 3;
  with_children(tree, std::move(box), [&] {
    with_children(tree, centred_row(tree, "terms-top", 10), [&] {
      tree.text("Terms of play", looks::title());
      w::badge(tree, w::Badge{.label = "Provisional", .tone = w::Tone::Warm});
    });
    tree.styled_text(TextStyle::Note,
                     "Placeholder text. The real terms of play are not written yet; this stands "
                     "in for them while Cindral Space is in development.");
    // i + 1 makes the list start at 1. For example, the second entry is shown as "2. Be decent to
    // other players. …".
    for (std::size_t i = 0; i < std::size(kPoints); ++i)
      tree.text(fmt::format("{}. {}", i + 1, kPoints[i]), looks::body());
  });
}

}  // namespace

// app.account_state is a raw byte. It is compared with kAccountUnknown and with casts of
// account::AccountState, which picks one of three headings: failed check, changed terms, or first
// acceptance.
void terms_card(LauncherApp& app, UiTree& tree, std::vector<Action>& actions) {
  const std::uint8_t state = app.account_state;
  qm_ui::Node card = column(tree, "terms");
  card.layout.padding = edges(16, 16);
  gap(card.layout, 10);
  card.layout.flex_shrink = 0;
  card.style = looks::card();
  with_children(tree, std::move(card), [&] {
    tree.styled_text(TextStyle::Eyebrow, "Cindral Space / Account");
    // Inside the card, an unknown state means the check failed.
    if (state == kAccountUnknown) {
      tree.text("Couldn\u2019t check your account", looks::title());
      tree.text("The branch server has to confirm your account before you can play.",
                looks::body());
    } else if (state == static_cast<std::uint8_t>(account::AccountState::TermsChanged)) {
      tree.text("The terms have changed", looks::title());
      tree.text(
          "Read and agree to the new terms of play to keep playing. Your pilot and progress are "
          "untouched.",
          looks::body());
    } else {
      tree.text("Accept the terms", looks::title());
      tree.text("One step before you play: agree to the terms of play.", looks::body());
    }
    // The account error shows in every state, including the failed-check view.
    if (app.account_error)
      w::notice(tree, w::Notice{.key = "terms-error",
                                .body = *app.account_error,
                                .kind = w::NoticeKind::Error});
    // A failed check offers only "Check again" and returns early, before the terms text, the
    // checkbox and the accept button.
    if (state == kAccountUnknown) {
      if (w::button(tree, w::Button{.key = "check-terms",
                                    .label = "Check again",
                                    .variant = w::Variant::Ghost,
                                    .size = w::Size::Small})
              .clicked)
        actions.push_back(Action::CheckAccount{});
      return;
    }
    bool invite_activated = false;
    // The region line and the optional access-code field appear only for an account the server has
    // no record of, not when the terms have changed.
    if (state == static_cast<std::uint8_t>(account::AccountState::NoRecord)) {
      tree.styled_text(TextStyle::Note,
                       app.region
                           ? fmt::format("Region: {}, as your device reports it", *app.region)
                           : std::string("Region: not given"));
      // Activating the access-code field submits just as the accept button does (see the final
      // check below).
      if (app.invite_required)
        invite_activated = w::field(tree,
                                    w::Field{.key = "invite-code",
                                             .placeholder = "XXXX-XXXX",
                                             .label = "Access code",
                                             .disabled = app.setting_up},
                                    app.invite_code)
                               .flags.clicked;
    }
    terms_text(tree);
    w::checkbox(
        tree,
        w::Checkbox{.key = "agree", .label = "I agree to the Terms", .disabled = app.setting_up},
        app.terms_accepted);
    // A missing setup request disables the accept button, while setting_up shows it as busy.
    const bool ready = app.setup_request().has_value();
    const auto accept = w::button(tree, w::Button{.key = "accept-terms",
                                                  .label = "Accept and continue",
                                                  .disabled = !ready,
                                                  .busy = app.setting_up});
    // Checked again at the moment of the click.
    if ((accept.clicked || invite_activated) && app.setup_request())
      actions.push_back(Action::SetUpAccount{});
  });
}

// A zero basis with grow 1 and a zero minimum size lets the column take the remaining space and
// shrink below its content's size.
void terms_column(LauncherApp& app, UiTree& tree, std::vector<Action>& actions) {
  qm_ui::Node col = column(tree, "terms-column");
  gap(col.layout, 16);
  col.layout.min_size = {pt(0), pt(0)};
  col.layout.flex_basis = pt(0);
  col.layout.flex_grow = 1;
  with_children(tree, std::move(col), [&] { terms_card(app, tree, actions); });
}

}  // namespace qm_launcher::screen

// The home screen's frame: header with the badge and the account, the main area (terms or
// news beside the side column), the server status card and the footer; and the feature-art
// panel of the signed-out screen.
#include "base/utf8.hpp"
#include "launcher/app/launcher_app.hpp"
#include "launcher/progress_text.hpp"
#include "launcher/screen/art.hpp"
#include "launcher/screen/looks.hpp"
#include "launcher/screen/screen.hpp"

namespace qm_launcher::screen {

using namespace looks;
namespace w = qm_ui::widgets;
using qm_ui::TextStyle;
using qm_ui::UiTree;
using qm_ui::layout::Align;
using qm_ui::layout::Position;

namespace {

// The badge's height in the header; its width keeps the picture's 119 : 128.
constexpr float kBadgeHeight = 44;
// 44 × 119 / 128 = 40.90625 points, so the badge is drawn at the file's own aspect ratio.
constexpr float kBadgeWidth = kBadgeHeight * 119.0f / 128.0f;

// Registers each picture once under its name and returns its slot; the lambda runs only when the
// name is not yet registered. Any name other than "badge" gets the feature art. The news hero
// registers the same picture under "feature", so both screens share one slot.
std::uint32_t image_slot(UiTree& tree, std::string_view name) {
  if (name == "badge")
    return tree.images.get_or_insert_with(name, [] { return ui_image(badge_image()); });
  return tree.images.get_or_insert_with(name, [] { return ui_image(feature_image()); });
}

}  // namespace

// ---------------------------------------------------------------- header
std::string account_label(const LauncherApp& app) {
  // With no signed-in account the label is empty, but header_bar still pushes the text node, just
  // blank.
  if (!app.account) return {};
  // The e-mail address and user id come from the identity service.
  if (const auto* dev = std::get_if<account::SignedInAccount::Dev>(&app.account->who))
    return qm::utf8::escape_controls(dev->name);
  // Any account that is not the developer kind is read as an identity. It shows the e-mail when
  // one is known, else the user id, with control characters escaped before display.
  const auto& id = std::get<account::SignedInAccount::Identity>(app.account->who);
  return qm::utf8::escape_controls(id.email ? *id.email : id.user_id);
}

void header_bar(LauncherApp& app, UiTree& tree, std::vector<Action>& actions) {
  // The brand row grows to take the spare width, which pushes the account group to the right end.
  // flex_shrink 0 keeps the bar at full height when the window is short.
  qm_ui::Node top = centred_row(tree, "top", 16);
  top.layout.padding = edges(28, 12);
  top.layout.flex_shrink = 0;
  top.style.fill = qm_ui::fill::Solid{kPanel};
  top.style.bottom_rule = qm_ui::Stroke{kLine, 1};
  with_children(tree, std::move(top), [&] {
    qm_ui::Node brand = centred_row(tree, "brand", 0);
    brand.layout.flex_grow = 1;
    with_children(tree, std::move(brand), [&] {
      // The badge has a fixed size and never shrinks, so the picture is not distorted when the
      // brand row is squeezed.
      qm_ui::Node badge = keyed(tree, "badge");
      badge.layout.size = {pt(kBadgeWidth), pt(kBadgeHeight)};
      badge.layout.flex_shrink = 0;
      badge.content = qm_ui::content::Image{image_slot(tree, "badge"), true};
      tree.push(std::move(badge));
    });
    with_children(tree, centred_row(tree, "account", 10), [&] {
      w::status_dot(tree, w::StatusDot{.pulsing = false, .tone = w::Tone::Good});
      tree.text(account_label(app), looks::account());
      // Sign-out is refused while any sign-in step, an install or a running game is in progress;
      // it shows busy only during the sign-out itself.
      const auto out = w::button(
          tree, w::Button{.key = "sign-out",
                          .label = "Sign out everywhere",
                          .variant = w::Variant::Ghost,
                          .size = w::Size::Small,
                          .disabled = app.sign_in_mode != kIdle || app.install || app.playing,
                          .busy = app.sign_in_mode == kSigningOut});
      // The click only becomes an Action for the caller to handle; nothing in the app changes
      // here.
      if (out.clicked) actions.push_back(Action::SignOut{});
    });
  });
}

void header(LauncherApp& app, UiTree& tree, std::vector<Action>& actions) {
  header_bar(app, tree, actions);
}

// ---------------------------------------------------------------- status card
StatusInputs status_inputs(const LauncherApp& app) {
  StatusInputs in;
  // With no branch chosen, branch 0 is assumed, and an index past the list counts as no server.
  // For example, an empty update_branch with an empty branch list gives NoServer.
  const std::size_t i = app.update_branch.value_or(0);
  const bool has_server = i < app.branches.size() && app.branches[i].server.has_value();
  // The installed build is filled whenever a check exists, whatever the server state, so the card
  // still shows it when the server is offline.
  if (app.update) in.installed_build = app.update->installed;
  // Order matters. A branch without a server reads NoServer before the check is looked at; then no
  // check means Checking, and a check without health means Offline. Only with health is the server
  // build copied.
  if (!has_server) {
    in.server = StatusInputs::Server::NoServer;
  } else if (!app.update) {
    in.server = StatusInputs::Server::Checking;
  } else if (!app.update->health) {
    in.server = StatusInputs::Server::Offline;
  } else {
    in.server = StatusInputs::Server::Online;
    in.server_build = *app.update->health;
  }
  return in;
}

// A row with the label at its start and the value at its end, pushed apart by SpaceBetween.
void build_row(UiTree& tree, std::string_view key, std::string_view label, std::string_view value) {
  qm_ui::Node row = centred_row(tree, key, 8);
  row.layout.justify_content = qm_ui::layout::Justify::SpaceBetween;
  with_children(tree, std::move(row), [&] {
    tree.styled_text(TextStyle::Note, label);
    tree.text(value, looks::value());
  });
}

// Draws only from StatusInputs, so the card can be built from any inputs without touching the app.
void status_card(UiTree& tree, std::string_view key, const StatusInputs& in) {
  using Server = StatusInputs::Server;
  qm_ui::Node card = column(tree, key);
  card.layout.padding = edges(16, 16);
  gap(card.layout, 10);
  card.style = looks::card();
  with_children(tree, std::move(card), [&] {
    tree.styled_text(TextStyle::Eyebrow, "Server");
    // The defaults are the Online look; the switch overrides them for the other three states only.
    std::string_view state = "Online";
    w::Tone tone = w::Tone::Good;
    switch (in.server) {
      case Server::NoServer: state = "Not available yet", tone = w::Tone::Dim; break;
      case Server::Checking: state = "Checking", tone = w::Tone::Dim; break;
      case Server::Offline: state = "Offline", tone = w::Tone::Danger; break;
      case Server::Online: break;
    }
    with_children(tree, centred_row(tree, "state", 10), [&] {
      // The dot pulses only while the server is online.
      w::status_dot(tree, w::StatusDot{.pulsing = in.server == Server::Online, .tone = tone});
      tree.text(state, looks::title());
    });
    // An em dash whenever the server is not online; online with no reported build shows "unknown".
    std::string server_build = "\u2014";
    if (in.server == Server::Online)
      server_build = in.server_build ? short_build(*in.server_build) : "unknown";
    build_row(tree, "server-build", "Server build", server_build);
    // No installed build reads "not installed"; otherwise short_build formats it.
    build_row(tree, "installed-build", "Installed build",
              in.installed_build ? short_build(*in.installed_build) : "not installed");
  });
}

void status_panel(LauncherApp& app, UiTree& tree) {
  status_card(tree, "status", status_inputs(app));
}

// ---------------------------------------------------------------- layout
void side_column(UiTree& tree, qm_ui::Node side, LauncherApp& app, std::vector<Action>& actions) {
  // The side column holds, in order, the status card, updates, a spacer and play. The spacer has
  // zero basis and grows, so it soaks up spare height and holds the play card at the bottom.
  with_children(tree, std::move(side), [&] {
    status_panel(app, tree);
    updates_panel(app, tree, actions);
    qm_ui::Node spacer = column(tree, "spacer");
    // A zero minimum lets the spacer shrink to nothing when the column's cards fill it.
    spacer.layout.min_size = {pt(0), pt(0)};
    spacer.layout.flex_basis = pt(0);
    spacer.layout.flex_grow = 1;
    tree.push(std::move(spacer));
    play_panel(app, tree, actions);
  });
}

void home_layout(LauncherApp& app, UiTree& tree, qm_ui::Node root, std::vector<Action>& actions) {
  // The root stacks the header, the main area and the footer top to bottom.
  root.layout.flex_direction = qm_ui::layout::FlexDirection::Column;
  root.style.fill = qm_ui::fill::Solid{kBackground};
  with_children(tree, std::move(root), [&] {
    header(app, tree, actions);
    qm_ui::Node main = keyed(tree, "main");
    main.layout.padding = edges(28, 20);
    gap(main.layout, 24);
    // Zero minimum and basis with grow 1 let the main area take exactly the height left between
    // header and footer, even when its contents are taller.
    main.layout.min_size = {pt(0), pt(0)};
    main.layout.flex_basis = pt(0);
    main.layout.flex_grow = 1;
    with_children(tree, std::move(main), [&] {
      // An account_state of 0 or 1, or an unknown state with an account error recorded, shows the
      // terms column. Any other state shows the news column, and the side column is built in both
      // cases.
      const bool terms = app.account_state == 0 || app.account_state == 1 ||
                         (app.account_state == kAccountUnknown && app.account_error);
      if (terms)
        terms_column(app, tree, actions);
      else
        news_column(app, tree, actions);
      qm_ui::Node side = column(tree, "side");
      // The side column keeps a fixed 380-point width and never shrinks; the terms or news column
      // takes the rest of the row.
      side.layout.size.width = pt(380);
      gap(side.layout, 12);
      side.layout.flex_shrink = 0;
      side_column(tree, std::move(side), app, actions);
    });
    qm_ui::Node footer = centred_row(tree, "footer", 0);
    footer.layout.padding = edges(28, 10);
    with_children(tree, std::move(footer), [&] { tree.text(app.build_line, looks::footer()); });
  });
}

// ---------------------------------------------------------------- feature art
void feature_art(UiTree& tree, qm_ui::Node panel) {
  // The picture and two gradient shades each fill the whole panel and are pushed in that order.
  // The caption is then placed absolutely, 44 points from the left and 40 from the bottom.
  with_children(tree, std::move(panel), [&] {
    qm_ui::Node image = fill_parent(tree, "image");
    image.content = qm_ui::content::Image{image_slot(tree, "feature"), false};
    tree.push(std::move(image));
    qm_ui::Node bottom = fill_parent(tree, "shade-bottom");
    bottom.style.fill =
        qm_ui::fill::Linear{180, 0.45f, 1, alpha(kBackground, 0), alpha(kBackground, 0.92f)};
    tree.push(std::move(bottom));
    qm_ui::Node edge = fill_parent(tree, "shade-edge");
    edge.style.fill =
        qm_ui::fill::Linear{90, 0.72f, 1, alpha(kBackground, 0), alpha(kPanel, 0.75f)};
    tree.push(std::move(edge));
    qm_ui::Node caption = column(tree, "caption");
    caption.layout.position = Position::Absolute;
    caption.layout.inset.left = pt(44);
    caption.layout.inset.bottom = pt(40);
    caption.layout.align_items = Align::FlexStart;
    gap(caption.layout, 10);
    with_children(tree, std::move(caption), [&] {
      tree.heading(2, "CINDRAL SPACE");
      with_children(tree, centred_row(tree, "provisional", 10), [&] {
        w::badge(tree, w::Badge{.label = "Provisional art", .tone = w::Tone::Warm});
        tree.styled_text(TextStyle::Note, "Native client capture \u00b7 stage 4 reel");
      });
    });
  });
}

// The signed-out screen's art panel takes its parent's full height and grows from a zero basis to
// take the spare width. It clips, so the absolutely placed layers stay inside it.
void feature_panel(UiTree& tree) {
  qm_ui::Node panel = keyed(tree, "feature");
  panel.layout.size.height = pct(1);
  panel.layout.flex_basis = pt(0);
  panel.layout.flex_grow = 1;
  panel.style.fill = qm_ui::fill::Solid{kBackground};
  panel.style.clip = true;
  feature_art(tree, std::move(panel));
}

}  // namespace qm_launcher::screen

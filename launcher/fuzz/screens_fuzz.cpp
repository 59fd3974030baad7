// The launcher's screens over whatever reaches them: a feed document through the feed reader,
// a thumbnail through the PNG decoder and the fitting, texts of any length and content (as
// the services hand them on: valid UTF-8), status lists of any length, progress counters,
// member bytes and a viewport size. Two frames are built, laid out and painted (by a Ui shared
// with other inputs, launcher/fuzz/shared_ui.hpp); sibling ids stay unique, every text stays
// valid UTF-8 and every rectangle finite.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "launcher/app/tests/app_support.hpp"
#include "launcher/feed.hpp"
#include "launcher/fuzz/fuzz_bytes.hpp"
#include "launcher/fuzz/shared_ui.hpp"
#include "launcher/thumbs.hpp"
#include "launcher/utf8.hpp"
#include "ui/fonts/launcher_fonts.hpp"
#include "ui/tests/ui_probe.hpp"
#include "ui/ui.hpp"

namespace {

using namespace qm_launcher;
using qm_launcher::fuzzing::FuzzBytes;
using qm_launcher::fuzzing::SharedUi;

std::string text(FuzzBytes& in, std::size_t max = 255) { return utf8::lossy(in.text(max)); }
std::optional<std::string> maybe(FuzzBytes& in, std::size_t max = 255) {
  if (in.flag()) return text(in, max);
  return std::nullopt;
}

std::uint8_t mode(FuzzBytes& in) {
  static constexpr std::uint8_t kModes[] = {0, 1, 2, 3, 4, 255};
  const std::uint8_t b = in.byte();
  return b < 200 ? kModes[b % 6] : b;
}

double any_double(FuzzBytes& in) {
  const std::uint64_t bits = in.number(8);
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

void fill(LauncherApp& a, FuzzBytes& in) {
  a.sign_in_mode = mode(in);
  a.create_account = in.flag();
  a.dev_sign_in = in.flag();
  a.service_unreachable = in.flag();
  a.error = maybe(in);
  a.notice = maybe(in);
  a.notice_tone = in.byte();
  a.email = text(in, 60);
  a.dev_name = text(in, 40);
  a.build_line = text(in, 80);
  if (in.flag()) {
    if (in.flag())
      a.account = testing::dev_account(text(in, 40));
    else {
      std::string id = text(in, 40);
      a.account = testing::identity_account(std::move(id), maybe(in, 60));
    }
  }
  a.branch_status.assign(in.byte() % 5, branch::BranchStatus::Unconfirmed);
  for (auto& s : a.branch_status) s = static_cast<branch::BranchStatus>(in.byte() % 3);
  a.branch = in.flag() ? "dev" : "live";
  a.account_state = in.byte();
  a.account_error = maybe(in);
  a.invite_required = in.flag();
  a.terms_accepted = in.flag();
  a.setting_up = in.flag();
  a.invite_code = text(in, 20);
  a.region = maybe(in, 4);
  a.terms_version = text(in, 20);
  if (in.flag()) {
    update::UpdateCheck c;
    c.installed = maybe(in, 60);
    if (in.flag()) {
      update::NativeCheck n{.manifest = testing::manifest(text(in, 60)), .pending = {}};
      if (in.flag())
        n.pending = update::PendingUpdate{text(in, 60), in.number(8), in.number(8), in.number(8)};
      c.native = std::move(n);
    } else {
      c.native = text(in);
    }
    if (in.flag())
      c.launcher = update::PendingUpdate{text(in, 60), in.number(8), in.number(8), in.number(8)};
    if (in.flag()) c.health = maybe(in, 60);
    a.update = std::move(c);
  }
  a.update_checking = in.flag();
  a.game_update_dismissed = in.flag();
  a.launcher_update_dismissed = in.flag();
  if (in.flag()) {
    auto p = std::make_shared<update::UpdateProgress>();
    p->files = in.number(8);
    p->files_done = in.number(8);
    p->bytes = in.number(8);
    p->bytes_done = in.number(8);
    p->bytes_kept = in.number(8);
    p->cancel = in.flag();
    update::set_phase(*p, static_cast<update::UpdatePhase>(in.byte() % 4));
    a.install = InstallState{
        .error = maybe(in), .progress = p, .kind = static_cast<InstallKind>(in.byte() % 2)};
  }
  if (in.flag()) a.preview_speed = any_double(in);
  a.playing = in.flag();
  a.play_error = maybe(in);
  if (in.flag())
    a.code_entry = CodeEntry{.text = text(in, 20),
                             .code_error = maybe(in),
                             .redeeming = in.flag(),
                             .focus_given = in.flag()};
  a.code_message = maybe(in);
  a.branch_panel_state = in.byte();
  a.news_filter = in.byte() % 9;
  // Two length-prefixed parts each, so that a document may pass 255 bytes.
  std::string document = in.text(255);
  document += in.text(255);
  a.feed = feed::parse(document);
  std::string png = in.text(255);
  png += in.text(255);
  if (auto picture = thumbs::decode_png(png)) {
    const std::string url = !a.feed.empty() && a.feed[0].thumbnail ? *a.feed[0].thumbnail : "u";
    a.thumbnails[url] = thumbs::fit(std::move(*picture));
  }
}

// The thumbnails' addresses made this input's own: the shared Ui keeps the first picture
// registered under a name.
void own_picture_names(LauncherApp& a, const std::string& suffix) {
  for (feed::FeedEntry& entry : a.feed)
    if (entry.thumbnail) *entry.thumbnail += suffix;
  std::map<std::string, thumbs::Image, std::less<>> renamed;
  for (auto& [url, image] : a.thumbnails) renamed.emplace(url + suffix, std::move(image));
  a.thumbnails = std::move(renamed);
}

void check(const qm_ui::Ui& ui) {
  const auto& nodes = qm_ui::UiProbe::nodes(ui);
  for (const qm_ui::Node& n : nodes) {
    std::set<qm_ui::NodeId> ids;
    for (auto c : n.children)
      if (!ids.insert(nodes[c].id).second) std::abort();  // two siblings share an id
    if (const auto* t = std::get_if<qm_ui::content::Text>(&n.content))
      if (!qm_ui::valid_utf8(t->text)) std::abort();
  }
  for (const auto& r : qm_ui::UiProbe::node_rects(ui))
    for (float v : r.box)
      if (!std::isfinite(v)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static SharedUi shared = [] {
    auto fonts = std::make_shared<qm_ui::UiFonts>();
    qm_ui::register_launcher_fonts(*fonts);
    return SharedUi(std::move(fonts));
  }();
  FuzzBytes in(data, size);
  testing::AppUnderTest t;
  fill(*t, in);
  const std::uint32_t width = 1 + static_cast<std::uint32_t>(in.number(2) % 2560);
  const std::uint32_t height = 1 + static_cast<std::uint32_t>(in.number(2) % 1600);
  const qm_ui::Viewport viewport{width, height, 1, 1};
  const qm_ui::Ui& ui = shared.start_input();
  own_picture_names(*t, shared.name_suffix());
  shared.frame(*t, viewport, 1.0);
  check(ui);
  shared.frame(*t, viewport, 0.5);
  check(ui);
  return 0;
}

#include "ui/interaction.hpp"

#include <algorithm>
#include <limits>

#include "ui/clipboard.hpp"
#include "ui/text.hpp"

namespace qm_ui {

namespace {

// Decodes one UTF-8 character at i (the text is valid UTF-8); returns its code point and length.
std::pair<char32_t, std::size_t> decode(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1};
  std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
  len = std::min(len, s.size() - i);
  char32_t cp = b & (0xFF >> (len + 1));
  for (std::size_t k = 1; k < len; ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {cp, len};
}

std::size_t next_boundary(std::string_view s, std::size_t i) {
  if (i >= s.size()) return s.size();
  ++i;
  while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  return i;
}

std::size_t prev_boundary(std::string_view s, std::size_t i) {
  if (i == 0) return 0;
  --i;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

}  // namespace

std::string strip_controls(std::string_view text, bool keep_line_feeds) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto [cp, len] = decode(text, i);
    const bool control = cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
    if (!control || (keep_line_feeds && cp == U'\n')) out.append(text.substr(i, len));
    i += len;
  }
  return out;
}

InteractionFlags Interaction::state(NodeId id) const {
  InteractionFlags f;
  f.hovered = hovered == id;
  f.pressed = hovered == id && pressed == id;
  f.focus_visible = focused == id && focus_visible;
  f.focused = focused == id;
  f.clicked = clicked == id;
  f.secondary = secondary == id;
  if (auto it = forced.find(id); it != forced.end()) {
    f.hovered |= it->second[0];
    f.pressed |= it->second[1];
    f.focus_visible |= it->second[2];
    f.focused |= it->second[3];
  }
  return f;
}

void Interaction::set_focus(std::optional<NodeId> target, bool visible) {
  if (target != focused) {
    caret = std::numeric_limits<std::uint64_t>::max();
    anchor.reset();
    edits.clear();
    preedit.clear();
    caret_restart = true;
  }
  focused = target;
  focus_visible = visible;
}

float Interaction::animate(NodeId id, std::string_view name, float target, float duration,
                           const Bezier& curve, double now) {
  auto key = std::make_pair(id, std::string(name));
  auto [it, inserted] = animations.try_emplace(std::move(key));
  Animation& a = it->second;
  if (inserted) a = Animation{curve, target, target, 0.0f, now, false};
  a.used = true;
  auto current = [&](double t) {
    if (a.duration <= 0) return a.to;
    const float u = std::clamp(static_cast<float>((t - a.start) / a.duration), 0.0f, 1.0f);
    return a.from + (a.to - a.from) * ease(a.curve, u);
  };
  if (target != a.to) {
    a.from = current(now);
    a.to = target;
    a.start = now;
    a.duration = duration;
    a.curve = curve;
  }
  if (now < a.start + a.duration) moving = true;
  return current(now);
}

EditResult Interaction::edit_text(NodeId id, std::string& text, bool masked, double now,
                                  std::size_t max_bytes) {
  if (focused != id) return {};
  if (caret_restart || !edits.empty()) last_edit = now;
  caret_restart = false;
  bool changed = false;
  std::size_t c =
      floor_boundary(text, static_cast<std::size_t>(std::min<std::uint64_t>(caret, text.size())));
  std::optional<std::size_t> a;
  if (anchor)
    a = floor_boundary(text,
                       static_cast<std::size_t>(std::min<std::uint64_t>(*anchor, text.size())));

  auto selection = [&]() -> std::optional<std::pair<std::size_t, std::size_t>> {
    if (a && *a != c) return std::make_pair(std::min(*a, c), std::max(*a, c));
    return std::nullopt;
  };
  auto delete_selection = [&]() {
    auto sel = selection();
    if (!sel) return false;
    text.erase(sel->first, sel->second - sel->first);
    c = sel->first;
    changed = true;
    return true;
  };
  auto insert = [&](std::string_view s) {
    delete_selection();
    if (max_bytes > 0) {
      const std::size_t room = max_bytes > text.size() ? max_bytes - text.size() : 0;
      if (s.size() > room) s = s.substr(0, floor_boundary(s, room));
      if (s.empty()) return;
    }
    text.insert(c, s);
    c += s.size();
    changed = true;
  };
  auto copy = [&]() {
    if (masked || !clipboard) return false;
    auto sel = selection();
    if (!sel) return false;
    clipboard->set_text(std::string_view(text).substr(sel->first, sel->second - sel->first));
    return true;
  };

  std::vector<EditAction> queue = std::exchange(edits, {});
  for (auto& e : queue) {
    using K = EditAction::Kind;
    switch (e.kind) {
      case K::Insert: insert(e.text); break;
      case K::Backspace:
        if (!delete_selection() && c > 0) {
          const std::size_t p = prev_boundary(text, c);
          text.erase(p, c - p);
          c = p;
          changed = true;
        }
        break;
      case K::Delete:
        if (!delete_selection() && c < text.size()) {
          text.erase(c, next_boundary(text, c) - c);
          changed = true;
        }
        break;
      case K::Left: c = prev_boundary(text, c); break;
      case K::Right: c = next_boundary(text, c); break;
      case K::Home: {
        const std::size_t nl = c == 0 ? std::string::npos : text.rfind('\n', c - 1);
        c = nl == std::string::npos ? 0 : nl + 1;
        break;
      }
      case K::End: {
        const std::size_t nl = text.find('\n', c);
        c = nl == std::string::npos ? text.size() : nl;
        break;
      }
      case K::SelectAll:
        a = 0;
        c = text.size();
        break;
      case K::Copy: copy(); break;
      case K::Cut:
        if (!masked && copy()) delete_selection();
        break;
      case K::Paste:
        if (clipboard) {
          if (auto got = clipboard->get_text()) {
            std::string s = *got;
            // Pasted text is outside input: only valid UTF-8 reaches the caret arithmetic.
            if (!valid_utf8(s)) break;
            std::string norm;
            for (std::size_t i = 0; i < s.size(); ++i) {
              if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
              norm.push_back(s[i]);
            }
            norm = strip_controls(norm, e.keep_line_breaks);
            if (!norm.empty()) insert(norm);
          }
        }
        break;
    }
    if (e.kind != EditAction::Kind::SelectAll) a.reset();
  }
  caret = c;
  anchor = a;
  return {true, c, preedit, changed};
}

void Interaction::drop_unused_animations() {
  std::erase_if(animations, [](const auto& e) { return !e.second.used; });
}

void Interaction::clear_frame_events() {
  clicked.reset();
  secondary.reset();
  keys.clear();
  hotkey_presses.clear();
  press.reset();
  edits.clear();
  drop.reset();
  wheel.clear();
  escape = false;
}

}  // namespace qm_ui

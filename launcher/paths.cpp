/*
 * Turns server slot URLs into local folder names and fetch addresses. Slot::parse splits a URL at
 * its first "://" into scheme and rest, and the host is rest up to its first "/". data_root places
 * the launcher's folder under the platform's data home, and slot_install_dir adds one sanitised
 * host name below it. The URL builders drop trailing slashes before appending fixed paths.
 * resolve_url joins a manifest entry's address onto the manifest URL, folding "." and ".."
 * segments.
 */
#include "launcher/paths.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <vector>

#include "platform/os/data_home.hpp"

namespace qm_launcher::paths {

qm::Result<Slot> Slot::parse(std::string_view text) {
  std::size_t at = text.find("://");
  if (at == std::string_view::npos) {
    return qm::fail(fmt::format("{}: not a URL", text));
  }
  return Slot{.scheme = std::string(text.substr(0, at)), .rest = std::string(text.substr(at + 3))};
}

// Any port or user part stays in the host: "a.b:8080/x" gives "a.b:8080".
std::string_view Slot::host() const {
  std::string_view rest_view = rest;
  return rest_view.substr(0, rest_view.find('/'));
}

std::string_view trim(std::string_view text) {
  while (text.ends_with('/')) {
    text.remove_suffix(1);
  }
  return text;
}

qm::Result<std::filesystem::path> data_root() {
  auto home = qm_os::data_home();
  if (!home) {
    return qm::fail("LOCALAPPDATA is not set");
  }
  return *home / kDataFolder;
}

qm::Result<std::filesystem::path> branch_file() { return QM_TRY(data_root()) / kBranchFile; }

qm::Result<std::string> slot_folder_name(std::string_view slot) {
  Slot parsed = QM_TRY(Slot::parse(slot));
  std::string name = sanitise(parsed.host());
  // "." and ".." would put the install into the data root itself or its parent, and a hidden
  // name could meet the launcher's own working files.
  if (name.empty() || name.starts_with('.')) {
    return qm::fail(fmt::format("{}: no host", slot));
  }
  return name;
}

qm::Result<std::filesystem::path> slot_install_dir(std::string_view slot) {
  std::filesystem::path root = QM_TRY(data_root());
  return root / QM_TRY(slot_folder_name(slot));
}

// ASCII letters, digits, "-" and "." are kept, and every other character becomes one "_".
std::string sanitise(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.';
    out.push_back(plain ? static_cast<char>(c) : '_');
    // One "_" per character: skip the continuation bytes of a multi-byte character.
    std::size_t length = 1;
    // Expected length from the lead byte: F0-F4 means four bytes, E0-EF three, C2-DF two. ASCII,
    // stray continuation bytes, C0, C1 and F5-FF count as one byte each.
    if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
    } else if (c >= 0xE0) {
      length = c <= 0xEF ? 3 : 1;
    } else if (c >= 0xC2) {
      length = 2;
    }
    // Only continuation bytes (10xxxxxx) are consumed, up to the expected length and the text's
    // end. A broken sequence therefore never swallows the next character: C3 A9 gives "_", but C3
    // followed by "a" gives "_a".
    std::size_t taken = 1;
    while (taken < length && i + taken < text.size() &&
           (static_cast<unsigned char>(text[i + taken]) & 0xC0) == 0x80) {
      ++taken;
    }
    i += taken;
  }
  return out;
}

// The slot is trimmed once, and the same text serves as both slot and server.
NativeManifestUrls native_manifest_url(std::string_view slot, std::string_view platform) {
  std::string trimmed(trim(slot));
  return NativeManifestUrls{
      .slot = trimmed,
      .manifest = fmt::format("{}/download/native/{}/manifest.json", trimmed, platform),
      .server = trimmed,
  };
}

std::string launcher_manifest_url(std::string_view base, std::string_view platform) {
  return fmt::format("{}/download/launcher/{}/manifest.json", trim(base), platform);
}

std::string desktop_auth_url(std::string_view home) {
  return fmt::format("{}/play/desktop-auth.html", trim(home));
}

qm::Result<std::string> websocket_url(std::string_view slot) {
  Slot parsed = QM_TRY(Slot::parse(slot));
  std::string_view scheme;
  if (parsed.scheme == "https") {
    scheme = "wss";
  } else if (parsed.scheme == "http") {
    scheme = "ws";
  } else {
    return qm::fail(fmt::format("{}: a slot is http or https, not {}", slot, parsed.scheme));
  }
  return fmt::format("{}://{}/ws", scheme, parsed.host());
}

std::string host_label(std::string_view url) {
  std::size_t at = url.find("://");
  std::string_view rest = at == std::string_view::npos ? url : url.substr(at + 3);
  return std::string(trim(rest));
}

// An entry with "://" anywhere in it counts as absolute and is returned unchanged.
qm::Result<std::string> resolve_url(std::string_view manifest_url, std::string_view entry_url) {
  if (entry_url.find("://") != std::string_view::npos) {
    return std::string(entry_url);
  }
  Slot base = QM_TRY(Slot::parse(manifest_url));
  std::string_view rest = base.rest;
  std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view base_path =
      slash == std::string_view::npos ? std::string_view() : rest.substr(slash);

  std::string joined;
  // A leading "/" replaces the whole base path. Otherwise the entry joins the base's folder:
  // "/d/n/manifest.json" plus "files/a" gives "/d/n/files/a".
  if (entry_url.starts_with('/')) {
    joined = entry_url;
  } else {
    std::size_t last = base_path.rfind('/');
    joined = last == std::string_view::npos ? std::string("/")
                                            : std::string(base_path.substr(0, last + 1));
    joined += entry_url;
  }

  // ".." drops the previous segment and does nothing at the root, so the path never climbs above
  // the authority. "." is dropped, and empty segments are kept. "../x" against
  // "/d/n/manifest.json" gives "/d/x".
  std::vector<std::string_view> pieces;
  std::string_view path = joined;
  if (path.starts_with('/')) {
    path.remove_prefix(1);
  }
  for (;;) {
    std::size_t end = path.find('/');
    std::string_view piece = path.substr(0, end);
    if (piece == "..") {
      if (!pieces.empty()) {
        pieces.pop_back();
      }
    } else if (piece != ".") {
      pieces.push_back(piece);
    }
    if (end == std::string_view::npos) {
      break;
    }
    path.remove_prefix(end + 1);
  }
  return fmt::format("{}://{}/{}", base.scheme, authority, fmt::join(pieces, "/"));
}

}  // namespace qm_launcher::paths

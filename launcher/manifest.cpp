/*
 * Reads the client and launcher manifests from JSON bytes, checks every entry's digest and path,
 * and writes manifests back as two-space pretty JSON. Each parse runs the per-record readers over
 * the whole document first, wraps a read failure, and only then applies the rules: validate for a
 * native manifest, check_entry for the launcher entry. A returned manifest has therefore passed
 * every rule. validate runs check_entry on each file, then rejects duplicates compared case-folded
 * and the install record's own name, and finally requires the client path. The writers build the
 * text by hand and escape every string through write_string.
 */
#include "launcher/manifest.hpp"

#include <fmt/format.h>

#include <unordered_set>

#include "base/json/json.hpp"
#include "base/utf8.hpp"

namespace qm_launcher::manifest {

// ---------------------------------------------------------------------------------------------
// Reading
// ---------------------------------------------------------------------------------------------

namespace {

namespace json = qm::json;

// Opens the value as a File record with these four keys and reads each one into the struct. The
// first field that fails to read ends the call with its error.
json::Result<File> read_file_entry(const json::Value& value) {
  auto record = QM_TRY(json::Record::open(value, "File", {"path", "url", "size", "sha256"}));
  File file;
  QM_TRY(record.read("path", file.path));
  QM_TRY(record.read("url", file.url));
  QM_TRY(record.read("size", file.size));
  QM_TRY(record.read("sha256", file.sha256));
  return file;
}

// The files array is read element by element through read_file_entry. No rule is checked here;
// validate does that once the whole document has been read.
json::Result<NativeManifest> read_native(const json::Value& value) {
  auto record =
      QM_TRY(json::Record::open(value, "NativeManifest", {"build", "platform", "client", "files"}));
  NativeManifest m;
  QM_TRY(record.read("build", m.build));
  QM_TRY(record.read("platform", m.platform));
  QM_TRY(record.read("client", m.client));
  QM_TRY(record.read("files", m.files,
                     [](const json::Value& v) { return json::read_array(v, read_file_entry); }));
  return m;
}

// Here the launcher member is a single File object, not an array.
json::Result<LauncherManifest> read_launcher(const json::Value& value) {
  auto record =
      QM_TRY(json::Record::open(value, "LauncherManifest", {"build", "platform", "launcher"}));
  LauncherManifest m;
  QM_TRY(record.read("build", m.build));
  QM_TRY(record.read("platform", m.platform));
  QM_TRY(record.read("launcher", m.launcher, read_file_entry));
  return m;
}

// True for text made only of 0-9 and a-f, and true for empty text. "abcdef" passes but "ABCDEF"
// fails. The caller checks the length.
bool is_lower_hex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

// A server's name quoted in an error: its control characters shown, never acted on.
std::string shown_text(std::string_view text) { return qm::utf8::escape_controls(text); }

// Lower-cases ASCII letters only, so "Bin/A.so" and "bin/a.so" fold alike. Every other byte passes
// unchanged, so the two bytes of "É" never match those of "é".
std::string fold(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

}  // namespace

// A read failure is wrapped under the malformed-manifest message. A manifest that reads but breaks
// a rule returns validate's own error without that wrapping.
qm::Result<NativeManifest> NativeManifest::parse(std::string_view bytes) {
  auto read = json::read_document(bytes, read_native);
  if (!read) {
    return std::unexpected(qm::wrap("the native manifest is malformed", read.error()));
  }
  QM_TRY(read->validate());
  return std::move(*read);
}

// Only the single launcher entry is checked. There is no client rule and no duplicate rule.
qm::Result<LauncherManifest> LauncherManifest::parse(std::string_view bytes) {
  auto read = json::read_document(bytes, read_launcher);
  if (!read) {
    return std::unexpected(qm::wrap("the launcher manifest is malformed", read.error()));
  }
  QM_TRY(check_entry(read->launcher));
  return std::move(*read);
}

// ---------------------------------------------------------------------------------------------
// Rules
// ---------------------------------------------------------------------------------------------

qm::Result<void> check_entry(const File& file) {
  // The digest must be exactly 64 bytes, all lower-case hex. A 63-digit digest or an upper-case
  // one fails before the path is examined.
  if (file.sha256.size() != 64 || !is_lower_hex(file.sha256)) {
    return qm::fail(
        fmt::format("{}: not a sha256: {}", shown_text(file.path), shown_text(file.sha256)));
  }
  // Walks the path one "/"-separated segment at a time, and every segment must be plain. "bin//x"
  // fails on the empty segment, and so do "/bin" and "bin/". "a/../b" fails on "..", and "C:x" or
  // "a\b" fail on ":" or "\".
  std::string_view path = file.path;
  std::size_t start = 0;
  bool first = true;
  for (;;) {
    std::size_t end = path.find('/', start);
    std::string_view segment =
        path.substr(start, end == std::string_view::npos ? end : end - start);
    bool plain = !segment.empty() && segment != "." && segment != ".." &&
                 segment.find_first_of(":\\") == std::string_view::npos;
    // Control characters make names that shells, logs and other systems' file systems
    // mistreat; no build needs them.
    for (char c : segment) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
        plain = false;
      }
    }
    if (!plain) {
      return qm::fail(fmt::format("{}: not a plain relative path", shown_text(file.path)));
    }
    // The staging name is refused only as the first segment: ".staging/x" fails, "data/.staging"
    // passes.
    if (first && segment == kStagingFolder) {
      return qm::fail(
          fmt::format("{}: a name the launcher keeps for itself", shown_text(file.path)));
    }
    first = false;
    if (end == std::string_view::npos) {
      break;
    }
    start = end + 1;
  }
  // These are whole-path comparisons, so only top-level names are refused. "sub/.install.lock"
  // passes.
  if (path == kRecordNext || path == kInstallLock) {
    return qm::fail(fmt::format("{}: a name the launcher keeps for itself", shown_text(file.path)));
  }
  return {};
}

qm::Result<void> NativeManifest::validate() const {
  // Holds each path after folding, so two paths that differ only in ASCII case collide.
  std::unordered_set<std::string> seen;
  for (const File& file : files) {
    // check_entry runs before the duplicate test, so a bad entry is reported as bad even when it
    // is also a duplicate.
    QM_TRY(check_entry(file));
    // Folded, so that a build also installs on a case-insensitive file system.
    if (!seen.insert(fold(file.path)).second) {
      // "Bin/Game" followed by "bin/game" fails here, on the second of the pair.
      return qm::fail(fmt::format("{} is listed twice", shown_text(file.path)));
    }
    // Compared exactly, against the whole path.
    if (file.path == kRecordName) {
      return qm::fail(fmt::format("{} is the install's own record", shown_text(file.path)));
    }
  }
  // The client is started by its exact path, and this file system tells case apart: a client
  // that matched only when folded could not be started.
  if (find_file(files, client) == nullptr) {
    // An empty files list always ends here, because no client can be found in it.
    return qm::fail(fmt::format("the client {} is not among the files", shown_text(client)));
  }
  return {};
}

// A linear scan that returns the first match, or nullptr when none matches. The pointer points
// into the span's storage.
const File* find_file(std::span<const File> files, std::string_view path) {
  for (const File& file : files) {
    if (file.path == path) {
      return &file;
    }
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Writing
// ---------------------------------------------------------------------------------------------

void write_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    // Quote and backslash are escaped, and backspace, tab, line feed, form feed and carriage
    // return get their short forms.
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

namespace {

// Two spaces per level: level 2 gives four spaces.
void indent(std::string& out, int level) { out.append(static_cast<std::size_t>(level) * 2, ' '); }

// One "key": "value" member line (without its separator), at `level`.
void write_string_member(std::string& out, int level, std::string_view key,
                         std::string_view value) {
  // Writes no comma and no line end; the caller adds whichever separator follows.
  indent(out, level);
  write_string(out, key);
  out += ": ";
  write_string(out, value);
}

}  // namespace

// The opening brace gets no indent, because the caller has already placed it after a key or an
// indented array slot. Members sit at level + 1, and the closing brace sits at level.
void File::write_json(std::string& out, int level) const {
  out += "{\n";
  write_string_member(out, level + 1, "path", path);
  out += ",\n";
  write_string_member(out, level + 1, "url", url);
  out += ",\n";
  indent(out, level + 1);
  out += "\"size\": ";
  // The size is written as a bare decimal number, not as a string.
  out += std::to_string(size);
  out += ",\n";
  write_string_member(out, level + 1, "sha256", sha256);
  out += "\n";
  indent(out, level);
  out += "}";
}

// The top-level object is at level 0, so its members are indented by two spaces.
std::string NativeManifest::to_json() const {
  std::string out = "{\n";
  write_string_member(out, 1, "build", build);
  out += ",\n";
  write_string_member(out, 1, "platform", platform);
  out += ",\n";
  write_string_member(out, 1, "client", client);
  out += ",\n  \"files\": ";
  // An empty list is written as "[]" on the key's own line.
  if (files.empty()) {
    out += "[]";
  } else {
    out += "[\n";
    // Each entry is indented four spaces and written at level 2, so its members sit at six spaces.
    // Every entry except the last is followed by a comma.
    for (std::size_t i = 0; i < files.size(); ++i) {
      indent(out, 2);
      files[i].write_json(out, 2);
      out += i + 1 < files.size() ? ",\n" : "\n";
    }
    out += "  ]";
  }
  out += "\n}\n";
  return out;
}

std::string LauncherManifest::to_json() const {
  std::string out = "{\n";
  write_string_member(out, 1, "build", build);
  out += ",\n";
  write_string_member(out, 1, "platform", platform);
  out += ",\n  \"launcher\": ";
  // At level 1 the launcher's members sit at four spaces and its closing brace at two.
  launcher.write_json(out, 1);
  out += "\n}\n";
  return out;
}

}  // namespace qm_launcher::manifest

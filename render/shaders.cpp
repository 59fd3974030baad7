/*
 * Builds and formats shader errors, fetches WGSL text from the embedded shader tables or from a
 * folder on disk, and checks that text with the WGSL validator. ShaderError is one record whose
 * factories set kind_ plus the fields that kind uses. Its fmt gives the user-facing text and debug
 * a structured form with quoted fields. file_source resolves a name in tables.files,
 * program_source joins a program's files from the tables, and compile maps validator failures to
 * Parse or Invalid errors.
 */
#include "render/shaders.hpp"

#include <cstdint>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "platform/wgsl/wgsl.hpp"

namespace qm_render::shaders {

ShaderError ShaderError::unknown(std::string name) {
  ShaderError e;
  e.kind_ = Kind::Unknown;
  e.name_ = std::move(name);
  return e;
}
ShaderError ShaderError::read(std::string path, std::error_code source) {
  ShaderError e;
  e.kind_ = Kind::Read;
  e.path_ = std::move(path);
  e.source_ = source;
  return e;
}
ShaderError ShaderError::parse(std::string name, std::string message) {
  ShaderError e;
  e.kind_ = Kind::Parse;
  e.name_ = std::move(name);
  e.message_ = std::move(message);
  return e;
}
ShaderError ShaderError::invalid(std::string name, std::string message) {
  // Reuses parse to fill the name and message, then overrides the kind; device below does the
  // same.
  ShaderError e = parse(std::move(name), std::move(message));
  e.kind_ = Kind::Invalid;
  return e;
}
ShaderError ShaderError::device(std::string name, std::string message) {
  ShaderError e = parse(std::move(name), std::move(message));
  e.kind_ = Kind::Device;
  return e;
}

std::string ShaderError::fmt() const {
  switch (kind_) {
    case Kind::Unknown: return fmt::format("no shader or program named {}", name_);
    case Kind::Read: return fmt::format("could not read {}: {}", path_, source_.message());
    // Parse and Invalid put the validator message on its own line after the header, while Device
    // keeps it on the same line.
    case Kind::Parse: return fmt::format("{}.wgsl does not parse:\n{}", name_, message_);
    case Kind::Invalid: return fmt::format("{}.wgsl is invalid:\n{}", name_, message_);
    case Kind::Device:
      return fmt::format("{}.wgsl was rejected by the device: {}", name_, message_);
  }
  return {};
}

namespace {
// A debug-quoted string: quotes, backslashes and control characters escaped.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20)
          out += fmt::format("\\u{{{:x}}}", static_cast<int>(c));
        else
          out += c;
    }
  }
  return out + "\"";
}
// Well-formed UTF-8: no stray continuation bytes, overlong forms, surrogates or values past
// U+10FFFF.
bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    size_t n = 0;
    uint32_t cp = 0;
    // The lead byte's high bits give n, the count of continuation bytes; a stray continuation byte
    // (0x80 to 0xBF) or a lead of 0xF8 and up falls to the else and fails.
    if ((b & 0xE0) == 0xC0)
      n = 1, cp = b & 0x1F;
    else if ((b & 0xF0) == 0xE0)
      n = 2, cp = b & 0x0F;
    else if ((b & 0xF8) == 0xF0)
      n = 3, cp = b & 0x07;
    else
      return false;
    // Fewer than n bytes remain after the lead byte, so the sequence is cut off.
    if (s.size() - i <= n) return false;
    for (size_t k = 1; k <= n; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    // kMin[n] is the smallest value that needs n continuation bytes, which rejects overlong forms:
    // C0 80 decodes to 0, below 0x80. ED A0 80 gives 0xD800, a surrogate, and F4 90 80 80 gives
    // 0x110000, past the limit.
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

}  // namespace

std::string ShaderError::debug() const {
  switch (kind_) {
    case Kind::Unknown: return fmt::format("Unknown({})", debug_quoted(name_));
    case Kind::Read:
      return fmt::format("Read {{ path: {}, source: {} }}", debug_quoted(path_),
                         debug_quoted(source_.message()));
    case Kind::Parse:
      return fmt::format("Parse {{ name: {}, message: {} }}", debug_quoted(name_),
                         debug_quoted(message_));
    case Kind::Invalid:
      return fmt::format("Invalid {{ name: {}, message: {} }}", debug_quoted(name_),
                         debug_quoted(message_));
    case Kind::Device:
      return fmt::format("Device {{ name: {}, message: {} }}", debug_quoted(name_),
                         debug_quoted(message_));
  }
  return {};
}

std::expected<WgslText, ShaderError> file_source(const std::optional<std::filesystem::path>& dir,
                                                 std::string_view name,
                                                 const ShaderTables& tables) {
  const ShaderFile* file = nullptr;
  for (const ShaderFile& f : tables.files)
    if (f.name == name) file = &f;
  // The name is checked against the table before the folder is considered, so only names the table
  // lists are read from disk.
  if (!file) return std::unexpected(ShaderError::unknown(std::string(name)));
  if (!dir) return WgslText(file->text);
  const std::filesystem::path path = *dir / (std::string(name) + ".wgsl");
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // errno names why the open failed; ENOENT is used when errno is zero.
    const std::error_code ec(errno ? errno : ENOENT, std::generic_category());
    return std::unexpected(ShaderError::read(path.string(), ec));
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad())
    return std::unexpected(
        ShaderError::read(path.string(), std::error_code(EIO, std::generic_category())));
  // Bad UTF-8 is reported as a Read error with illegal_byte_sequence, so settings'
  // add_shader_causes lists its message like that of a failed read.
  if (!valid_utf8(text))
    return std::unexpected(
        ShaderError::read(path.string(), std::make_error_code(std::errc::illegal_byte_sequence)));
  return WgslText(std::move(text));
}

std::expected<WgslText, ShaderError> program_source(std::string_view name,
                                                    const ShaderTables& tables) {
  const ShaderProgram* program = nullptr;
  for (const ShaderProgram& p : tables.programs)
    if (p.name == name) program = &p;
  if (!program) return std::unexpected(ShaderError::unknown(std::string(name)));
  // A single-file program returns that file's text unchanged; with more files, each part is
  // followed by a newline, giving a's text, a newline, b's text and a newline.
  if (program->files.size() == 1) return file_source(std::nullopt, program->files[0], tables);
  std::string text;
  // Parts always come from the embedded tables, and the first part that fails ends the join with
  // its error, such as Unknown naming the missing file.
  for (std::string_view file : program->files) {
    auto part = file_source(std::nullopt, file, tables);
    if (!part) return std::unexpected(std::move(part.error()));
    text += part->view();
    text += '\n';
  }
  return WgslText(std::move(text));
}

std::expected<void, ShaderError> compile(std::string_view name, std::string_view text) {
  const auto checked = qm_wgsl::check(text);
  if (checked) return {};
  const auto& failure = checked.error();
  // Only a Parse failure maps to Parse; every other failure kind becomes Invalid, so no Device
  // error comes from here.
  if (failure.kind == qm_wgsl::FailureKind::Parse)
    return std::unexpected(ShaderError::parse(std::string(name), failure.text));
  return std::unexpected(ShaderError::invalid(std::string(name), failure.text));
}

}  // namespace qm_render::shaders

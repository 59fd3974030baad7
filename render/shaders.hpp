#pragma once
// The shader library: the built-in WGSL files, the programs composed from them, and the
// error the pipeline builders return when a program cannot become a GPU pipeline.
//
// Calling order of a pipeline builder: `program_source`, then `compile` with the same text,
// then the GPU shader module and pipeline inside a validation error scope, whose error
// becomes `ShaderError::device`.

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

namespace qm_render::shaders {

struct ShaderFile {
  std::string_view name;
  std::string_view text;
};

struct ShaderProgram {
  std::string_view name;
  std::span<const std::string_view> files;  // in composition order
};

// Immutable tables in read-only data, in table order. They hold the files that exist in
// render/shaders and the programs whose files all exist.
extern const std::span<const ShaderFile> SHADER_FILES;
extern const std::span<const ShaderProgram> SHADER_PROGRAMS;

class ShaderError {
 public:
  enum class Kind { Unknown, Read, Parse, Invalid, Device };

  static ShaderError unknown(std::string name);
  static ShaderError read(std::string path, std::error_code source);
  static ShaderError parse(std::string name, std::string message);
  static ShaderError invalid(std::string name, std::string message);
  static ShaderError device(std::string name, std::string message);

  Kind kind() const { return kind_; }
  // Unknown: the name asked for; Parse, Invalid, Device: the program name.
  const std::string& name() const { return name_; }
  const std::string& path() const { return path_; }
  std::error_code source() const { return source_; }
  const std::string& message() const { return message_; }

  // The display text ("no shader or program named {}", ...).
  std::string fmt() const;
  std::string to_string() const { return fmt(); }
  // Field by field: `Read { path: "...", source: ... }`; Unknown shows its text alone.
  std::string debug() const;

 private:
  Kind kind_ = Kind::Unknown;
  std::string name_;
  std::string path_;
  std::error_code source_;
  std::string message_;
};

// A WGSL text: a view of a built-in text, or an owned composed or read text. Callers use
// `view()` alike for both; a view stays valid for the life of the program.
class WgslText {
 public:
  explicit WgslText(std::string_view builtin) : text_(builtin) {}
  explicit WgslText(std::string owned) : text_(std::move(owned)) {}
  std::string_view view() const {
    return std::holds_alternative<std::string_view>(text_)
               ? std::get<std::string_view>(text_)
               : std::string_view(std::get<std::string>(text_));
  }
  bool is_builtin() const { return std::holds_alternative<std::string_view>(text_); }

 private:
  std::variant<std::string_view, std::string> text_;
};

// Tables to look names up in; the built-in ones unless a caller passes others.
struct ShaderTables {
  std::span<const ShaderFile> files = SHADER_FILES;
  std::span<const ShaderProgram> programs = SHADER_PROGRAMS;
};

// The program's WGSL text: one file's text unchanged, or the files in order each followed by
// a line feed. Always from the built-in texts.
std::expected<WgslText, ShaderError> program_source(std::string_view name,
                                                    const ShaderTables& tables = {});

// A file's text: the built-in one, or with `dir` the content of "<dir>/<name>.wgsl".
std::expected<WgslText, ShaderError> file_source(const std::optional<std::filesystem::path>& dir,
                                                 std::string_view name,
                                                 const ShaderTables& tables = {});

// Parses and validates `text` with every check on; produces nothing on success.
std::expected<void, ShaderError> compile(std::string_view name, std::string_view text);

}  // namespace qm_render::shaders

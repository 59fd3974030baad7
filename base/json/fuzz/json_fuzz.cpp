// Any text must parse or be refused with a message, and every reader must answer any tree
// with a value or a message, never with a crash or an empty message. The tree-less object
// scanner must agree with the parser on every text: the same objects accepted, the same
// members in the same order, the same decoded strings.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json/json.hpp"
#include "base/json/scan.hpp"

namespace json = qm::json;

namespace {

void check(const json::Error& error) {
  if (error.message().empty()) std::abort();
}

template <class T>
void try_read(const json::Value& value) {
  if (auto r = json::read<T>(value); !r) check(r.error());
}

void walk(const json::Value& value, std::size_t lines) {
  if (value.end().line == 0 || value.end().line > lines) std::abort();
  (void)value.describe();
  try_read<std::uint32_t>(value);
  try_read<std::int64_t>(value);
  try_read<float>(value);
  try_read<std::string>(value);
  try_read<std::vector<std::string>>(value);
  auto record = json::Record::open(value, "Probe", {"a", {"b", {"c"}}});
  if (record) {
    std::uint64_t a = 0;
    if (auto r = record->read("a", a); !r) check(r.error());
    bool b = false;
    if (auto r = record->read_optional("b", b); !r) check(r.error());
  } else {
    check(record.error());
  }
  for (const auto& element : value.elements()) walk(element, lines);
  for (const auto& member : value.members()) walk(member.value, lines);
}

bool number(json::Kind kind) { return kind == json::Kind::Integer || kind == json::Kind::Float; }

// A scanned value against the parser's: the same kind (any number for a number) and, for a
// string, the same decoded text.
void compare_value(const json::Scanned& v, const json::Value& expected) {
  if (v.kind() != expected.kind() && !(number(v.kind()) && number(expected.kind()))) std::abort();
  if (v.kind() == json::Kind::String) {
    std::string decoded;
    v.decode(decoded);
    if (decoded != expected.text()) std::abort();
  }
}

void compare_with_scanner(std::string_view text, const json::Result<json::Value>& tree) {
  std::size_t index = 0;
  const bool object = tree.has_value() && tree->kind() == json::Kind::Object;
  const bool scanned = json::scan_object(text, [&](std::string_view key, const json::Scanned& v) {
    // A text the parser refuses may still show the scanner members before its fault.
    if (!object) return true;
    const auto& members = tree->members();
    if (index >= members.size() || members[index].key != key) std::abort();
    compare_value(v, members[index++].value);
    return true;
  });
  if (scanned != object) std::abort();
  if (scanned && index != tree->members().size()) std::abort();

  const bool array = tree.has_value() && tree->kind() == json::Kind::Array;
  std::size_t count = 0;
  const bool listed = json::scan_array(text, [&](std::size_t i, const json::Scanned& v) {
    if (!array) return true;
    if (i != count || i >= tree->elements().size()) std::abort();
    compare_value(v, tree->elements()[count++]);
    return true;
  });
  if (listed != array) std::abort();
  if (listed && count != tree->elements().size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::size_t lines = 1;
  for (const char c : text) lines += c == '\n';
  const auto value = json::parse(text);
  compare_with_scanner(text, value);
  if (!value) {
    check(value.error());
    if (value.error().position().line > lines) std::abort();
    return 0;
  }
  walk(*value, lines);
  return 0;
}

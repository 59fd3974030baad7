// Any text must parse or be refused with a message, and every reader must answer any tree
// with a value or a message, never with a crash or an empty message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json/json.hpp"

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::size_t lines = 1;
  for (const char c : text) lines += c == '\n';
  const auto value = json::parse(text);
  if (!value) {
    check(value.error());
    if (value.error().position().line > lines) std::abort();
    return 0;
  }
  walk(*value, lines);
  return 0;
}

#pragma once
// Node ids: what a node is called across rebuilds. An id is derived from the parent's id and a
// key, never allocated, so the same node built again finds its interaction state again.

#include <cstdint>
#include <span>
#include <string_view>

namespace qm_ui {

using NodeId = std::uint64_t;

// SipHash-1-3 (one compression round, three finalisation rounds) with a 128-bit key.
std::uint64_t siphash13(std::span<const std::uint8_t> bytes, std::uint64_t k0 = 0,
                        std::uint64_t k1 = 0);

// The parent's id (8 bytes little-endian), the key's bytes, then 0xFF, which never occurs in
// UTF-8 and so ends the key.
NodeId node_id(NodeId parent, std::string_view key);
// The parent's id, then the index as 8 bytes little-endian (list items, positional ids).
NodeId node_id_indexed(NodeId parent, std::uint64_t index);
// The parent's id, the key's bytes, 0xFF, then the index as 8 bytes little-endian: the items of
// a keyed list, which keep apart from any other child however equal their contents.
NodeId node_id_keyed(NodeId parent, std::string_view key, std::uint64_t index);
// The parent's id, then the value as 4 bytes little-endian.
NodeId node_id_u32(NodeId parent, std::uint32_t value);

// How a node takes part in pointer and keyboard interaction.
struct Hit {
  bool click = false;
  bool hover = false;
  bool focusable = false;
  bool arrows = false;
  bool text = false;
  bool multiline = false;
  bool drag = false;
  bool scroll = false;

  // Hovered, pressed and clicked through the same rule.
  bool hover_target() const { return click || hover || drag; }
  bool operator==(const Hit&) const = default;
};

}  // namespace qm_ui

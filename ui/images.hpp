#pragma once
// Pictures by name and slot. A slot, its size and its name stay for the life of the Ui.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm_ui {

// RGBA, 8 bits a channel, rows top to bottom without gaps, alpha not premultiplied.
struct UiImage {
  std::vector<std::uint8_t> bytes;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct ImageUpload {
  std::vector<std::uint8_t> bytes;
  std::uint32_t width = 0;  // the picture's own, even when 0
  std::uint32_t height = 0;
  std::uint32_t slot = 0;
};

class Images {
 public:
  // The longest side a picture may have; larger ones are replaced like malformed ones.
  static constexpr std::uint32_t kMaxSide = 16384;

  // The name's slot when known (the picture is then ignored); else a new slot with a copy.
  // A picture whose bytes are not width × height × 4 is registered as a 1 × 1 transparent
  // stand-in, with a warning: its bytes come from the network.
  std::uint32_t insert(std::string_view name, const UiImage& image);
  // The name's slot when known, without calling `make`; else a new slot with its picture.
  std::uint32_t get_or_insert_with(std::string_view name, const std::function<UiImage()>& make);

  // (width, height) per slot, each at least 1.
  const std::vector<std::pair<std::uint32_t, std::uint32_t>>& sizes() const { return sizes_; }
  std::vector<ImageUpload> take_uploads() { return std::exchange(uploads_, {}); }

 private:
  std::uint32_t add(std::string_view name, UiImage image);

  std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes_;
  std::vector<ImageUpload> uploads_;
  std::map<std::string, std::uint32_t, std::less<>> names_;
};

}  // namespace qm_ui

#pragma once
// The layout tests' text stand-in: a "words" leaf of `count` words of `w` × `h` that wrap like
// inline blocks, greedily at the width on offer.

#include <algorithm>
#include <cmath>
#include <optional>

#include "ui/layout.hpp"

namespace qm_ui::testing {

struct Words {
  int count;
  float w;
  float h;
};

inline layout::Size<float> measure_words(const Words& words,
                                         layout::Size<std::optional<float>> known,
                                         layout::Size<layout::AvailableSpace> avail) {
  using Kind = layout::AvailableSpace::Kind;
  float width;
  if (known.width)
    width = *known.width;
  else if (avail.width.kind == Kind::MinContent)
    width = words.w;
  else if (avail.width.kind == Kind::MaxContent)
    width = words.w * static_cast<float>(words.count);
  else
    width =
        std::min(std::max(avail.width.value, words.w), words.w * static_cast<float>(words.count));
  const int per_line = std::max(1, static_cast<int>(std::floor(width / words.w + 1e-4f)));
  const int lines = (words.count + per_line - 1) / per_line;
  const float natural_w =
      std::min(width, words.w * static_cast<float>(std::min(per_line, words.count)));
  return {known.width.value_or(natural_w),
          known.height.value_or(words.h * static_cast<float>(lines))};
}

}  // namespace qm_ui::testing

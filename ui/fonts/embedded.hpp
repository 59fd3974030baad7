#pragma once
// Font files compiled into the executable (the generated source defines them).

#include <cstddef>

namespace qm_ui::fonts {

struct EmbeddedFile {
  const char* name;  // the file name in its npm package
  const unsigned char* bytes;
  std::size_t size;
};

extern const EmbeddedFile kEmbedded[];
extern const std::size_t kEmbeddedCount;

}  // namespace qm_ui::fonts

#include "platform/os/wiped_memory.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

namespace {

TEST(WipedMemory, BehavesAsTheCFunctionsItStandsFor) {
  // calloc: zeroed, and a count that overflows the size gives nothing.
  auto* zeros = static_cast<unsigned char*>(qm_os::wiped_calloc(3, 5));
  ASSERT_NE(zeros, nullptr);
  for (int i = 0; i < 15; ++i) EXPECT_EQ(zeros[i], 0) << i;
  qm_os::wiped_free(zeros);
  EXPECT_EQ(qm_os::wiped_calloc(std::numeric_limits<std::size_t>::max() / 2, 3), nullptr);
  EXPECT_EQ(qm_os::wiped_malloc(std::numeric_limits<std::size_t>::max() - 8), nullptr);

  // realloc: grows and shrinks keeping the content, from and to any size.
  auto* text = static_cast<char*>(qm_os::wiped_realloc(nullptr, 6));
  ASSERT_NE(text, nullptr);
  std::memcpy(text, "secret", 6);
  text = static_cast<char*>(qm_os::wiped_realloc(text, 4096));
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::string(text, 6), "secret");
  text = static_cast<char*>(qm_os::wiped_realloc(text, 3));
  EXPECT_EQ(std::string(text, 3), "sec");
  text = static_cast<char*>(qm_os::wiped_realloc(text, 10));
  EXPECT_EQ(std::string(text, 3), "sec");
  qm_os::wiped_free(text);
  qm_os::wiped_free(nullptr);

  // Blocks are aligned as malloc's are.
  void* block = qm_os::wiped_malloc(1);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % alignof(std::max_align_t), 0u);
  qm_os::wiped_free(block);

  char* copy = qm_os::wiped_strdup("token");
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy, "token");
  qm_os::wiped_free(copy);
}

}  // namespace

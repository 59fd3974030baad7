#pragma once
// Memory for C libraries that keep secrets in buffers of their own (libcurl copies request
// bodies, headers and replies): every block remembers its size and is overwritten before it is
// released, also when a resize moves it. Shaped after malloc, calloc, realloc, free and strdup,
// so that they can be handed to such a library's allocator hooks.

#include <cstddef>

namespace qm_os {

void* wiped_malloc(std::size_t size);
void* wiped_calloc(std::size_t count, std::size_t size);
void* wiped_realloc(void* block, std::size_t size);
void wiped_free(void* block);
char* wiped_strdup(const char* text);

}  // namespace qm_os

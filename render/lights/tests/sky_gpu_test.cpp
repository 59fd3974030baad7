// The sky's dome and stars on the shared llvmpipe device.

#include <gtest/gtest.h>

#include "render/tests/render_gpu.hpp"

#pragma once
// The post-chain GPU tests' fixture: post stacks shared by settings and the image tool, both
// on the shared test device.

#include <map>
#include <memory>
#include <tuple>

#include <gtest/gtest.h>

#include "render/hdr.hpp"
#include "render/tests/gpu_images.hpp"
#include "render/tests/render_gpu.hpp"

namespace qm_render::testing {

// Post stacks are built once per settings for the whole program (each builds the tone-map
// pipeline); tests that need a stack never sized make their own.
struct SettingsKey {
  PostSettings s;
  bool operator<(const SettingsKey& o) const {
    return std::tie(s.samples, s.render_scale, s.sharpen, s.ao_scale, s.bloom_levels, s.taa,
                    s.grade) < std::tie(o.s.samples, o.s.render_scale, o.s.sharpen, o.s.ao_scale,
                                        o.s.bloom_levels, o.s.taa, o.s.grade);
  }
};

class PostTest : public RenderGpuTest {
 protected:
  using Stacks = std::map<SettingsKey, std::unique_ptr<PostStack>>;

  PostStack& stack(const PostSettings& settings) {
    if (!stacks_) {
      stacks_ = new Stacks;
      qm_gpu::testing::on_shared_gpu_release([] {
        delete stacks_;
        stacks_ = nullptr;
      });
    }
    auto& slot = (*stacks_)[{settings}];
    if (!slot) {
      auto made = PostStack::create(device_, qm_gpu::TextureFormat::Rgba8UnormSrgb, settings);
      EXPECT_TRUE(made) << made.error().fmt();
      slot = std::make_unique<PostStack>(std::move(*made));
    }
    return *slot;
  }
  Images& images() {
    if (!images_) {
      images_ = new Images(device_);
      qm_gpu::testing::on_shared_gpu_release([] {
        delete images_;
        images_ = nullptr;
      });
    }
    return *images_;
  }

 private:
  // Kept across cases, released with the shared device.
  static inline Stacks* stacks_ = nullptr;
  static inline Images* images_ = nullptr;
};

}  // namespace qm_render::testing

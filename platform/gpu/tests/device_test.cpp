// Instance, adapter, device and queue basics, and hiding features.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/gpu/tests/gpu_fixture.hpp"

namespace qm_gpu::testing {
namespace {

using ::testing::HasSubstr;

// Checks what the software Vulkan adapter reports and how the device enforces it: the adapter's
// identity and a fallback request, its features and limits, device requests that ask for too much,
// and supported sample counts. It also checks features hidden through the fixture's recreate, the
// order of work-done callbacks, and how error scopes and the uncaptured-error handler route
// validation errors. Tests use the fixture's instance_, adapter_, device_ and queue_. The hiding
// tests call recreate first and then expect the hidden features to be gone from both adapter and
// device.
TEST_F(GpuTest, SoftwareAdapterIsReturnedWhenItIsTheOnlyOne) {
  const AdapterInfo& info = adapter_.info();
  EXPECT_EQ(info.type, AdapterType::Cpu);
  EXPECT_EQ(info.backend, "vulkan");
  EXPECT_THAT(info.name, HasSubstr("llvmpipe"));
  EXPECT_FALSE(info.driver.empty());
  // A fallback request gets the same device here.
  auto fallback = instance_.request_adapter({.force_fallback_adapter = true});
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->info().name, info.name);
}

TEST_F(GpuTest, AdapterReportsLlvmpipeFeaturesAndLimits) {
  const Features f = adapter_.features();
  EXPECT_TRUE(f.contains(Feature::MultiDrawIndirect));
  EXPECT_TRUE(f.contains(Feature::IndirectCount));
  EXPECT_TRUE(f.contains(Feature::IndirectFirstInstance));
  EXPECT_TRUE(f.contains(Feature::TextureCompressionBc));
  EXPECT_TRUE(f.contains(Feature::TimestampQuery));
  EXPECT_FALSE(f.contains(Feature::BindingArrays));  // llvmpipe has no descriptor indexing
  const Limits& l = adapter_.limits();
  EXPECT_EQ(l.max_binding_array_elements_per_shader_stage, 0u);
  EXPECT_GE(l.max_sampled_textures_per_shader_stage, 128u);
  EXPECT_EQ(l.max_texture_array_layers, 2048u);
  EXPECT_EQ(l.min_uniform_buffer_offset_alignment, 16u);
  EXPECT_EQ(l.max_compute_workgroups_per_dimension, 65535u);
  // The fixture's device is expected to carry the adapter's own limits and its full feature set.
  EXPECT_EQ(device_.limits().max_texture_dimension_2d, l.max_texture_dimension_2d);
  EXPECT_EQ(device_.features(), f);
}

TEST_F(GpuTest, DeviceRefusesWhatTheAdapterLacks) {
  auto d = adapter_.request_device({.required_features = {Feature::BindingArrays}});
  ASSERT_FALSE(d);
  EXPECT_THAT(d.error().to_string(), HasSubstr("features not supported: binding-arrays"));
  Limits limits;
  // 1000 is above what the adapter allows; the error names the field and the asked value before
  // the '>'.
  limits.max_bind_groups = 1000;
  auto d2 = adapter_.request_device({.required_limits = limits});
  ASSERT_FALSE(d2);
  EXPECT_THAT(d2.error().to_string(), HasSubstr("max_bind_groups 1000 > "));
}

TEST_F(GpuTest, SampleCountsAreOneAndFour) {
  EXPECT_EQ(device_.supported_sample_counts(TextureFormat::Rgba8Unorm),
            (std::vector<std::uint32_t>{1, 4}));
  // For a block-compressed format the list is empty, not even 1.
  EXPECT_EQ(device_.supported_sample_counts(TextureFormat::Bc7RgbaUnorm),
            std::vector<std::uint32_t>{});
}

class HiddenFeatureTest : public GpuTest, public ::testing::WithParamInterface<Feature> {};

TEST_P(HiddenFeatureTest, HiddenFeatureIsAbsentAndCannotBeRequested) {
  const Feature hidden = GetParam();
  // Skips rather than fails when the adapter never had the feature, since hiding it would then
  // prove nothing.
  if (!adapter_.features().contains(hidden)) GTEST_SKIP() << "the device lacks it anyway";
  // From here the hidden feature must be missing from adapter and device alike, and a request for
  // it must fail with an error naming it.
  recreate({hidden});
  EXPECT_FALSE(adapter_.features().contains(hidden));
  EXPECT_FALSE(device_.features().contains(hidden));
  auto d = adapter_.request_device({.required_features = {hidden}});
  ASSERT_FALSE(d);
  EXPECT_THAT(d.error().to_string(), HasSubstr(std::string(to_string(hidden))));
  // The other features stay.
  Features rest =
      Features{Feature::MultiDrawIndirect, Feature::IndirectCount, Feature::IndirectFirstInstance,
               Feature::TextureCompressionBc, Feature::TimestampQuery};
  // Only the hidden feature is removed, so contains_all checks that the other four survive.
  rest.erase(hidden);
  EXPECT_TRUE(adapter_.features().contains_all(rest));
}

INSTANTIATE_TEST_SUITE_P(Features, HiddenFeatureTest,
                         ::testing::Values(Feature::MultiDrawIndirect, Feature::IndirectCount,
                                           Feature::IndirectFirstInstance,
                                           Feature::TextureCompressionBc, Feature::TimestampQuery),
                         [](const auto& param_info) {
                           // gtest parameter names allow only letters, digits and underscores, so
                           // hyphens are dropped: texture-compression-bc becomes
                           // texturecompressionbc.
                           std::string name(to_string(param_info.param));
                           std::erase(name, '-');
                           return name;
                         });

TEST_F(GpuTest, HiddenFeaturesTurnCallsIntoValidationErrors) {
  // Both features are hidden at once. Creating a BC texture or a timestamp query set must then
  // fail validation, with the message naming the missing feature.
  recreate({Feature::TextureCompressionBc, Feature::TimestampQuery});
  auto bc = caught([&] {
    device_.create_texture({.size = {4, 4, 1},
                            .format = TextureFormat::Bc7RgbaUnorm,
                            .usage = TextureUsage::TextureBinding});
  });
  ASSERT_TRUE(bc);
  EXPECT_THAT(bc->message, HasSubstr("needs the texture-compression-bc feature"));
  auto ts = caught([&] { device_.create_query_set({.type = QueryType::Timestamp, .count = 2}); });
  ASSERT_TRUE(ts);
  EXPECT_THAT(ts->message, HasSubstr("timestamp-query"));
}

TEST_F(GpuTest, WorkDoneCallbacksRunFromPollInOrder) {
  std::vector<int> order;
  // Registered before any submission, yet it still waits for poll, like the one registered after.
  queue_.on_submitted_work_done([&] { order.push_back(1); });
  CommandEncoder e = device_.create_command_encoder();
  submit(e);
  queue_.on_submitted_work_done([&] { order.push_back(2); });
  EXPECT_TRUE(order.empty());  // nothing runs outside poll
  // A waiting poll returns true and runs both callbacks in registration order.
  EXPECT_TRUE(device_.poll(PollType::Wait));
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST_F(GpuTest, ErrorScopesNestAndFilter) {
  device_.push_error_scope(ErrorFilter::Validation);
  // Scopes form a stack. The inner OutOfMemory scope does not match a validation error, so the
  // error passes on to the outer Validation scope.
  device_.push_error_scope(ErrorFilter::OutOfMemory);
  device_.create_buffer({.label = "bad", .size = 4, .usage = {}});
  EXPECT_FALSE(device_.pop_error_scope());  // the out-of-memory scope lets it through
  auto e = device_.pop_error_scope();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, ErrorKind::Validation);
  EXPECT_EQ(e->to_string(), "validation error: create_buffer: buffer \"bad\": the usage is empty");
}

TEST_F(GpuTest, UncapturedErrorsReachTheHandler) {
  // With no scope open, the error goes to the fixture's uncaptured_ list.
  device_.create_buffer({.label = "bad", .size = 4, .usage = {}});
  ASSERT_EQ(uncaptured_.size(), 1u);
  EXPECT_THAT(uncaptured_[0].message, HasSubstr("the usage is empty"));
  // Popping with no scope open is itself an error, and it is reported the same way.
  device_.pop_error_scope();
  ASSERT_EQ(uncaptured_.size(), 2u);
  EXPECT_THAT(uncaptured_[1].message, HasSubstr("no error scope open"));
  uncaptured_.clear();
}

}  // namespace
}  // namespace qm_gpu::testing

// The renderer setup the main thread prepares: backend choice, the GPU connector's targets
// and the window they draw into, the stored app and config.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "engine/renderer.hpp"
#include "engine/tests/fakes.hpp"

namespace qm_engine {
namespace {

using namespace testing;

struct BackendRow {
  std::uint32_t choice;
  std::optional<GpuBackend> backend;  // none: refused with `error`
  const char* error;
};

// Choices 0 and 2 both reach the connector as Vulkan; choices 1, 3 and 4 are refused before the
// connector is called, so `asked` stays empty for them.
TEST(RendererSetup, BackendChoiceDecidesWhetherTheGpuIsAsked) {
  const BackendRow rows[] = {
      {0, GpuBackend::Vulkan, ""},
      {2, GpuBackend::Vulkan, ""},
      {1, std::nullopt, "the Direct3D 12 backend is not available on this platform"},
      {3, std::nullopt, "the Metal backend is not available on this platform"},
      {4, std::nullopt, "the unknown (4) backend is not available on this platform"},
  };
  for (const BackendRow& row : rows) {
    std::optional<GpuBackend> asked;
    // The connector records the backend it was asked for and succeeds with empty targets, so every
    // refusal in this test comes from the setup itself.
    GpuConnector gpu = [&asked](const std::shared_ptr<Window>&,
                                GpuBackend backend) -> std::expected<GpuTargets, std::string> {
      asked = backend;
      return GpuTargets{};
    };
    // No window is passed: the backend decision does not need one.
    auto setup =
        RendererSetup::create(nullptr, FakeRenderConfig{.backend = row.choice}, std::move(gpu));
    EXPECT_EQ(asked, row.backend) << row.choice;
    if (row.backend) {
      ASSERT_TRUE(setup) << row.choice;
      EXPECT_EQ(setup->backend(), *row.backend);
    } else {
      ASSERT_FALSE(setup) << row.choice;
      // A choice with no known name appears by its number, so choice 4 gives "the unknown (4)
      // backend".
      EXPECT_EQ(setup.error().to_string(), row.error);
    }
  }
}

TEST(RendererSetup, KeepsTheWindowForTheSurfaceUntilItIsReleased) {
  auto journal = std::make_shared<Journal>();
  // The fake window writes "window destroyed" to the journal when it goes, which lets the test see
  // exactly when the last owner let go.
  auto window = std::shared_ptr<Window>(
      std::make_shared<FakeWindow>(journal, std::make_shared<WindowState>()));
  const Window* seen = nullptr;
  GpuConnector gpu = [&seen](const std::shared_ptr<Window>& w,
                             GpuBackend) -> std::expected<GpuTargets, std::string> {
    seen = w.get();
    return GpuTargets{};  // leaves the window out: the setup adds it
  };
  auto setup = RendererSetup::create(window, FakeRenderConfig{.label = "kept"}, std::move(gpu));
  ASSERT_TRUE(setup);
  EXPECT_EQ(seen, window.get());
  // The connector returned targets without a window, and the setup stored the window it was given
  // in them.
  EXPECT_EQ(setup->gpu().window, window);
  EXPECT_EQ(setup->config<FakeRenderConfig>()->label, "kept");
  // Asking for a config type other than the stored one gives null rather than a cast.
  EXPECT_EQ(setup->config<int>(), nullptr);

  // Moving the setup into an optional lets `reset` end its life at a chosen point.
  std::optional<RendererSetup> held(std::move(*setup));
  window.reset();
  // With the test's handle gone, the setup's copy still keeps the window alive, so the journal has
  // no entry yet (-1).
  EXPECT_EQ(journal->index_of("window destroyed"), -1);
  held.reset();
  EXPECT_GE(journal->index_of("window destroyed"), 0);
}

TEST(RendererSetup, AFailedSurfaceReleasesEverything) {
  auto journal = std::make_shared<Journal>();
  auto window = std::shared_ptr<Window>(
      std::make_shared<FakeWindow>(journal, std::make_shared<WindowState>()));
  auto setup = RendererSetup::create(window, FakeRenderConfig{},
                                     fake_gpu("no Vulkan surface for this window"));
  ASSERT_FALSE(setup);
  EXPECT_EQ(setup.error().to_string(),
            "could not create the surface: no Vulkan surface for this window");
  // A use count of 1 means the failed setup kept no copy of the window.
  EXPECT_EQ(window.use_count(), 1);
}

// Logs "<name> released" from its destructor, so the journal shows which stored app was destroyed
// and when.
struct CountedApp final : App {
  explicit CountedApp(std::shared_ptr<Journal> j, std::string n)
      : journal(std::move(j)), name(std::move(n)) {}
  ~CountedApp() override { journal->add(name + " released"); }
  void frame(qm_ui::UiTree&) override {}
  bool needs_frame() override { return false; }
  bool wants_close() override { return false; }
  std::shared_ptr<Journal> journal;
  std::string name;
};

TEST(RendererSetup, StoringAnAppReleasesTheOneBefore) {
  auto journal = std::make_shared<Journal>();
  auto setup = RendererSetup::create(nullptr, FakeRenderConfig{}, fake_gpu());
  ASSERT_TRUE(setup);
  // `with_app` consumes the setup and returns it with the app stored.
  RendererSetup s = std::move(*setup).with_app(std::make_unique<CountedApp>(journal, "first"));
  s = std::move(s).with_app(std::make_unique<CountedApp>(journal, "second"));
  // Storing "second" destroyed "first"; "second" is still held, so the journal has only one entry.
  EXPECT_EQ(journal->entries(), std::vector<std::string>{"first released"});
  ASSERT_NE(s.app(), nullptr);
  EXPECT_EQ(static_cast<CountedApp&>(*s.app()).name, "second");
}

}  // namespace
}  // namespace qm_engine

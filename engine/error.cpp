/*
 * Renders an AppError as text in two forms. One is a user-facing sentence chosen per alternative;
 * the other is a debug form that names the alternative and quotes its payload.
 */
#include "engine/error.hpp"

#include <fmt/format.h>

#include "base/overloaded.hpp"

namespace qm_engine {

std::string AppError::to_string() const {
  return std::visit(
      qm::Overloaded{
          [](const EventLoop& e) { return fmt::format("event loop: {}", e.cause); },
          [](const Window& e) { return fmt::format("could not create the window: {}", e.cause); },
          [](const Thread& e) {
            // An unset `name` selects the job-pool wording, so a caller reporting a pool failure
            // must leave it empty.
            return e.name ? fmt::format("could not spawn the {} thread: {}", *e.name, e.cause)
                          : fmt::format("could not build the job pool: {}", e.cause);
          },
          [](const Setup& e) { return fmt::format("renderer setup failed: {}", e.cause); },
          [](const Render& e) { return fmt::format("render thread stopped: {}", e.text); },
      },
      value);
}

std::string AppError::debug_string() const {
  // Indexed by value.index(), so this order must match the variant's alternatives; adding or
  // reordering one needs the same change here.
  static constexpr const char* kNames[] = {"EventLoop", "Window", "Thread", "Setup", "Render"};
  const std::string payload =
      std::visit(qm::Overloaded{
                     [](const Thread& e) {
                       return e.name ? fmt::format("{:?}, {:?}", *e.name, e.cause)
                                     : fmt::format("{:?}", e.cause);
                     },
                     [](const Render& e) { return fmt::format("{:?}", e.text); },
                     [](const auto& e) { return fmt::format("{:?}", e.cause); },
                 },
                 value);
  return fmt::format("{}({})", kNames[value.index()], payload);
}

}  // namespace qm_engine

// The runner's command line is typed by people: any list of arguments must give options or a
// usage error with a message, and options must always make settings.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/capture_run/options.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Arguments are separated by NUL bytes, as they are in the process's argument block.
  std::vector<std::string> args(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back() += static_cast<char>(data[i]);
    }
  }
  auto options = qm_capture_run::parse_command_line(args);
  if (!options) {
    if (options.error().message.empty()) {
      std::abort();  // every refusal says why
    }
    return 0;
  }
  qm_render::capture::Script script;
  const auto settings = qm_capture_run::capture_settings(*options, script);
  if (settings.target != options->target || settings.trace != options->trace) {
    std::abort();
  }
  (void)qm_capture_run::render_config(*options, script, qm_render::choice::Blank{});
  return 0;
}

// Prints our checker's verdict on each WGSL file given, one line each:
// "<path>\t<ok|parse|invalid>\t<headline>". With --programs <dir>, first writes every
// composed program of the shader library there as "<program>.wgsl".

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#include "platform/os/replace.hpp"
#include "platform/wgsl/wgsl.hpp"
#include "render/shaders.hpp"

namespace {

// Writes every built-in program as "<dir>/<program>.wgsl".
int dump_programs(const std::filesystem::path& dir) {
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) {
    std::fprintf(stderr, "wgsl_check: cannot make the folder %s: %s\n", dir.c_str(),
                 error.message().c_str());
    return 2;
  }
  for (const auto& program : qm_render::shaders::SHADER_PROGRAMS) {
    const auto text = qm_render::shaders::program_source(program.name);
    if (!text) {
      std::fprintf(stderr, "%s\n", text.error().fmt().c_str());
      return 2;
    }
    const std::filesystem::path file = dir / (std::string(program.name) + ".wgsl");
    if (const std::error_code written = qm_os::replace_file_with(file, text->view())) {
      std::fprintf(stderr, "wgsl_check: cannot write %s: %s\n", file.c_str(),
                   written.message().c_str());
      return 2;
    }
  }
  return 0;
}

}  // namespace

constexpr const char* kUsage =
    "usage: wgsl_check FILE...\n"
    "       wgsl_check --programs DIR\n"
    "\n"
    "Prints our WGSL checker's verdict on each file, one line each:\n"
    "\"<path>\\t<ok|parse|invalid>\\t<headline>\". With --programs, writes every composed\n"
    "program of the shader library into DIR as \"<program>.wgsl\" instead.\n"
    "\n"
    "  -h, --help   print this and end\n";

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--help" || std::string(argv[i]) == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  if (argc > 1 && std::string(argv[1]) == "--programs") {
    // The folder is never an option-shaped word (write "./-x" for one).
    if (argc < 3 || argv[2][0] == '-') {
      std::fprintf(stderr, "wgsl_check: --programs needs a value\n\n%s", kUsage);
      return 2;
    }
    if (argc > 3) {
      std::fprintf(stderr, "wgsl_check: unexpected argument %s\n\n%s", argv[3], kUsage);
      return 2;
    }
    return dump_programs(argv[2]);
  }
  for (int i = 1; i < argc; ++i) {
    const std::string path = argv[i];
    // A word that looks like an option is never read as a file (write "./-x" for one).
    if (path.starts_with('-')) {
      std::fprintf(stderr, "wgsl_check: unknown option %s\n\n%s", path.c_str(), kUsage);
      return 2;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", path.c_str());
      return 2;
    }
    std::stringstream buffer;
    buffer << in.rdbuf();
    const std::string text = buffer.str();
    const auto checked = qm_wgsl::check(text);
    if (checked) {
      std::printf("%s\tok\t\n", path.c_str());
    } else {
      std::printf("%s\t%s\t%s\n", path.c_str(),
                  checked.error().kind == qm_wgsl::FailureKind::Parse ? "parse" : "invalid",
                  checked.error().diagnostic.message.c_str());
    }
  }
  return 0;
}

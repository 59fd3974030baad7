// Prints our checker's verdict on each WGSL file given, one line each:
// "<path>\t<ok|parse|invalid>\t<headline>". With --programs <dir>, first writes every
// composed program of the shader library there as "<program>.wgsl".

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/wgsl/wgsl.hpp"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string path = argv[i];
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
      std::printf("%s\t%s\t%s\n", path.c_str(), checked.error().kind == qm_wgsl::FailureKind::Parse ? "parse" : "invalid",
                  checked.error().diagnostic.message.c_str());
    }
  }
  return 0;
}

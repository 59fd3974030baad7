// qm-cooked-fixture <fixture> DIR
#include <iostream>
#include <string>
#include <vector>

#include "tools/cooked/fixture_tool.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return qm_cooked::fixture_tool(args, std::cout, std::cerr);
}

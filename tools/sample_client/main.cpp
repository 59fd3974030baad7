// qm-sample-client: a stand-in for the game client. It records its working folder, its
// arguments and what it reads on standard input (only when that is a pipe, so that a client
// started from a terminal does not wait for one) as one JSON object, written to the file that
// QM_SAMPLE_CLIENT_RECORD names, else to standard output.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

int main(int argc, char** argv) {
  nlohmann::json record;
  record["cwd"] = std::filesystem::current_path().string();
  record["args"] = nlohmann::json::array();
  for (int i = 1; i < argc; ++i) record["args"].push_back(argv[i]);
  struct stat st {};
  if (::fstat(0, &st) == 0 && S_ISFIFO(st.st_mode)) {
    std::string input;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(0, buffer, sizeof buffer)) > 0)
      input.append(buffer, static_cast<std::size_t>(n));
    record["stdin"] = input;
  } else {
    record["stdin"] = nullptr;
  }
  std::string text = record.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  const char* target = std::getenv("QM_SAMPLE_CLIENT_RECORD");
  if (target != nullptr && *target != '\0') {
    std::string temporary = std::string(target) + ".tmp";
    {
      std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
      out << text;
    }
    // Renamed into place so that a watcher never reads half a record.
    std::filesystem::rename(temporary, target);
  } else {
    std::fputs("qm-sample-client started with:\n", stdout);
    std::fputs(text.c_str(), stdout);
  }
  return 0;
}

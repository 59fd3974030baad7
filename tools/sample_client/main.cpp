// qm-sample-client: a stand-in for the game client. It records its working folder, its
// arguments and what it reads on standard input (only when that is a pipe, so that a client
// started from a terminal does not wait for one) as one JSON object, written to the file that
// QM_SAMPLE_CLIENT_RECORD names, else to standard output.
//
// Standard input carries the session, whose refresh token (or development account name) is a
// live secret: neither the record nor the terminal ever holds its text. The input as a whole
// and each secret member of the session are recorded as their length and a short fingerprint
// (the first 8 hex digits of their SHA-256), enough to tell that the right value arrived.

#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace {

// The members of a session that are not secret: the web API key is built into the launcher.
bool secret_member(std::string_view key) { return key != "apiKey"; }

nlohmann::json fingerprint(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (int i = 0; i < 4; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xF];
  }
  return {{"bytes", text.size()}, {"sha256", hex}};
}

// The session's members, each secret one as its fingerprint; null when the input is not a
// JSON object.
nlohmann::json session_fields(const std::string& input) {
  const auto session = nlohmann::json::parse(input, nullptr, false);
  if (!session.is_object()) return nullptr;
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [key, value] : session.items()) {
    if (!secret_member(key)) {
      out[key] = value;
    } else if (value.is_string()) {
      out[key] = fingerprint(value.get_ref<const std::string&>());
    } else {
      out[key] = fingerprint(value.dump());
    }
  }
  return out;
}

constexpr const char* kUsage =
    "usage: qm-sample-client [arguments...]\n"
    "\n"
    "A stand-in for the game client: records its working folder, its arguments and what it\n"
    "reads on standard input (only when that is a pipe) as one JSON object, written to the\n"
    "file QM_SAMPLE_CLIENT_RECORD names, else to standard output. Secrets in the input are\n"
    "recorded as their length and the first 8 hex digits of their SHA-256.\n"
    "\n"
    "  -h, --help   (as the only argument) print this and end\n";

}  // namespace

int main(int argc, char** argv) {
  // Only alone: any other argument is the launcher's to pass and ours to record.
  if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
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
    record["stdin"] = fingerprint(input);
    record["session"] = session_fields(input);
  } else {
    record["stdin"] = nullptr;
    record["session"] = nullptr;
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

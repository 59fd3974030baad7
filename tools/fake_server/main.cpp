// qm-fake-server: serves publish output folders as the game server does, for local runs.
//
//   qm-fake-server [--native <dir>] [--launcher <dir>] [--build <id>] [--feed <file>]
//                  [--thumbnail <png>]
//                  [--host <addr>] [--port <n>] [--accounts <api key> [--code <code>]...]
//
// With --accounts it also plays the identity service (at "/v1", for a launcher built with that
// address) and the game server's account calls; accounts are made by signing up. Each --code
// is an access code ("ABCD-EFGH") that a redeem accepts, any number of times.

#include <pthread.h>

#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "tools/fake_server/fake_identity.hpp"
#include "tools/fake_server/fake_server.hpp"

namespace {

constexpr const char* kUsage =
    "usage: qm-fake-server [--native <dir>] [--launcher <dir>] [--build <id>] [--feed <file>]\n"
    "                      [--thumbnail <png>] [--host <addr>] [--port <n>]\n"
    "                      [--accounts <api key> [--code <code>]...]\n"
    "\n"
    "Serves publish output folders on loopback as the game server does, and prints\n"
    "\"serving on <url>\" once it listens. Ends on SIGINT or SIGTERM.\n"
    "\n"
    "  --native <dir>       a publish output folder (qm-launcher publish --out), served at\n"
    "                       /download/native/\n"
    "  --launcher <dir>     a launcher publish output folder (qm-launcher publish-launcher\n"
    "                       --out), served at /download/launcher/\n"
    "  --build <id>         the build /health reports\n"
    "  --feed <file>        a news feed served as /feed.json\n"
    "  --thumbnail <png>    a picture served as /thumbs/<name> for every name; the feed's\n"
    "                       pictures are moved onto this server\n"
    "  --host <addr>        the address to listen on (default 127.0.0.1)\n"
    "  --port <n>           the port, 0 for one the system picks (default 8080)\n"
    "  --accounts <key>     also play the identity service (at \"/v1\") and the account calls,\n"
    "                       for a launcher built with this API key; accounts are made by\n"
    "                       signing up\n"
    "  --code <code>        an access code (\"ABCD-EFGH\") a redeem accepts; needs --accounts\n"
    "  -h, --help           print this and end\n";

int refuse(const std::string& message) {
  std::fprintf(stderr, "qm-fake-server: %s\n\n%s", message.c_str(), kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  qm_tools::FakeServerOptions options;
  std::string host = "127.0.0.1";
  int port = 8080;
  std::optional<std::string> accounts_key;
  std::vector<std::string> codes;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    // Every option takes a value, and no value looks like an option: "--native --build 1"
    // would otherwise serve a folder named "--build".
    if (i + 1 >= argc || argv[i + 1][0] == '-') return refuse(arg + " needs a value");
    const std::string value = argv[++i];
    if (arg == "--native") {
      options.native_dir = value;
    } else if (arg == "--launcher") {
      options.launcher_dir = value;
    } else if (arg == "--build") {
      options.build = value;
    } else if (arg == "--feed") {
      options.feed_file = value;
    } else if (arg == "--thumbnail") {
      options.thumbnail = value;
    } else if (arg == "--host") {
      host = value;
    } else if (arg == "--accounts") {
      accounts_key = value;
    } else if (arg == "--code") {
      codes.push_back(value);
    } else if (arg == "--port") {
      const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), port);
      if (error != std::errc{} || end != value.data() + value.size() || port > 65535)
        return refuse("--port needs a number from 0 to 65535, not " + value);
    } else {
      return refuse("unknown option " + arg);
    }
  }
  if (!codes.empty() && !accounts_key) {
    std::fprintf(stderr, "qm-fake-server: --code needs --accounts\n");
    return 2;
  }
  // Blocked before the server's threads start, so that they inherit the mask and the signals
  // reach sigwait below.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  qm_tools::FakeServer server(options);
  std::unique_ptr<qm_tools::FakeIdentity> identity;
  std::unique_ptr<qm_tools::FakeAccounts> accounts;
  if (accounts_key) {
    identity = std::make_unique<qm_tools::FakeIdentity>(server.server(), *accounts_key);
    accounts = std::make_unique<qm_tools::FakeAccounts>(
        server.server(), "1", [&identity](std::string_view bearer) -> std::optional<std::string> {
          // An ID token this fake issued, or a development account's name.
          if (auto user = identity->user_of_id_token(bearer)) return user;
          if (bearer.find('.') == std::string_view::npos) return std::string(bearer);
          return std::nullopt;
        });
    for (const std::string& code : codes) accounts->add_code(code, "");
  }
  if (!server.start(host, port)) {
    std::fprintf(stderr, "qm-fake-server: cannot listen on %s:%d\n", host.c_str(), port);
    return 1;
  }
  std::printf("serving on %s\n", server.base_url().c_str());
  std::fflush(stdout);
  int received = 0;
  sigwait(&signals, &received);
  return 0;
}

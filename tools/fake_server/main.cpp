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

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/fake_server/fake_identity.hpp"
#include "tools/fake_server/fake_server.hpp"

int main(int argc, char** argv) {
  qm_tools::FakeServerOptions options;
  std::string host = "127.0.0.1";
  int port = 8080;
  std::optional<std::string> accounts_key;
  std::vector<std::string> codes;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (i + 1 >= argc) {
      std::fprintf(stderr, "qm-fake-server: %s needs a value\n", argv[i]);
      return 2;
    }
    std::string value = argv[++i];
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
      port = std::atoi(value.c_str());
    } else {
      std::fprintf(stderr, "qm-fake-server: unknown option %s\n", argv[i - 1]);
      return 2;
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

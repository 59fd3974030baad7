// qm-fake-server: serves publish output folders as the game server does, for local runs.
//
//   qm-fake-server [--native <dir>] [--launcher <dir>] [--build <id>] [--feed <file>]
//                  [--host <addr>] [--port <n>]

#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tools/fake_server/fake_server.hpp"

int main(int argc, char** argv) {
  qm_tools::FakeServerOptions options;
  std::string host = "127.0.0.1";
  int port = 8080;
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
    } else if (arg == "--host") {
      host = value;
    } else if (arg == "--port") {
      port = std::atoi(value.c_str());
    } else {
      std::fprintf(stderr, "qm-fake-server: unknown option %s\n", argv[i - 1]);
      return 2;
    }
  }
  // Blocked before the server's threads start, so that they inherit the mask and the signals
  // reach sigwait below.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  qm_tools::FakeServer server(options);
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

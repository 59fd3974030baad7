// A fresh install of a build of about 1 GB with mixed file sizes over loopback from the fake
// game server, beside curl fetching the same objects (8 at a time, as the install's workers)
// and sha256sum hashing them, in the same run. The install downloads, hashes and places
// every file, so it should cost about what the fetch and the hash cost together.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "launcher/paths.hpp"
#include "launcher/publish.hpp"
#include "launcher/update.hpp"
#include "tools/fake_server/fake_server.hpp"

// The process environment, handed to posix_spawnp so children see the same PATH and variables.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// Generates a build in a temporary directory, publishes it into a store, and serves that store
// over loopback; if publishing fails, `server` stays null and every benchmark skips.
struct Served {
  fs::path root;
  std::unique_ptr<qm_tools::FakeServer> server;
  qm_launcher::manifest::NativeManifest manifest;
  std::string manifest_url;
  std::vector<std::string> objects;  // distinct object paths in the store
  std::uint64_t bytes = 0;           // distinct bytes

  Served() {
    // The process id in the directory name keeps parallel runs apart; leftovers from an earlier
    // run under the same name are cleared first.
    root = fs::temp_directory_path() / ("qm_bench_install_" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::path cooked = root / "build" / "cooked";
    fs::path client = root / "build" / "cindral";
    // Every write advances this seed, so each file starts its xorshift stream from a different
    // value.
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    auto write = [&](const fs::path& path, std::size_t size) {
      fs::create_directories(path.parent_path());
      std::string data(size, '\0');
      std::uint64_t s = (state += 0x9E3779B97F4A7C15ull);
      // Writes 8 bytes per step; a tail shorter than 8 bytes would stay zero, but every size used
      // here is a multiple of 8.
      for (std::size_t i = 0; i + 8 <= size; i += 8) {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        std::memcpy(data.data() + i, &s, 8);
      }
      std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(size));
    };
    write(client, 48u << 20);
    write(cooked / "manifest.json", 4096);
    struct Tier {
      const char* folder;
      int count;
      std::size_t size;
    };
    // 4×128 MiB + 48×8 MiB + 600×256 KiB + 4000×16 KiB = 1108.5 MiB, plus the 48 MiB client. `i /
    // 100` caps each subfolder at 100 files.
    for (const Tier& t : {Tier{"worlds", 4, 128u << 20}, Tier{"textures", 48, 8u << 20},
                          Tier{"meshes", 600, 256u << 10}, Tier{"scripts", 4000, 16u << 10}}) {
      for (int i = 0; i < t.count; ++i) {
        write(cooked / t.folder / std::to_string(i / 100) / (std::to_string(i) + ".bin"), t.size);
      }
    }
    fs::path out = root / "store";
    auto published =
        qm_launcher::manifest::publish_native("bench", "linux-x64", client, cooked, out);
    if (!published) return;
    manifest = *published;
    // Only the store is served, so the source tree is removed to free its space.
    fs::remove_all(root / "build");
    server = std::make_unique<qm_tools::FakeServer>(qm_tools::FakeServerOptions{
        .native_dir = out, .launcher_dir = {}, .build = "bench", .feed_file = std::nullopt});
    // Started before the URL is read, since the URL is built from the server's base address.
    server->start();
    manifest_url =
        qm_launcher::paths::native_manifest_url(server->base_url(), "linux-x64").manifest;
    for (const auto& f : manifest.files) {
      objects.push_back((out / "objects" / f.sha256).string());
      bytes += f.size;
    }
  }
  // The server is stopped before its directory is removed.
  ~Served() {
    server.reset();
    fs::remove_all(root);
  }
};

// Built once, on first use, and shared by all three benchmarks; it is torn down when the program
// exits.
Served& served() {
  static Served s;
  return s;
}

// Spawns args[0], looked up on PATH, with stdout and stderr sent to /dev/null, then waits for it.
// Returns true only if the spawn succeeded and the child exited with status 0. `args` is taken by
// value so that data() yields writable char pointers.
bool run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  bool ok = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0;
  int status = 0;
  if (ok) ::waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&actions);
  return ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_InstallFresh(benchmark::State& state) {
  Served& s = served();
  if (!s.server) return state.SkipWithError("publishing failed");
  fs::path dir = s.root / "install";
  auto agent = qm_launcher::http::agent();
  for (auto _ : state) {
    // The previous install is removed while timing is paused, so each timed install starts from an
    // empty directory.
    state.PauseTiming();
    fs::remove_all(dir);
    state.ResumeTiming();
    qm_launcher::update::UpdateProgress progress;
    auto done = qm_launcher::update::install(agent, s.manifest_url, s.manifest, dir, {}, progress);
    if (!done) return state.SkipWithError(done.error().to_string().c_str());
  }
  // Bytes are counted from the manifest's file sizes, per iteration.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.bytes));
  state.counters["files"] = static_cast<double>(s.manifest.files.size());
}

void BM_ObjectsCurlFetch(benchmark::State& state) {
  Served& s = served();
  if (!s.server) return state.SkipWithError("publishing failed");
  fs::path dir = s.root / "curl";
  // One url/output pair per manifest file, with each object saved under its sha256 name; curl
  // reads this file through --config.
  fs::path config = s.root / "curl.config";
  {
    std::ofstream out(config);
    for (const auto& f : s.manifest.files) {
      out << "url = \"" << s.server->base_url() << "/download/native/objects/" << f.sha256
          << "\"\n";
      out << "output = \"" << (dir / f.sha256).string() << "\"\n";
    }
  }
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(dir);
    // Recreated because curl writes into this directory and does not create it.
    fs::create_directories(dir);
    state.ResumeTiming();
    // --fail turns HTTP errors into a nonzero exit, which run() reports as failure.
    if (!run({"curl", "--silent", "--fail", "--parallel", "--parallel-max", "8", "--config",
              config.string()})) {
      return state.SkipWithError("curl failed");
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.bytes));
}

void BM_ObjectsSha256sum(benchmark::State& state) {
  Served& s = served();
  if (!s.server) return state.SkipWithError("publishing failed");
  // Every object path goes to one sha256sum invocation.
  std::vector<std::string> args = {"sha256sum"};
  args.insert(args.end(), s.objects.begin(), s.objects.end());
  for (auto _ : state) {
    if (!run(args)) return state.SkipWithError("sha256sum failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.bytes));
}

// Benchmarks run in registration order, so the hash and fetch baselines run before the install,
// two iterations each.
BENCHMARK(BM_ObjectsSha256sum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_ObjectsCurlFetch)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_InstallFresh)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

// Publishing a build of about 1 GB with mixed file sizes, beside sha256sum over the same
// files in the same run. Publishing reads each file once to hash it and copies it only when
// its object is missing, so a fresh publish costs a hash and a copy, a repeated one a hash.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "launcher/publish.hpp"

// The process environment, passed to the spawned sha256sum.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// Generates a build of about 1.2 GB under a temporary directory. `files` and `bytes` track
// everything written, which the benchmarks use for sha256sum's arguments and for throughput.
struct Build {
  fs::path root;
  fs::path client;
  fs::path cooked;
  std::vector<std::string> files;  // every file of the build, client first
  std::uint64_t bytes = 0;

  Build() {
    root = fs::temp_directory_path() / ("qm_bench_launcher_" + std::to_string(::getpid()));
    fs::remove_all(root);
    cooked = root / "cooked";
    client = root / "cindral";
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    // Each call appends to `files` and `bytes`; the client is written first, so it comes first in
    // `files`.
    auto write = [&](const fs::path& path, std::size_t size, bool shared) {
      fs::create_directories(path.parent_path());
      std::string data(size, '\0');
      // Shared contents repeat one pattern; the rest get their own xorshift bytes.
      std::uint64_t s = shared ? 42 : (state += 0x9E3779B97F4A7C15ull);
      for (std::size_t i = 0; i + 8 <= size; i += 8) {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        std::memcpy(data.data() + i, &s, 8);
      }
      std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(size));
      files.push_back(path.string());
      bytes += size;
    };
    write(client, 48u << 20, false);
    write(cooked / "manifest.json", 4096, false);
    struct Tier {
      const char* folder;
      int count;
      std::size_t size;
    };
    for (const Tier& t : {Tier{"worlds", 4, 128u << 20}, Tier{"textures", 48, 8u << 20},
                          Tier{"meshes", 600, 256u << 10}, Tier{"scripts", 4000, 16u << 10}}) {
      for (int i = 0; i < t.count; ++i) {
        // Only the 16 KiB scripts with i % 10 == 0, 400 of the 4000, share the fixed seed, so
        // those 400 files hold identical bytes.
        bool shared = t.size == (16u << 10) && i % 10 == 0;
        write(cooked / t.folder / std::to_string(i / 100) / (std::to_string(i) + ".bin"), t.size,
              shared);
      }
    }
  }
  // Removes the generated tree and every output directory beneath it.
  ~Build() { fs::remove_all(root); }
};

// Built once, on first use, and shared by the three benchmarks.
Build& build() {
  static Build b;
  return b;
}

void BM_PublishFresh(benchmark::State& state) {
  Build& b = build();
  fs::path out = b.root / "out";
  for (auto _ : state) {
    // The output is cleared with timing paused, so every timed publish finds no objects and must
    // copy.
    state.PauseTiming();
    fs::remove_all(out);
    state.ResumeTiming();
    auto m = qm_launcher::manifest::publish_native("bench", "linux-x64", b.client, b.cooked, out);
    if (!m) {
      state.SkipWithError(m.error().to_string().c_str());
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.bytes));
  state.counters["files"] = static_cast<double>(b.files.size());
}

void BM_PublishAgain(benchmark::State& state) {
  Build& b = build();
  fs::path out = b.root / "out-again";
  (void)qm_launcher::manifest::publish_native("bench", "linux-x64", b.client, b.cooked, out);
  for (auto _ : state) {
    auto m = qm_launcher::manifest::publish_native("bench", "linux-x64", b.client, b.cooked, out);
    if (!m) {
      state.SkipWithError(m.error().to_string().c_str());
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.bytes));
}

void BM_Sha256sum(benchmark::State& state) {
  Build& b = build();
  std::vector<std::string> args = {"sha256sum"};
  args.insert(args.end(), b.files.begin(), b.files.end());
  // argv is built once, outside the loop; it points into `args`, which is not modified afterwards.
  std::vector<char*> argv;
  for (std::string& a : args) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  for (auto _ : state) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only stdout is discarded; sha256sum's error messages still reach stderr.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "sha256sum", &actions, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("sha256sum cannot be started");
      return;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    posix_spawn_file_actions_destroy(&actions);
    // A child killed by a signal or exiting nonzero skips the benchmark.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("sha256sum failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.bytes));
}

// sha256sum first, so that every measurement reads from a warm page cache.
BENCHMARK(BM_Sha256sum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
// Three iterations each, timed by wall clock.
BENCHMARK(BM_PublishFresh)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_PublishAgain)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

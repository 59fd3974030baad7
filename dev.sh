#!/usr/bin/env bash
# The one entry point for developers and CI.
#
#   ./dev.sh setup              install what is missing (Debian and npm packages); idempotent
#   ./dev.sh build [--times]    configure and build the normal and the sanitizer trees (--times:
#                               close with the wall time of each step)
#   ./dev.sh test [ctest args]  setup, build, then every test (e.g. ./dev.sh test -L assets);
#                               closes with the wall time of each step
#   ./dev.sh run                setup, build, then the launcher window against a local server
#   ./dev.sh run headless       the same install without a window, printing its progress
#   ./dev.sh run -- args        setup, build, then qm-launcher with these options
#   ./dev.sh bench [filter]     build optimised and run the benchmarks
#   ./dev.sh format [--check]   format the C++ sources in place (--check: only report, fail if any differ)
#   ./dev.sh fuzz [SECONDS] [TARGET...]
#                               fuzz each target (default: all) for SECONDS (default 300), QM_JOBS at
#                               once, each from a private copy of its seeds; prints inputs a second,
#                               coverage and findings, and fails when there are findings
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
cd "$root"

jobs=${QM_JOBS:-$(nproc)}  # QM_JOBS caps parallel compiles, and tests at three slots a job

# Let ccache share results between clones and worktrees of this repository.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true

# Everything the build, the tests and the product need, as Debian packages.
debian_packages=(
  # toolchain and test frameworks
  cmake ninja-build g++ pkg-config ccache mold libgtest-dev libgmock-dev libbenchmark-dev clang-format
  # fuzzing and sanitizers (Debian's clang 14 cannot compile libstdc++ 12's <expected>)
  clang-19 libclang-rt-19-dev llvm-19
  # window, GPU and shaders
  libsdl2-dev libx11-dev libxcb1-dev libvulkan-dev mesa-vulkan-drivers vulkan-validationlayers libshaderc-dev spirv-tools
  # network, crypto, data formats, logging
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libtomlplusplus-dev libspdlog-dev libfmt-dev
  # text, images, debug overlay
  libharfbuzz-dev libfreetype-dev libunibreak-dev libicu-dev libpng-dev libimgui-dev
  # credential store and test servers
  libsecret-1-dev libcpp-httplib-dev gnome-keyring dbus-x11
  # window tests without a display; Node.js for test-only npm packages
  xvfb nodejs
  # clip tests (the product only looks for ffmpeg on PATH when it records a clip)
  ffmpeg
)

log() { printf '==> %s\n' "$*" >&2; }

# Wall times of the steps, so that runs on different machines or commits can be compared.
step_times=()
step_label=""
step_start=""
now_us() { echo "${EPOCHREALTIME/./}"; }
seconds_since() {
  local us=$(($(now_us) - $1))
  printf '%d.%d s' $((us / 1000000)) $((us / 100000 % 10))
}
# timed <label> <command...>: runs the command and keeps its wall time.
timed() {
  step_label=$1
  shift
  step_start=$(now_us)
  "$@"
  step_times+=("$step_label $(seconds_since "$step_start")")
  step_label=""
}
# One closing line; a step cut short by a failure is named as such.
print_times() {
  local parts=("${step_times[@]}")
  [ -n "$step_label" ] && parts+=("$step_label $(seconds_since "$step_start") (failed)")
  [ ${#parts[@]} -gt 0 ] || return 0
  local line
  line=$(printf '%s, ' "${parts[@]}")
  printf '==> times: %s; total %s\n' "${line%, }" "$(seconds_since "$script_start")" >&2
}
script_start=$(now_us)

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

setup() {
  local missing=() pkg
  for pkg in "${debian_packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$pkg")
    fi
  done
  if [ ${#missing[@]} -gt 0 ]; then
    log "installing ${missing[*]}"
    as_root apt-get update -q
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
  fi

  # Test-only and data packages from npm, versions pinned by the lock file.
  local npm_dir=tools/npm stamp=tools/npm/node_modules/.installed
  if [ ! -f "$stamp" ] || [ "$npm_dir/package-lock.json" -nt "$stamp" ]; then
    log "installing npm packages"
    (cd "$npm_dir" && npm ci --no-audit --no-fund --loglevel=error)
    touch "$stamp"
  fi
}

# Every C++ source the repository tracks or would track (untracked files not ignored).
cxx_sources() {
  git ls-files -z --cached --others --exclude-standard -- '*.cpp' '*.hpp' '*.h' |
    while IFS= read -r -d '' f; do [ -f "$f" ] && printf '%s\0' "$f"; done
}

# The style is .clang-format's; Debian 12's clang-format 14 is the reference formatter.
format() {
  if [ "${1:-}" = "--check" ]; then
    log "checking the format of the C++ sources"
    local bad
    bad=$(cxx_sources | xargs -0 -r clang-format --dry-run 2>&1 | sed -n 's/^\([^ ]*\):[0-9]*:[0-9]*: warning: code should be clang-formatted.*/\1/p' | sort -u)
    if [ -n "$bad" ]; then
      printf '  not formatted: %s\n' $bad >&2
      echo "run ./dev.sh format to format them" >&2
      return 1
    fi
    return 0
  fi
  cxx_sources | xargs -0 -r clang-format -i
}

# Configures a tree once, and again from a fresh cache whenever its options change (a changed
# compiler cannot be switched in an existing cache).
configure() {
  local dir=$1; shift
  local stamp="$dir/.qm-configure-options" options="$*"
  if [ -f "$dir/build.ninja" ] && [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$options" ]; then
    return
  fi
  local fresh=()
  [ -f "$dir/CMakeCache.txt" ] && fresh=(--fresh)
  cmake "${fresh[@]}" -S . -B "$dir" -G Ninja "$@" >/dev/null
  printf '%s' "$options" >"$stamp"
}

build_normal() {
  log "building (normal tree)"
  configure build -DCMAKE_BUILD_TYPE=Debug -DQM_WERROR=ON \
    -DCMAKE_CXX_COMPILER=g++ -DCMAKE_C_COMPILER=gcc
  cmake --build build -j "$jobs"
}

build_sanitizer() {
  log "building (sanitizer tree)"
  configure build-san -DCMAKE_BUILD_TYPE=Debug -DQM_SANITIZE=ON -DQM_WERROR=ON \
    -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_C_COMPILER=clang-19
  cmake --build build-san -j "$jobs"
}

# Window tests need a display: start a private Xvfb when there is none.
start_display() {
  if [ -n "${DISPLAY:-}" ] || ! command -v Xvfb >/dev/null; then
    return
  fi
  local n log
  for n in $(seq 90 130); do
    if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then
      log=$(mktemp)
      # Big enough for the 1920 × 1080 window of a preview capture. Without -noreset the server
      # resets whenever its last client leaves and drops a connection that arrives meanwhile: a
      # test whose GPU probe connects and leaves just before its window connects would lose the
      # window.
      Xvfb ":$n" -screen 0 1920x1200x24 -nolisten tcp -noreset >"$log" 2>&1 &
      xvfb_pid=$!
      for _ in $(seq 50); do
        [ -e "/tmp/.X11-unix/X$n" ] && break
        kill -0 "$xvfb_pid" 2>/dev/null || break  # it gave up
        sleep 0.1
      done
      # The socket alone could be another server's that took the number meanwhile.
      if [ -e "/tmp/.X11-unix/X$n" ] && kill -0 "$xvfb_pid" 2>/dev/null; then
        export DISPLAY=":$n"
        rm -f "$log"
        return
      fi
      kill "$xvfb_pid" 2>/dev/null || true
      echo "Xvfb did not start on display :$n within 5 s; it said:" >&2
      sed 's/^/  /' "$log" >&2
      rm -f "$log"
      exit 1
    fi
  done
  echo "no free display number from :90 to :130 for Xvfb" >&2
  exit 1
}

# What the script leaves behind: the private display, and the times when they were asked for.
xvfb_pid=""
show_times=false
on_exit() {
  [ -n "$xvfb_pid" ] && { kill "$xvfb_pid" 2>/dev/null || true; }
  if $show_times; then print_times; fi
}
trap on_exit EXIT

# Tests and benchmarks talk to no session bus: without an address, libdbus (SDL's, in every
# window) and GLib launch a dbus-daemon of their own on an X display, which outlives the run. An
# address of no known transport makes them fail to connect instead. The keychain tests start a
# private bus of their own and name it themselves.
no_session_bus() {
  export DBUS_SESSION_BUS_ADDRESS=disabled:
}

run_tests() {
  start_display
  # The Vulkan loader complains without a runtime folder.
  if [ -z "${XDG_RUNTIME_DIR:-}" ] || [ ! -d "$XDG_RUNTIME_DIR" ]; then
    XDG_RUNTIME_DIR=$(mktemp -d)
    export XDG_RUNTIME_DIR
  fi
  export NO_COLOR=1
  no_session_bus
  # Three test slots a core: most tests wait more than they compute, and those that keep a
  # core busy (GPU programs, window runs, fuzzers) take three slots each (QM_BUSY_TEST_SLOTS).
  local status=0 start slots=$((jobs * 3))
  log "tests (normal tree)"
  start=$(now_us)
  ctest --test-dir build -j "$slots" --output-on-failure --timeout 600 "$@" || status=1
  step_times+=("tests $(seconds_since "$start")")
  log "tests (sanitizer tree, fuzzing included)"
  # llvm-symbolizer turns sanitizer and fuzzer stack traces into file:line.
  export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-19/bin/llvm-symbolizer
  start=$(now_us)
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build-san -j "$slots" --output-on-failure --timeout 600 "$@" || status=1
  step_times+=("tests-san $(seconds_since "$start")")
  return $status
}

# The tree the demos run from, and the sample build they install: published into
# build/demo/server.
tree=build
demo=$tree/demo
publish_demo() {
  rm -rf "$demo"
  mkdir -p "$demo/cooked"
  cp assets/fuzz/manifest_corpus/manifest.json "$demo/cooked/manifest.json"
  head -c 24000000 /dev/urandom >"$demo/cooked/sample-region.bin"
  head -c 3000000 /dev/urandom >"$demo/cooked/sample-texture.bin"
  "$tree/launcher/qm-launcher" publish --build demo-1 --client "$tree/tools/sample_client/qm-sample-client" \
    --cooked "$demo/cooked" --out "$demo/server"
}

# Processes the demos start, ended when this script exits.
demo_pids=()
stop_demo() {
  local pid
  for pid in "${demo_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
}

# Starts the fake game server with the arguments given and sets demo_url once it listens; a
# server that ends first leaves demo_url empty. The demos talk only to it, on loopback: an HTTP
# proxy that the environment names (as on many company machines) is not asked.
serve_demo() {
  local name
  for name in no_proxy NO_PROXY; do
    export "$name=127.0.0.1,localhost${!name:+,${!name}}"
  done
  "$tree/tools/fake_server/qm-fake-server" "$@" >"$demo/server.log" 2>&1 &
  local pid=$!
  demo_pids+=("$pid")
  demo_url=""
  # Under set -e a bare `return` after a failed test would end the whole script with that
  # failure, before the caller could say why: every road out returns 0 and leaves demo_url.
  for _ in $(seq 100); do
    demo_url=$(sed -n 's/^serving on //p' "$demo/server.log")
    [ -n "$demo_url" ] && return 0
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.05
  done
  return 0
}

# Serves the sample build from the fake game server on loopback and installs it with the
# headless launcher, which then starts the sample client.
run_headless_demo() {
  publish_demo
  trap stop_demo EXIT
  serve_demo --native "$demo/server" --build demo-1 --port 0
  [ -n "$demo_url" ] || { cat "$demo/server.log" >&2; echo "the fake server did not start" >&2; exit 1; }
  log "installing from $demo_url into $demo/install"
  "$tree/launcher/qm-launcher" --headless --no-self-update --slot "$demo_url" --install-dir "$demo/install"
  # The client runs on its own; give it a moment to print what it was handed.
  sleep 0.5
}

# A private session bus with an unlocked GNOME Keyring on it, so that the window's sign-in is
# kept in a Secret Service of its own under build/demo, never in the user's keyring.
start_demo_keyring() {
  local home="$root/$demo/keyring-home"
  mkdir -p "$home/run"
  chmod 700 "$home/run"
  export XDG_RUNTIME_DIR="$home/run"
  dbus-daemon --session --nofork --print-address=3 3>"$home/bus-address" 2>/dev/null &
  demo_pids+=("$!")
  for _ in $(seq 100); do [ -s "$home/bus-address" ] && break; sleep 0.05; done
  [ -s "$home/bus-address" ] || { echo "dbus-daemon did not start" >&2; exit 1; }
  DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$home/bus-address")
  export DBUS_SESSION_BUS_ADDRESS
  printf 'local-demo' | HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" \
    gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
  demo_pids+=("$!")
  for _ in $(seq 100); do
    if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'; then
      return
    fi
    sleep 0.05
  done
  echo "gnome-keyring-daemon did not start" >&2
  exit 1
}

# The port qm-launcher-local was built to find its servers on.
demo_port() {
  sed -n 's/^QM_LOCAL_SERVER_PORT:[A-Z]*=//p' "$tree/CMakeCache.txt"
}

# The launcher window (qm-launcher-local, whose servers are all on loopback) against the fake
# game server serving the sample build, accounts and the preview's sample news.
run_window_demo() {
  if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "no display: the launcher window needs X11 or Wayland; ./dev.sh run headless installs without a window" >&2
    exit 1
  fi
  local port code=HJKM-2345
  port=$(demo_port)
  publish_demo
  trap stop_demo EXIT
  # The news pictures come from the fake server too: the feature art, as in the preview stills.
  serve_demo --native "$demo/server" --build demo-1 --feed launcher/preview/sample_feed.json \
    --thumbnail "$tree/launcher/art/feature.png" \
    --accounts local-demo-key --code "$code" --port "$port"
  if [ -z "$demo_url" ]; then
    cat "$demo/server.log" >&2
    echo "the fake game server cannot listen on port $port (QM_LOCAL_SERVER_PORT), which another program may hold: choose another with cmake -S . -B build -DQM_LOCAL_SERVER_PORT=<port>" >&2
    exit 1
  fi
  start_demo_keyring
  cat <<EOF_WALK
==> The launcher window, talking to a fake game server at $demo_url:
  1. Create an account: any e-mail address, a password of six or more characters.
  2. Redeem the access code $code to open Dev.
  3. Accept the terms.
  4. Download, then Launch: the sample client prints what it was handed.
  Google sign-in cannot finish here. Closing the window stops the server.
EOF_WALK
  LOCALAPPDATA="$root/$demo/data" "$tree/tools/local_launcher/qm-launcher-local" --no-self-update
}

bench() {
  log "building benchmarks (optimised)"
  configure build-bench -DCMAKE_BUILD_TYPE=Release -DQM_WERROR=OFF \
    -DCMAKE_CXX_COMPILER=g++ -DCMAKE_C_COMPILER=gcc
  cmake --build build-bench -j "$jobs"
  no_session_bus
  local b
  for b in build-bench/bench/*/bench_*; do
    [ -x "$b" ] || continue
    log "$(basename "$b")"
    "$b" ${1:+--benchmark_filter="$1"}
  done
}

# Long fuzzing runs by hand. The sanitizer tree describes each target in
# build-san/fuzz-targets/<name>.target: its binary, input bound, dictionary and seed folders.
fuzz() {
  local seconds=300
  if [[ "${1:-}" =~ ^[0-9]+$ ]]; then
    seconds=$1
    shift
  fi
  local targets=("$@") t
  if [ ${#targets[@]} -eq 0 ]; then
    for t in build-san/fuzz-targets/*.target; do targets+=("$(basename "$t" .target)"); done
  fi
  for t in "${targets[@]}"; do
    [ -f "build-san/fuzz-targets/$t.target" ] || { echo "no fuzz target $t" >&2; return 2; }
  done
  local runs
  runs="build-san/fuzz-runs/$(date +%Y%m%d-%H%M%S)"
  mkdir -p "$runs"
  log "fuzzing ${#targets[@]} targets for ${seconds} s each, $jobs at once, in $runs"
  export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-19/bin/llvm-symbolizer
  local running=0
  for t in "${targets[@]}"; do
    if [ "$running" -ge "$jobs" ]; then
      wait -n || true
      running=$((running - 1))
    fi
    fuzz_one "$t" "$seconds" "$runs/$t" &
    running=$((running + 1))
  done
  wait || true
  fuzz_report "$runs" "${targets[@]}"
}

# Runs one target from a copy of its seeds; new inputs and findings stay in `dir`.
fuzz_one() {
  local name=$1 seconds=$2 dir=$3 binary="" max_len=65536 dict="" line
  local seeds=()
  while IFS= read -r line; do
    case "$line" in
      binary=*) binary=${line#binary=} ;;
      max_len=*) max_len=${line#max_len=} ;;
      dict=*) dict=${line#dict=} ;;
      "") ;;
      *) seeds+=("$line") ;;
    esac
  done <"build-san/fuzz-targets/$name.target"
  mkdir -p "$dir/corpus" "$dir/findings"
  local s
  for s in "${seeds[@]}"; do
    if [ -d "$s" ]; then cp -R "$s/." "$dir/corpus/"; fi
  done
  local options=()
  if [ -n "$dict" ]; then options+=("-dict=$dict"); fi
  # A minute before an input counts as a hang: a loaded machine can stall a process for more
  # than ten seconds, and libFuzzer stops at its first timeout, cutting the run short.
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    "$binary" "$dir/corpus" -max_total_time="$seconds" -max_len="$max_len" -timeout=60 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$dir/findings/" \
    ${options[@]+"${options[@]}"} >"$dir/log" 2>&1 || true
}

# One line per target: inputs a second, final coverage, findings.
fuzz_report() {
  local runs=$1 t
  shift
  local found=0
  printf '%-32s %10s %8s %8s  %s\n' target inputs/s cov ft findings
  for t in "$@"; do
    local log="$runs/$t/log" last rate cov ft findings
    last=$(grep -E '^#[0-9]+' "$log" | grep 'cov:' | tail -1)
    cov=$(sed -nE 's/.*cov: ([0-9]+).*/\1/p' <<<"$last")
    ft=$(sed -nE 's/.*ft: ([0-9]+).*/\1/p' <<<"$last")
    rate=$(sed -nE 's/^stat::average_exec_per_sec: *([0-9]+).*/\1/p' "$log" | tail -1)
    findings=$(find "$runs/$t/findings" -type f | sort | tr '\n' ' ')
    [ -n "$findings" ] && found=1
    printf '%-32s %10s %8s %8s  %s\n' "$t" "${rate:-?}" "${cov:-?}" "${ft:-?}" "${findings:-none}"
  done
  echo "logs, corpora and findings: $runs"
  return $found
}

main() {
  local command=${1:-}
  [ $# -gt 0 ] && shift
  case "$command" in
    setup) setup ;;
    build)
      [ "${1:-}" = "--times" ] && show_times=true
      timed setup setup
      timed build build_normal
      timed build-san build_sanitizer
      ;;
    test)
      show_times=true
      timed setup setup
      timed format format --check
      timed build build_normal
      timed build-san build_sanitizer
      run_tests "$@"
      ;;
    run)
      setup; build_normal
      if [ $# -eq 0 ]; then
        run_window_demo
      elif [ $# -eq 1 ] && [ "$1" = "headless" ]; then
        run_headless_demo
      else
        [ "$1" = "--" ] && shift
        exec build/launcher/qm-launcher "$@"
      fi
      ;;
    bench) setup; bench "$@" ;;
    format) format "$@" ;;
    fuzz) setup; build_sanitizer; fuzz "$@" ;;
    *)
      sed -n '2,/^set -e/{/^#/p}' "$0" | sed 's/^# \{0,1\}//'
      exit 2
      ;;
  esac
}

# Sourced (by a test of a demo road), it only defines the functions above.
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  main "$@"
fi

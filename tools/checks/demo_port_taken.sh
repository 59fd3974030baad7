#!/usr/bin/env bash
# The window demo of ./dev.sh run when another program holds its port: it must end with status 1
# and say which port, and how to choose another, rather than end silently.
#   demo_port_taken.sh <source tree> <build tree>
set -u
source_tree=$1
build_tree=$2
scratch=$(mktemp -d)
holder=""
cleanup() {
  [ -n "$holder" ] && kill "$holder" 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT

# Another program on the port: a fake server of its own, on a port the system picks.
"$build_tree/tools/fake_server/qm-fake-server" --port 0 >"$scratch/holder.log" 2>&1 &
holder=$!
held_port=""
for _ in $(seq 100); do
  held_port=$(sed -n 's|^serving on http://127\.0\.0\.1:\([0-9]*\).*|\1|p' "$scratch/holder.log")
  [ -n "$held_port" ] && break
  sleep 0.05
done
[ -n "$held_port" ] || { echo "the port holder did not start"; cat "$scratch/holder.log"; exit 2; }

# The demo road as ./dev.sh run takes it, from this build tree and with the held port. The window
# is never reached: a display is named only so that the road gets as far as the server, and one
# that does not exist, so that a road that went on would fail at once rather than open a window.
(
  # shellcheck source=/dev/null
  source "$source_tree/dev.sh"
  tree=$build_tree
  demo=$scratch/demo
  demo_port() { echo "$held_port"; }
  export DISPLAY=:none-such
  run_window_demo
) >"$scratch/out.txt" 2>"$scratch/err.txt"
status=$?

echo "status $status"
echo "--- standard error"
cat "$scratch/err.txt"
echo "--- standard output"
cat "$scratch/out.txt"
if [ "$status" -ne 1 ]; then
  echo "FAILED: the demo ended with status $status, not 1"
  exit 1
fi
if ! grep -q "port $held_port (QM_LOCAL_SERVER_PORT)" "$scratch/err.txt"; then
  echo "FAILED: no message naming port $held_port and QM_LOCAL_SERVER_PORT"
  exit 1
fi
echo "the demo names the taken port"

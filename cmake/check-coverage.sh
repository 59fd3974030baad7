#!/usr/bin/env bash
# Checks that every object of the given static libraries that defines code of its own (not only
# the sanitizers' constructors) carries coverage counters (refers to __sanitizer_cov_*), so that
# fuzz targets are guided by it:
#   check-coverage.sh <nm> <library.a> ...
set -euo pipefail
nm=$1
shift
status=0
for lib in "$@"; do
  # One line per member: its name, whether it defines code, whether it refers to the counters.
  missing=$("$nm" -A "$lib" 2>/dev/null | awk '
    { split($1, parts, ":"); member = parts[2] }
    $(NF-1) ~ /^[TtW]$/ && $NF !~ /^(asan\.|sancov\.|__asan|__sanitizer|__ubsan)/ { code[member] = 1 }
    $NF ~ /^__sanitizer_cov_/ { cov[member] = 1 }
    END { for (m in code) if (!(m in cov)) print m }')
  if [ -n "$missing" ]; then
    echo "no coverage counters in $lib: $(echo $missing | tr '\n' ' ')" >&2
    status=1
  else
    echo "coverage counters in every object of $(basename "$lib")"
  fi
done
exit $status

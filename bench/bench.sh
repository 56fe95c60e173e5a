#!/usr/bin/env bash
# Benchmark: runs the listings and each installing command against the offline mirror with
# an injected latency per request and prints the wall time, the number of dependent round
# trips the command needs (the longest chain of requests that must wait for each other)
# and the ratio of wall time to round trips x latency. 1.0 is the floor; aim for 1.1.
# Also prints the peak memory (max RSS) of each run. The mirror pads every loader profile
# to 20 libraries (11 of the loader's own, 9 stand-ins).
set -euo pipefail
cd "$(dirname "$0")/.."
latency_ms=${LATENCY_MS:-50}
scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)" --target tamsel-installer tamsel-mirror >/dev/null

work=$(mktemp -d)
coproc MIRROR { exec build/tools/mirror/tamsel-mirror --latency "$latency_ms" --extra-libraries 9; }
mirror_pid=$MIRROR_PID
trap 'kill "$mirror_pid" 2>/dev/null || true; rm -rf "$work"' EXIT
read -r base <&"${MIRROR[0]}"
export TAMSEL_MANIFEST_URL="$base" TAMSEL_META_URL="$base/meta" TAMSEL_MAVEN_URL="$base/maven"
export TAMSEL_LOG=off

printf '%-58s %9s %6s %7s %9s\n' command wall_ms trips ratio max_rss_kb
bench() {
  local trips=$1; shift
  local start end wall rss
  start=$(date +%s%N)
  /usr/bin/time -f '%M' -o "$work/rss" build/tamsel-installer "$@" >/dev/null 2>&1 || true
  rss=$(tail -n 1 "$work/rss")
  end=$(date +%s%N)
  wall=$(( (end - start) / 1000000 ))
  printf '%-58s %9d %6d %7.2f %9s\n' "$*" "$wall" "$trips" \
    "$(echo "$wall / ($trips * $latency_ms)" | bc -l)" "$rss"
}

# Dependent round trips (requests that must wait for an earlier answer, in the order the
# installer keeps; requests that may overlap count once):
#   listings: the fetches of dispatch overlap: 1.
#   client: dispatch; base launch document; version details; all launch manifests at once;
#           details again for the game version id; the loader profile: 6.
#   server: dispatch; details; server profile; all 20 libraries at once: 4;
#           with the server jar also details and the jar: 6.
#   mmc: dispatch; details (game version id); intermediary list; details and manifests for
#        the LWJGL version; base document, details and manifests for the game patch; the
#        loader's libraries: 9.
bench 1 loader-versions
bench 1 game-versions --show-snapshots --show-historical
mkdir -p "$work/mc" && printf '{"profiles":{}}' >"$work/mc/launcher_profiles.json"
bench 6 client -m 1.19.2 -d "$work/mc"
bench 4 server -m 1.19.2 -d "$work/server"
bench 6 server -m 1.8.9 -d "$work/server2" --download-minecraft
bench 9 mmc -m 1.19.2 -d "$work/mmc"

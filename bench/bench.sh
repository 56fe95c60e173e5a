#!/usr/bin/env bash
# Benchmark: runs the listings and each installing command against the offline mirror with
# an injected latency per request and prints the wall time, the number of dependent round
# trips the command needs (the longest chain of requests that must wait for each other: its
# floor), the ratio of wall time to floor trips x latency and the peak memory (max RSS).
# 1.0 is the floor; the aim is at most 1.15 for installations and 1.3 for listings.
# The mirror pads every loader profile to 20 libraries (11 of the loader's own, 9 stand-ins).
# Passes: plain HTTP; HTTPS (the mirror's own certificate authority added to the system's
# bundle); a 48 MiB server jar.
set -euo pipefail
cd "$(dirname "$0")/.."
latency_ms=${LATENCY_MS:-50}
# INSTALLER=path compares another build (say, of an earlier commit) under the same mirror.
installer=${INSTALLER:-build/tamsel-installer}
scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)" --target tamsel-installer tamsel-mirror >/dev/null
mirror=build/tools/mirror/tamsel-mirror

work=$(mktemp -d)
mirror_pid=
stop_mirror() {
  if [ -n "$mirror_pid" ]; then
    kill "$mirror_pid" 2>/dev/null || true
    wait "$mirror_pid" 2>/dev/null || true
    mirror_pid=
  fi
}
trap 'stop_mirror; rm -rf "$work"' EXIT

# Starts the mirror with the given options and points the installer at it.
start_mirror() {
  stop_mirror
  : >"$work/url"
  "$mirror" --latency "${mirror_latency:-$latency_ms}" --extra-libraries 9 "$@" >"$work/url" 2>/dev/null &
  mirror_pid=$!
  until [ "$(wc -l <"$work/url")" -ge 1 ]; do sleep 0.01; done
  local base
  read -r base <"$work/url"
  export TAMSEL_MANIFEST_URL="$base" TAMSEL_META_URL="$base/meta" TAMSEL_MAVEN_URL="$base/maven"
}

export TAMSEL_LOG=off
# Each command runs RUNS times (installs into fresh directories each time); the median wall
# time and the largest peak memory are shown.
runs=${RUNS:-5}
printf '%-66s %9s %6s %7s %11s\n' command wall_ms trips ratio max_rss_kb
# bench LABEL TRIPS ARGS...: one line for ARGS; "@" in an argument stands for the run's number.
bench() {
  local label=$1 trips=$2; shift 2
  local walls=() rss max_rss=0 run start end arg args
  for ((run = 1; run <= runs; run++)); do
    args=()
    for arg in "$@"; do args+=("${arg//@/$run}"); done
    start=$(date +%s%N)
    /usr/bin/time -f '%M' -o "$work/rss" "$installer" "${args[@]}" >/dev/null 2>&1 || true
    end=$(date +%s%N)
    walls+=($(( (end - start) / 1000000 )))
    rss=$(tail -n 1 "$work/rss")
    (( rss > max_rss )) && max_rss=$rss
  done
  local median
  median=$(printf '%s\n' "${walls[@]}" | sort -n | sed -n "$(( (runs + 1) / 2 ))p")
  local shown="$label$*"
  shown=${shown//$work\//}
  printf '%-66s %9d %6d %7.2f %11s\n' "${shown//@/N}" "$median" "$trips" \
    "$(echo "$median / ($trips * $latency_ms)" | bc -l)" "$max_rss"
}

# Floor trips (requests that must wait for an earlier answer; requests that may overlap
# count once):
#   listings: the fetches of dispatch overlap: 1.
#   client: dispatch; version details beside the base launch document; the launch manifests
#           beside the loader profile: 3.
#   server: dispatch; details (for the game version id); server profile; all 20 libraries at
#           once: 4. With the server jar, whose URL the details give: the jar goes out beside
#           the server profile: still 4. A second identical install: 4 (libraries without a
#           digest in the profile are fetched again).
#   mmc: dispatch; details; every launch manifest, the base document and the loader profile
#        together: 3.
commands() {
  local tag=$1 label=$2 run
  rm -rf "$work/$tag"
  for ((run = 1; run <= runs; run++)); do
    mkdir -p "$work/$tag/mc$run"
    printf '{"profiles":{}}' >"$work/$tag/mc$run/launcher_profiles.json"
  done
  bench "$label" 1 loader-versions
  bench "$label" 1 game-versions --show-snapshots --show-historical
  bench "$label" 3 client -m 1.19.2 -d "$work/$tag/mc@"
  bench "$label" 4 server -m 1.19.2 -d "$work/$tag/server@"
  bench "${label}again: " 4 server -m 1.19.2 -d "$work/$tag/server@"
  bench "$label" 4 server -m 1.8.9 -d "$work/$tag/server2-@" --download-minecraft
  bench "$label" 3 mmc -m 1.19.2 -d "$work/$tag/mmc@"
}

start_mirror
commands http ""

# HTTPS: the system's authorities plus the mirror's own.
start_mirror --tls --ca-out "$work/mirror-ca.pem"
cat /etc/ssl/certs/ca-certificates.crt "$work/mirror-ca.pem" >"$work/ca-bundle.pem"
SSL_CERT_FILE="$work/ca-bundle.pem" commands https "https: "

# A server jar of real size (48 MiB) where the mirror can serve one.
usage=$("$mirror" --help 2>&1 || true)
if [[ $usage == *--server-jar-size* ]]; then
  start_mirror --server-jar-size $((48 << 20))
  bench "48 MiB jar: " 4 server -m 1.8.9 -d "$work/big@" --download-minecraft
else
  echo "48 MiB jar: not run (this mirror has no --server-jar-size)"
fi

# Decoding cost: both listings without latency, where the manifest's size shows; the median
# of 5 x RUNS runs each, and game-versions' time as a multiple of loader-versions'.
mirror_latency=0 start_mirror
median_ms() {
  local walls=() run start end
  for ((run = 1; run <= 5 * runs; run++)); do
    start=$(date +%s%N)
    "$installer" "$@" >/dev/null 2>&1 || true
    end=$(date +%s%N)
    walls+=($(( (end - start) / 1000 )))
  done
  printf '%s\n' "${walls[@]}" | sort -n | sed -n "$(( (5 * runs + 1) / 2 ))p"
}
loader_us=$(median_ms loader-versions)
game_us=$(median_ms game-versions --show-snapshots --show-historical)
printf 'no latency: loader-versions %.1f ms, game-versions %.1f ms, ratio %.2f\n' \
  "$(echo "$loader_us / 1000" | bc -l)" "$(echo "$game_us / 1000" | bc -l)" \
  "$(echo "$game_us / $loader_us" | bc -l)"

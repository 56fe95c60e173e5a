#!/usr/bin/env bash
# Benchmark: runs the listings and each installing command against the offline mirror with
# an injected latency per request and prints the wall time, the number of dependent round
# trips the command needs (the longest chain of requests that must wait for each other: its
# floor), the ratio of wall time to floor trips x latency and the peak memory (max RSS).
# 1.0 is the floor; the aim is at most 1.15 for installations and 1.3 for listings.
# The mirror pads every loader profile to 20 libraries (11 of the loader's own, 9 stand-ins).
# Passes: plain HTTP; HTTPS (the mirror's own certificate authority added to the system's
# bundle); a 48 MiB server jar; a slow link (20 Mbit/s per connection and the same latency),
# with the mirror's gzip and without; the listings without latency; a second install with a
# warm cache against a cold one. Every other pass runs without the cache (TAMSEL_CACHE_DIR=).
set -euo pipefail
cd "$(dirname "$0")/.."
latency_ms=${LATENCY_MS:-50}
slow_link_mbit=${SLOW_LINK_MBIT:-20}
# PASSES picks some of: http https jar slow decode cache (default: all; in that order).
passes=" ${PASSES:-http https jar slow decode cache} "
want() { [[ $passes == *" $1 "* ]]; }
# BUILD_DIR is the build tree (default build/). INSTALLER=path compares another build (say, of
# an earlier commit) under the same mirror; the build tree's own installer is then not built.
build=${BUILD_DIR:-build}
installer=${INSTALLER:-$build/tamsel-installer}
targets=(tamsel-mirror)
[ -z "${INSTALLER:-}" ] && targets+=(tamsel-installer)
scripts/install-deps.sh
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}" >/dev/null
mirror=$build/tools/mirror/tamsel-mirror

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

export TAMSEL_LOG=off TAMSEL_CACHE_DIR=
# Each command runs RUNS times under hyperfine (after its preparation, untimed: installs go
# into a fresh directory each time); the median wall time is shown, and the peak memory of
# one more run.
runs=${RUNS:-7}
printf '%-70s %9s %6s %7s %11s\n' command wall_ms trips ratio max_rss_kb
median_ms() { # hyperfine's JSON export
  python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["results"][0]["median"] * 1000)' "$1"
}
# bench LABEL TRIPS PREPARE ARGS...: one line for the installer with ARGS; PREPARE is a shell
# command run before each run ("" for none).
bench() {
  local label=$1 trips=$2 prepare=$3; shift 3
  local timing=(-N -i --style none --runs "$runs" --export-json "$work/timing.json")
  # Without a shell (-N) hyperfine runs the preparation without one too: it goes in a script.
  printf '%s\n' "$prepare" >"$work/prepare.sh"
  [ -n "$prepare" ] && timing+=(--prepare "bash $work/prepare.sh")
  hyperfine "${timing[@]}" "$installer $*" >/dev/null
  [ -n "$prepare" ] && bash -c "$prepare"
  /usr/bin/time -f '%M' -o "$work/rss" "$installer" "$@" >/dev/null 2>&1 || true
  local wall shown="$label$*"
  wall=$(median_ms "$work/timing.json")
  last_wall=$wall
  printf '%-70s %9.0f %6d %7.2f %11s\n' "${shown//$work\//}" "$wall" "$trips" \
    "$(echo "$wall / ($trips * $latency_ms)" | bc -l)" "$(tail -n 1 "$work/rss")"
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
  local tag=$1 label=$2
  local d=$work/$tag
  rm -rf "$d"
  mkdir -p "$d"
  bench "$label" 1 "" loader-versions
  bench "$label" 1 "" game-versions --show-snapshots --show-historical
  bench "$label" 3 "rm -rf $d/mc && mkdir $d/mc && echo '{\"profiles\":{}}' >$d/mc/launcher_profiles.json" \
    client -m 1.19.2 -d "$d/mc"
  bench "$label" 4 "rm -rf $d/server" server -m 1.19.2 -d "$d/server"
  bench "${label}again: " 4 "" server -m 1.19.2 -d "$d/server"
  bench "$label" 4 "rm -rf $d/server2" server -m 1.8.9 -d "$d/server2" --download-minecraft
  bench "$label" 3 "rm -rf $d/mmc" mmc -m 1.19.2 -d "$d/mmc"
}

if want http; then
  start_mirror
  commands http ""
fi

# HTTPS: the system's authorities plus the mirror's own.
if want https; then
  start_mirror --tls --ca-out "$work/mirror-ca.pem"
  cat /etc/ssl/certs/ca-certificates.crt "$work/mirror-ca.pem" >"$work/ca-bundle.pem"
  SSL_CERT_FILE="$work/ca-bundle.pem" commands https "https: "
fi

# A server jar of real size (48 MiB) where the mirror can serve one.
usage=$("$mirror" --help 2>&1 || true)
if ! want jar; then
  :
elif [[ $usage == *--server-jar-size* ]]; then
  start_mirror --server-jar-size $((48 << 20))
  bench "48 MiB jar: " 4 "rm -rf $work/big" server -m 1.8.9 -d "$work/big" --download-minecraft
else
  echo "48 MiB jar: not run (this mirror has no --server-jar-size)"
fi

# A slow link, where the bytes on the wire show: every response body at most SLOW_LINK_MBIT
# Mbit/s per connection, after the latency. The manifest is 360 KB as it is and 24 KB in gzip;
# the mirror compresses JSON documents for an installer that asks, and with --no-gzip never.
if ! want slow; then
  :
elif [[ $usage == *--rate-limit-mbit* ]]; then
  for gzip in "" --no-gzip; do
    start_mirror --rate-limit-mbit "$slow_link_mbit" $gzip
    label="$slow_link_mbit Mbit/s${gzip:+, no gzip}: "
    d=$work/slow${gzip:+-plain}
    mkdir -p "$d"
    bench "$label" 1 "" game-versions --show-snapshots --show-historical
    bench "$label" 3 "rm -rf $d/mc && mkdir $d/mc && echo '{\"profiles\":{}}' >$d/mc/launcher_profiles.json" \
      client -m 1.19.2 -d "$d/mc"
  done
else
  echo "slow link: not run (this mirror has no --rate-limit-mbit)"
fi

# Decoding cost: both listings without latency, where the manifest's size shows. The speed of
# a shared machine drifts over minutes, so the two run side by side in 5 rounds of RUNS runs
# each; shown are the medians over the rounds of each one's median and of the ratio
# game-versions / loader-versions.
if want decode; then
  mirror_latency=0 start_mirror
  for round in 1 2 3 4 5; do
    hyperfine -N -i --style none --warmup 3 --runs "$runs" --export-json "$work/round-$round.json" \
      "$installer loader-versions" "$installer game-versions --show-snapshots --show-historical" \
      >/dev/null
  done
  python3 - "$work"/round-*.json <<'PY'
import json, statistics, sys
rounds = [[r["median"] * 1000 for r in json.load(open(f))["results"]] for f in sys.argv[1:]]
loader = statistics.median(r[0] for r in rounds)
game = statistics.median(r[1] for r in rounds)
ratio = statistics.median(r[1] / r[0] for r in rounds)
print(f"no latency: loader-versions {loader:.1f} ms, game-versions {game:.1f} ms, ratio {ratio:.2f}")
PY
fi

# The cache: each install with a cold cache (removed before every run) and then with a warm
# one (filled by the cold runs: documents answered 304, files taken from it), at the latency and
# over the slow link, with a server jar of real size (48 MiB); then warm / cold.
if want cache; then
  cache=$work/cache-dir
  for link in "" "--rate-limit-mbit $slow_link_mbit"; do
    # shellcheck disable=SC2086
    start_mirror $link --server-jar-size $((48 << 20))
    label="cache${link:+, $slow_link_mbit Mbit/s}"
    d=$work/cached
    mkdir -p "$d"
    rm -rf "$cache"
    for install in client server; do
      if [ $install = client ]; then
        trips=3 args=(client -m 1.19.2 -d "$d/mc")
        fresh="rm -rf $d/mc && mkdir $d/mc && echo '{\"profiles\":{}}' >$d/mc/launcher_profiles.json"
      else
        trips=4 args=(server -m 1.19.2 -d "$d/server" --download-minecraft)
        fresh="rm -rf $d/server"
      fi
      TAMSEL_CACHE_DIR=$cache bench "$label, cold: " $trips "rm -rf $cache && $fresh" "${args[@]}"
      cold=$last_wall
      TAMSEL_CACHE_DIR=$cache bench "$label, warm: " $trips "$fresh" "${args[@]}"
      printf '  warm / cold: %.2f\n' "$(echo "$last_wall / $cold" | bc -l)"
    done
  done
fi

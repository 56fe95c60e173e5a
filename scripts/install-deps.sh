#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the offline demo need, then builds the
# static libcurl from Debian's curl source (scripts/build-curl.sh; cached, so quick after the
# first time). Idempotent: prints nothing and touches nothing when everything is present.
# With --fuzz it also installs clang 16 and its libFuzzer runtime for the fuzz build.
set -euo pipefail

packages=(
  g++ cmake make pkg-config
  libnghttp2-dev nlohmann-json3-dev libarchive-dev libzstd-dev zlib1g-dev libssl-dev libfmt-dev
  libre2-dev
  libgtest-dev libcpp-httplib-dev
  ca-certificates openjdk-17-jdk-headless unzip xvfb xclip python3 time bc hyperfine
  dpkg-dev lintian groff-base man-db zsh fish strace
)
# clang 14 cannot compile std::expected with libstdc++ 12; clang 16 can.
fuzz_packages=(clang-16 libclang-rt-16-dev)
if [ "${1:-}" = "--fuzz" ]; then
  packages+=("${fuzz_packages[@]}")
fi

sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
log() { echo "install-deps: $*" >&2; }
# shellcheck source=scripts/debian-source.sh
. "$(dirname "$0")/debian-source.sh"
install_packages "${packages[@]}"
"$(dirname "$0")"/build-curl.sh >/dev/null

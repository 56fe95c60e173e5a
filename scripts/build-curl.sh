#!/usr/bin/env bash
# Builds the static libcurl the installer links on Linux, from Debian's own curl source, with
# only what the installer uses: HTTP and HTTPS (OpenSSL), HTTP/2 (nghttp2), gzip (zlib),
# Debian's certificate locations. Debian's shared libcurl brings about thirty libraries
# (Kerberos, LDAP, SSH, IDN, GnuTLS through RTMP, ...) whose loading took longer than a listing
# needs for everything else.
#
# The build goes to a cache outside the checkout, keyed by the source version and this recipe,
# so a second run (or another checkout) reuses it; `<cache>/current` links to the prefix in
# use, which CMake finds by default. Prints the prefix.
# Environment: TAMSEL_CURL_CACHE (default ${XDG_CACHE_HOME:-$HOME/.cache}/tamsel-curl), JOBS.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
cache=${TAMSEL_CURL_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tamsel-curl}
jobs=${JOBS:-$(nproc)}
sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
log() { echo "build-curl: $*" >&2; }

source_cache=$cache/src
# shellcheck source=scripts/debian-source.sh
. "$repo/scripts/debian-source.sh"

options=(
  -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF -DCMAKE_POSITION_INDEPENDENT_CODE=ON
  -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF
  -DCURL_USE_OPENSSL=ON -DCURL_ZLIB=ON
  -DUSE_NGHTTP2=ON -DNGHTTP2_INCLUDE_DIR=/usr/include
  -DNGHTTP2_LIBRARY=/usr/lib/x86_64-linux-gnu/libnghttp2.a
  -DCURL_CA_BUNDLE=/etc/ssl/certs/ca-certificates.crt -DCURL_CA_PATH=/etc/ssl/certs
  -DCURL_USE_LIBSSH2=OFF -DUSE_LIBIDN2=OFF -DCURL_USE_LIBPSL=OFF -DCURL_USE_GSSAPI=OFF
  -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON
)

# The installed source version is known without the network once a prefix exists for it.
version=
if [ -L "$cache/current" ] && [ -f "$cache/current/.complete" ]; then
  version=$(cat "$cache/current/.version")
fi
recipe_hash() {
  printf '%s\n' "$(gcc -dumpfullversion)" "$(dpkg-query -W -f='${Version}' libssl-dev libnghttp2-dev zlib1g-dev)" \
    "${options[@]}" | sha1sum | cut -c1-8
}
if [ -z "$version" ] || [ "$(readlink "$cache/current")" != "$cache/curl-$version-$(recipe_hash)" ]; then
  ensure_deb_src
  version=$(source_version curl)
fi
prefix=$cache/curl-$version-$(recipe_hash)

if [ ! -f "$prefix/.complete" ]; then
  src=$(fetch_source curl "$version")
  build=$cache/build-$(basename "$prefix")
  cmake_install "curl $version" "$src" "$build" "$prefix" "${options[@]}"
  echo "$version" >"$prefix/.version"
  touch "$prefix/.complete"
  rm -rf "$build" "$build.log"
fi
ln -sfn "$prefix" "$cache/current"
echo "$prefix"

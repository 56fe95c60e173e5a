#!/usr/bin/env bash
# Cross-builds tamsel-installer.exe for 64-bit Windows on Debian 12 and runs it under Wine.
#
#   scripts/build-windows.sh [--build] [--debug] [extra cmake arguments]
#
# Installs the MinGW-w64 toolchain and Wine, cross-builds the libraries from Debian's own
# sources into a cache outside the checkout (keyed by library version and build recipe, so a
# second run reuses them), and configures build-windows/ with cmake/mingw-w64.cmake.
# --build also builds build-windows/tamsel-installer.exe and the platform and Java tests that run
# under Wine (ctest --test-dir build-windows). TAMSEL_E2E_INSTALLER=build-windows/tamsel-installer-wine
# runs the end-to-end suite of a native build against the .exe.
# Environment: TAMSEL_WINDOWS_CACHE (default ${XDG_CACHE_HOME:-$HOME/.cache}/tamsel-windows),
# JOBS (default 2).
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
cache=${TAMSEL_WINDOWS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tamsel-windows}
jobs=${JOBS:-2}
toolchain=$repo/cmake/mingw-w64.cmake
triple=x86_64-w64-mingw32

do_build=0
build_type=Release
cmake_extra=()
for arg in "$@"; do
  case $arg in
    --build) do_build=1 ;;
    --debug) build_type=Debug ;;
    *) cmake_extra+=("$arg") ;;
  esac
done

sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive

log() { echo "build-windows: $*" >&2; }

# --- packages ---------------------------------------------------------------------------------
packages=(
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine wine64
  cmake make pkg-config dpkg-dev libfmt-dev nlohmann-json3-dev googletest
  perl python3 python3-six unicode-data
)
# shellcheck source=scripts/debian-source.sh
. "$repo/scripts/debian-source.sh"
install_packages "${packages[@]}"

source_cache=$cache/src
ensure_deb_src

package_version() {
  dpkg-query -W -f='${Version}' "$1"
}

# --- cache ------------------------------------------------------------------------------------
mkdir -p "$cache/src" "$cache/build"
zlib_version=$(package_version libz-mingw-w64-dev)
compiler_version="$($triple-g++-posix -dumpfullversion) zlib $zlib_version $(sha1sum <"$toolchain")"

# The prefix of one library build: its version plus a hash of the recipe (options, compiler,
# prefixes it builds on), so a changed recipe builds afresh instead of reusing a stale prefix.
prefix_for() { # name version recipe...
  local name=$1 version=$2
  shift 2
  local hash
  hash=$(printf '%s\n' "$compiler_version" "$@" | sha1sum | cut -c1-8)
  echo "$cache/$name-$version-$hash"
}

# Configures, builds and installs one CMake project from a Debian source package (or from a
# source folder when `package` is an absolute path).
build_cmake_library() { # name package version prefixes cmake-args...
  local name=$1 package=$2 version=$3 prefixes=$4
  shift 4
  local prefix
  prefix=$(prefix_for "$name" "$version" "$prefixes" "$@" \
    "$(declare -f "prepare_$name" "finish_$name" || true)")
  if [ ! -f "$prefix/.complete" ]; then
    local src=$package
    [[ $package == /* ]] || src=$(fetch_source "$package" "$version")
    if declare -F "prepare_$name" >/dev/null; then "prepare_$name" "$src"; fi
    local build=$cache/build/$(basename "$prefix")
    cmake_install "$name $version" "$src" "$build" "$prefix" \
      -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DTAMSEL_WINDOWS_PREFIXES="$prefixes" \
      -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF "$@"
    if declare -F "finish_$name" >/dev/null; then "finish_$name" "$prefix"; fi
    touch "$prefix/.complete"
    rm -rf "$build"
  fi
  echo "$prefix"
}

# fmt and nlohmann/json are header-only: the Linux packages' headers, in a folder of their own
# (adding /usr/include to the cross compiler's search path breaks the build), with small CMake
# package files so that find_package finds them.
headers_prefix() {
  local fmt_version json_version
  fmt_version=$(package_version libfmt-dev)
  json_version=$(package_version nlohmann-json3-dev)
  local prefix
  prefix=$(prefix_for headers "fmt-$fmt_version-json-$json_version" "$(declare -f write_header_package)")
  if [ ! -f "$prefix/.complete" ]; then
    rm -rf "$prefix"
    mkdir -p "$prefix/include" "$prefix/lib/cmake/fmt" "$prefix/lib/cmake/nlohmann_json"
    cp -r /usr/include/fmt /usr/include/nlohmann "$prefix/include/"
    local fmt_upstream=${fmt_version#*:}
    fmt_upstream=${fmt_upstream%%[-+]*}
    local json_upstream=${json_version%%[-+]*}
    write_header_package "$prefix/lib/cmake/fmt" fmt fmt::fmt "$fmt_upstream" FMT_HEADER_ONLY
    write_header_package "$prefix/lib/cmake/nlohmann_json" nlohmann_json \
      nlohmann_json::nlohmann_json "$json_upstream" ""
    touch "$prefix/.complete"
  fi
  echo "$prefix"
}

write_header_package() { # dir package target version definition
  local dir=$1 package=$2 target=$3 version=$4 definition=$5
  cat >"$dir/$package-config.cmake" <<EOF
# Header-only $package for the cross build (written by scripts/build-windows.sh).
if(NOT TARGET $target)
  add_library($target INTERFACE IMPORTED)
  get_filename_component(_prefix "\${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
  set_target_properties($target PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "\${_prefix}/include")
  if(NOT "$definition" STREQUAL "")
    set_target_properties($target PROPERTIES INTERFACE_COMPILE_DEFINITIONS "$definition")
  endif()
endif()
EOF
  cat >"$dir/$package-config-version.cmake" <<EOF
set(PACKAGE_VERSION $version)
if(PACKAGE_FIND_VERSION VERSION_GREATER PACKAGE_VERSION)
  set(PACKAGE_VERSION_COMPATIBLE FALSE)
else()
  set(PACKAGE_VERSION_COMPATIBLE TRUE)
  if(PACKAGE_FIND_VERSION STREQUAL PACKAGE_VERSION)
    set(PACKAGE_VERSION_EXACT TRUE)
  endif()
endif()
EOF
}

nghttp2=$(build_cmake_library nghttp2 nghttp2 "$(source_version nghttp2)" "" \
  -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF -DENABLE_DOC=OFF \
  -DENABLE_FAILMALLOC=OFF -DHAVE_CLOCK_GETTIME=OFF)

# Schannel for TLS (the system's certificate store), HTTP/2 through nghttp2, gzip through the
# static zlib. curl 7.88 turns ALPN on only for MSVC: without it, no HTTP/2 over TLS.
curl=$(build_cmake_library curl curl "$(source_version curl)" "$nghttp2" \
  -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_ZLIB=ON \
  -DUSE_NGHTTP2=ON -DNGHTTP2_INCLUDE_DIR="$nghttp2/include" \
  -DNGHTTP2_LIBRARY="$nghttp2/lib/libnghttp2.a" \
  "-DCMAKE_C_FLAGS=-DHAS_ALPN=1 -DNGHTTP2_STATICLIB" \
  -DENABLE_UNICODE=ON -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF \
  -DCURL_USE_LIBSSH2=OFF -DUSE_LIBIDN2=OFF -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON)

# libarchive builds its DLL whatever BUILD_SHARED_LIBS says; with the import library beside
# it, -larchive would link the DLL.
finish_libarchive() { # prefix
  rm -rf "$1/bin" "$1/lib/libarchive.dll.a"
  mv "$1/lib/libarchive_static.a" "$1/lib/libarchive.a"
}

# Jar and ZIP reading: stored and deflate entries (zlib); no other compressor is cross-built.
libarchive=$(build_cmake_library libarchive libarchive "$(source_version libarchive)" "" \
  -DENABLE_ZLIB=ON -DENABLE_OPENSSL=OFF -DENABLE_CNG=OFF \
  -DENABLE_MBEDTLS=OFF -DENABLE_NETTLE=OFF -DENABLE_LIBB2=OFF -DENABLE_LZ4=OFF -DENABLE_LZO=OFF \
  -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF -DENABLE_BZip2=OFF -DENABLE_LIBXML2=OFF -DENABLE_EXPAT=OFF \
  -DENABLE_PCREPOSIX=OFF -DPOSIX_REGEX_LIB=NONE -DENABLE_ICONV=OFF -DENABLE_ACL=OFF \
  -DENABLE_XATTR=OFF -DENABLE_TAR=OFF -DENABLE_CPIO=OFF -DENABLE_CAT=OFF -DENABLE_TEST=OFF)

# Debian's re2 source leaves out the generated Unicode tables: generate them from the
# machine's Unicode data, as the Debian package build does.
prepare_re2() { # source-dir
  (
    cd "$1"
    [ -f re2/perl_groups.cc ] || perl re2/make_perl_groups.pl >re2/perl_groups.cc
    for table in casefold groups; do
      [ -f "re2/unicode_$table.cc" ] || python3 "re2/make_unicode_$table.py" >"re2/unicode_$table.cc"
    done
  )
}
re2=$(build_cmake_library re2 re2 "$(source_version re2)" "" -DRE2_BUILD_TESTING=OFF)
# re2's CMake build installs no pkg-config file; the native build finds it through one.
if [ ! -f "$re2/lib/pkgconfig/re2.pc" ]; then
  mkdir -p "$re2/lib/pkgconfig"
  cat >"$re2/lib/pkgconfig/re2.pc" <<EOF
prefix=$re2
Name: re2
Description: RE2 is a fast, safe, thread-friendly regular expression engine.
Version: $(source_version re2)
Cflags: -I\${prefix}/include
Libs: -L\${prefix}/lib -lre2
EOF
fi

headers=$(headers_prefix)

# GoogleTest from the sources libgtest-dev ships, for the tests that run under Wine.
gtest=$(build_cmake_library googletest /usr/src/googletest "$(package_version googletest)" "" \
  -DBUILD_GMOCK=OFF -DINSTALL_GTEST=ON)

prefixes="$headers;$nghttp2;$curl;$libarchive;$re2;$gtest"

# --- the installer ----------------------------------------------------------------------------
build_dir=$repo/build-windows
mkdir -p "$build_dir"

# Wine as one command: the emulator that ctest runs the tests with, and (through
# tamsel-installer-wine) the installer for the end-to-end tests. Children of the e2e harness get
# a temporary HOME and no locale: the Wine prefix (unless the caller names one) and a UTF-8
# locale are named here. A wineserver started by a run would inherit the caller's output pipes
# and keep them open, so a persistent one is started first, detached.
cat >"$build_dir/wine-run" <<EOF
#!/bin/sh
export WINEPREFIX="\${WINEPREFIX:-${WINEPREFIX:-$HOME/.wine}}" WINEDEBUG=-all
# Wine decodes the Unix arguments and environment in the locale's character set.
export LANG=C.UTF-8
if wineserver -p </dev/null >/dev/null 2>&1; then
  wine cmd /c exit </dev/null >/dev/null 2>&1
fi
exec wine "\$@"
EOF
cat >"$build_dir/tamsel-installer-wine" <<EOF
#!/bin/sh
exec "$build_dir/wine-run" "$build_dir/tamsel-installer.exe" "\$@"
EOF
chmod +x "$build_dir/wine-run" "$build_dir/tamsel-installer-wine"

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$repo} CCACHE_DIR=${CCACHE_DIR:-$cache/ccache}
# Libraries found in older prefixes stay in the CMake cache: configure afresh when they change.
fresh=()
if [ -f "$build_dir/CMakeCache.txt" ] &&
  ! grep -qxF "TAMSEL_WINDOWS_PREFIXES:STRING=$prefixes" "$build_dir/CMakeCache.txt"; then
  fresh=(--fresh)
fi
cmake "${fresh[@]}" -S "$repo" -B "$build_dir" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DTAMSEL_WINDOWS_PREFIXES="$prefixes" -DCMAKE_BUILD_TYPE="$build_type" \
  -DCMAKE_CROSSCOMPILING_EMULATOR="$build_dir/wine-run" \
  -DTAMSEL_BUILD_TESTS=OFF -DTAMSEL_WINDOWS_TESTS=ON "${launcher[@]}" "${cmake_extra[@]}" >/dev/null
log "configured $build_dir"
if [ $do_build -eq 1 ]; then
  cmake --build "$build_dir" -j"$jobs" --target tamsel-installer tamsel_platform_win_test tamsel_java_win_test
  log "built $build_dir/tamsel-installer.exe; tests: ctest --test-dir $build_dir"
fi

# Debian packages for the project's scripts (sourced, not run): installing the missing ones,
# and for the scripts that build a library from Debian's own sources, the source packages
# and the build. The caller sets `sudo_cmd` and defines `log`; the builders also set
# `source_cache` (where sources are unpacked) and `jobs`.

# Installs those of the given packages that are not installed yet; silent when none is missing.
install_packages() { # package...
  local p missing=()
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$p")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return
  log "installing ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get update -qq >/dev/null
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq \
    --no-install-recommends "${missing[@]}" >/dev/null
}

# Source packages come from the machine's own Debian mirror: a deb-src twin of its deb entries,
# in the deb822 form (*.sources) and the one-line form (sources.list, *.list) alike.
ensure_deb_src() {
  local lists=(/etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources)
  if grep -qs '^Types:.*deb-src\|^deb-src' "${lists[@]}"; then
    return
  fi
  local f deb822='' one_line=''
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && deb822+=$(sed 's/^Types:.*$/Types: deb-src/' "$f")$'\n\n'
  done
  one_line=$(grep -hs '^deb ' /etc/apt/sources.list /etc/apt/sources.list.d/*.list | sed 's/^deb /deb-src /' || true)
  if [ -n "$deb822" ]; then
    log "adding /etc/apt/sources.list.d/tamsel-deb-src.sources"
    printf '%s' "$deb822" | "${sudo_cmd[@]}" tee /etc/apt/sources.list.d/tamsel-deb-src.sources >/dev/null
  fi
  if [ -n "$one_line" ]; then
    log "adding /etc/apt/sources.list.d/tamsel-deb-src.list"
    printf '%s\n' "$one_line" | "${sudo_cmd[@]}" tee /etc/apt/sources.list.d/tamsel-deb-src.list >/dev/null
  fi
  "${sudo_cmd[@]}" apt-get update -qq >/dev/null
}

source_version() { # package
  apt-cache showsrc "$1" | awk '/^Version:/ { print $2 }' | sort -V | tail -n 1
}

# Unpacks a Debian source package once; prints its directory.
fetch_source() { # package version
  local dir=$source_cache/$1-$2
  if [ ! -d "$dir" ]; then
    log "fetching source $1 $2"
    mkdir -p "$source_cache"
    local tmp
    tmp=$(mktemp -d "$source_cache/.fetch.XXXXXX")
    (cd "$tmp" && apt-get source -qq "$1=$2" >/dev/null 2>"$tmp.log") || {
      cat "$tmp.log" >&2
      exit 1
    }
    mv "$(find "$tmp" -mindepth 1 -maxdepth 1 -type d | head -n 1)" "$dir"
    rm -rf "$tmp" "$tmp.log"
  fi
  echo "$dir"
}

# Configures, builds and installs a CMake project into `prefix`, its output going to
# <build>.log; on failure shows the end of the log and exits.
cmake_install() { # what source build prefix cmake-args...
  local what=$1 src=$2 build=$3 prefix=$4
  shift 4
  log "building $what into $prefix (log: $build.log)"
  rm -rf "$build" "$prefix"
  {
    cmake -S "$src" -B "$build" -DCMAKE_INSTALL_PREFIX="$prefix" "$@" &&
      cmake --build "$build" -j"$jobs" &&
      cmake --install "$build"
  } >"$build.log" 2>&1 || {
    tail -n 40 "$build.log" >&2
    log "building $what failed; full log: $build.log"
    exit 1
  }
}

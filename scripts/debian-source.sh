# Debian source packages for the scripts that build a library from Debian's own sources
# (sourced, not run). The caller sets `source_cache` (where sources are unpacked) and
# `sudo_cmd`, and defines `log`.

# Source packages come from the machine's own Debian mirror: a deb-src twin of its deb entries.
ensure_deb_src() {
  if ! grep -rqs '^Types:.*deb-src\|^deb-src' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    local src_list=/etc/apt/sources.list.d/tamsel-deb-src.sources
    log "adding $src_list"
    for f in /etc/apt/sources.list.d/*.sources; do
      sed 's/^Types:.*$/Types: deb-src/' "$f"
      echo
    done | "${sudo_cmd[@]}" tee "$src_list" >/dev/null
    "${sudo_cmd[@]}" apt-get update -qq >/dev/null
  fi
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

#!/usr/bin/env bash
# The installer's main job against the bundled offline mirror, on a machine without network:
# lists versions, installs a client, installs and starts a server, generates an instance.
# Everything is written under demo/. Installs missing dependencies and builds first.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)" --target tamsel-installer tamsel-mirror >/dev/null

installer=build/tamsel-installer
demo=demo
mkdir -p "$demo"

# The mirror prints its base URL as its first line, then serves until it is stopped.
coproc MIRROR { exec build/tools/mirror/tamsel-mirror; }
mirror_pid=$MIRROR_PID
trap 'kill "$mirror_pid" 2>/dev/null || true' EXIT
read -r base <&"${MIRROR[0]}"
export TAMSEL_MANIFEST_URL="$base" TAMSEL_META_URL="$base/meta" TAMSEL_MAVEN_URL="$base/maven"
echo "Offline mirror at $base"

step() { printf '\n\033[1m$ %s\033[0m\n' "$*"; "$@"; }

step "$installer" game-versions
step "$installer" loader-versions --show-betas
step "$installer" loader-versions --loader-type quilt

# A launcher directory as the official launcher leaves it, so the profile can be added.
mkdir -p "$demo/minecraft"
[ -f "$demo/minecraft/launcher_profiles.json" ] ||
  printf '{"profiles":{},"settings":{"locale":"en-us"},"version":3}' >"$demo/minecraft/launcher_profiles.json"
step "$installer" client -m 1.8.9 -d "$demo/minecraft"
step "$installer" client -m 1.19.2 --loader-type quilt -d "$demo/minecraft"

# The mirror's loader jar is a stand-in that prints what it was started with. 1.19.2 asks for
# Java 17, the JDK the dependencies install.
step "$installer" server -m 1.19.2 -d "$demo/server" --download-minecraft
step "$installer" server -m 1.19.2 -d "$demo/server" run --accept-eula --args "-Xmx1G" -- "-Dmotd=A demo"

rm -rf "$demo/instances/Tamsel-1.19.2"
step "$installer" mmc -m 1.8.9 -d "$demo/instances"
step "$installer" mmc -m 1.19.2 -d "$demo/instances" --generate-zip false --loader-type quilt

printf '\nDone. Results under %s/:\n' "$demo"
find "$demo" -maxdepth 3 -not -path '*/libraries/*' | sort | sed 's/^/  /'

#!/usr/bin/env bash
# Installs every Debian package Corvane builds, tests and benchmarks with.
# Idempotent: packages already present are skipped, and apt is not touched
# at all when everything is there.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache mold lld pkg-config git
  libboost1.81-dev libboost-url1.81-dev libboost-json1.81-dev
  libcurl4-openssl-dev libssl-dev
  # libcurl is loaded at run time (by its soname), so its runtime package is named on its own.
  libcurl4
  libspdlog-dev libfmt-dev libcli11-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libpcre2-dev libutf8proc-dev libedit-dev libsqlite3-dev libgumbo-dev
  # Time zones for scheduled jobs (date/tz on the system's zone database).
  libhowardhinnant-date-dev tzdata
  # Knowledge bases: PDF text, Office documents (ZIP + XML), charset detection, the vector index.
  libpoppler-cpp-dev libzip-dev libpugixml-dev libuchardet-dev libhnswlib-dev
  # Static archives of libedit's own dependencies, for the static Release link.
  libncurses-dev libbsd-dev libmd-dev
  clang clang-format
  # Headless browser for the browser UI tests (driven by playwright-core, never a downloaded one).
  chromium chromium-driver
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The browser UI's Node packages (npm ci in frontend/, only when its lock file changed; skipped
# without Node).
bash "$(dirname "$0")/build-ui.sh" --deps-only

# The reference MCP servers the MCP client's tests talk to (npm ci in tests/peers, only when its
# lock file changed; skipped without Node, and those tests then skip too).
if command -v npm >/dev/null 2>&1; then
  peers="$(cd "$(dirname "$0")/../tests/peers" && pwd)"
  peers_hash=$(sha256sum "$peers/package.json" "$peers/package-lock.json" | sha256sum | cut -d' ' -f1)
  if [ ! -d "$peers/node_modules" ] || [ "$(cat "$peers/.stamp-deps" 2>/dev/null)" != "$peers_hash" ]; then
    echo "install-deps: npm ci in tests/peers"
    (cd "$peers" && npm ci --no-audit --no-fund)
    echo "$peers_hash" > "$peers/.stamp-deps"
  fi
fi

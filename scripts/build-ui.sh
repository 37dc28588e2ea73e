#!/usr/bin/env bash
# Builds the browser UI into frontend/dist: `npm ci` when the lock file changed, `npm run build`
# when a source file changed, nothing otherwise. Without Node the server still builds and runs
# (it then serves the "no UI built" page), so a missing Node is a notice, not an error.
#   --deps-only   only install the Node packages
set -euo pipefail
cd "$(dirname "$0")/../frontend"

if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  echo "build-ui: Node.js and npm not found: skipping the browser UI (install them and run make again)"
  exit 0
fi

hash_of() { sha256sum "$@" | sha256sum | cut -d' ' -f1; }

deps_hash=$(hash_of package.json package-lock.json)
if [ ! -d node_modules ] || [ "$(cat .stamp-deps 2>/dev/null)" != "$deps_hash" ]; then
  echo "build-ui: npm ci"
  npm ci --no-audit --no-fund
  echo "$deps_hash" > .stamp-deps
fi
[ "${1:-}" = "--deps-only" ] && exit 0

mapfile -d '' sources < <(find src index.html vite.config.ts tsconfig.json package-lock.json -type f -print0 | sort -z)
src_hash=$(hash_of "${sources[@]}")
if [ -f dist/index.html ] && [ "$(cat .stamp-dist 2>/dev/null)" = "$src_hash" ]; then
  exit 0
fi
echo "build-ui: npm run build"
npm run build
echo "$src_hash" > .stamp-dist

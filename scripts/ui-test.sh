#!/usr/bin/env bash
# Runs the browser UI's tests: `unit` (Vitest) or `browser` (Chromium, headless). Exits 77, the
# skip code of ctest, with the reason when Node, the UI packages, the built UI or Chromium are
# missing.
set -uo pipefail
cd "$(dirname "$0")/../frontend"
skip() { echo "SKIPPED: $*"; exit 77; }

command -v node >/dev/null 2>&1 || skip "Node.js is not installed"
[ -d node_modules ] || skip "the UI packages are not installed (run scripts/build-ui.sh)"
case "${1:-}" in
  unit)
    exec node node_modules/vitest/vitest.mjs run
    ;;
  browser)
    chromium="${CORVANE_CHROMIUM:-/usr/bin/chromium}"
    [ -x "$chromium" ] || skip "Chromium not found at $chromium (install the Debian package chromium)"
    [ -f dist/index.html ] || skip "the UI is not built (run scripts/build-ui.sh)"
    exec node --test --test-concurrency=1 --test-timeout=120000 tests/browser/
    ;;
  *)
    echo "usage: $0 unit|browser" >&2
    exit 2
    ;;
esac

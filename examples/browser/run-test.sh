#!/usr/bin/env bash
# Runs the browser client's tests: the Node unit tests of its modules, then
# the real-browser test (headless Chromium, pm-server, FerretDB).
#
# Installs what is missing: Debian's chromium (when running as root, or with
# password-less sudo) and playwright-core from package-lock.json. Playwright
# never downloads a browser; the test uses the chromium found on PATH, or
# $PM_CHROMIUM.
#
# Exit status: that of the tests. Only when chromium is absent and cannot be
# installed is the browser test skipped, with a line starting "SKIP: " and
# exit status 0.
#
# Environment passed on to the test: PM_SERVER_BINARY, PM_FERRETDB,
# PM_CHROMIUM, PM_TEST_OUTPUT_DIR.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
cd "$here"

lock=/tmp/pm-port-22132.lock

need() {
  if ! command -v "$1" >/dev/null 2>&1; then
    echo "run-test.sh: $1 is required but not installed" >&2
    exit 1
  fi
}
need node
need npm

node_major="$(node -p 'process.versions.node.split(".")[0]')"
if [ "$node_major" -lt 20 ]; then
  echo "run-test.sh: Node.js 20 or later is required (found $(node --version))" >&2
  exit 1
fi

if [ -n "${PM_CHROMIUM:-}" ] && [ ! -x "$PM_CHROMIUM" ]; then
  echo "run-test.sh: PM_CHROMIUM=$PM_CHROMIUM is not an executable file" >&2
  exit 1
fi

find_chromium() {
  if [ -n "${PM_CHROMIUM:-}" ]; then
    echo "$PM_CHROMIUM"
    return 0
  fi
  command -v chromium 2>/dev/null || command -v chromium-browser 2>/dev/null
}

install_chromium() {
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
      sudo=(sudo -n)
    else
      echo "run-test.sh: not root and no password-less sudo: cannot install chromium" >&2
      return 1
    fi
  fi
  command -v apt-get >/dev/null 2>&1 || { echo "run-test.sh: no apt-get: cannot install chromium" >&2; return 1; }
  echo "run-test.sh: installing Debian's chromium"
  "${sudo[@]}" apt-get update -qq >/dev/null || true
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq chromium >/dev/null
}

# playwright-core at the version package-lock.json pins.
want="$(node -p 'require("./package-lock.json").packages["node_modules/playwright-core"].version')"
have="$(node -p 'try { require("./node_modules/playwright-core/package.json").version } catch { "" }')"
if [ "$have" != "$want" ]; then
  echo "run-test.sh: installing playwright-core $want"
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error
fi

# The unit tests need no browser and no server.
node --test leaf.test.mjs verify.test.mjs picture.test.mjs

chromium_path="$(find_chromium || true)"
if [ -z "$chromium_path" ]; then
  install_chromium || true
  chromium_path="$(find_chromium || true)"
fi
if [ -z "$chromium_path" ]; then
  echo "SKIP: chromium is not installed and could not be installed; the browser test did not run"
  exit 0
fi
export PM_CHROMIUM="$chromium_path"
echo "run-test.sh: using $PM_CHROMIUM ($("$PM_CHROMIUM" --version 2>/dev/null | head -n1))"

# pm-server takes the shared port 22132: hold the lock the other tests use.
# Each browser test file starts its own pm-server there, so one at a time.
if command -v flock >/dev/null 2>&1; then
  exec flock "$lock" node --test --test-concurrency=1 --test-timeout=300000 browser.test.mjs browser-pages.test.mjs
fi
exec node --test --test-concurrency=1 --test-timeout=300000 browser.test.mjs browser-pages.test.mjs

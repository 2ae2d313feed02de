#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when they are missing:
#   scripts/setup.sh          everything: tests, fuzzing, the browser test, packaging, i686
#   scripts/setup.sh demo     only what scripts/demo.sh builds and runs
#   scripts/setup.sh package  only what scripts/package.sh needs
set -euo pipefail
packages=(g++-mingw-w64-x86-64 mingw-w64-tools wine wine64 libwine-dev cmake ninja-build googletest)
if [ "${1:-}" = package ]; then
  packages+=(g++-mingw-w64-i686 wixl msitools zip python3)
elif [ "${1:-}" != demo ]; then
  packages+=(g++-mingw-w64-i686 clang libclang-rt-dev chromium fonts-wqy-microhei wixl msitools zip python3)
  # Node.js drives the browser test; a machine that has node from elsewhere keeps it.
  command -v node >/dev/null || packages+=(nodejs npm)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  SUDO=""; [ "$(id -u)" = 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
[ -z "${1:-}" ] || exit 0
# npm's puppeteer-core (it downloads no browser) drives Debian's chromium in the trace page test.
browser_tests="$(cd "$(dirname "$0")/.." && pwd)/tests/browser"
if [ ! -f "$browser_tests/node_modules/puppeteer-core/package.json" ]; then
  (cd "$browser_tests" && PUPPETEER_SKIP_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
fi

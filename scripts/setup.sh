#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when they are missing:
#   scripts/setup.sh          everything: tests, fuzzing, the browser test, packaging, i686
#   scripts/setup.sh demo     only what scripts/demo.sh builds and runs
#   scripts/setup.sh package  only what scripts/package.sh needs
# Except for package, it also installs the 32-bit Wine (wine32:i386, adding the i386 architecture)
# for the x86 build's tests and demo, where this kernel runs 32-bit programs and VANTOR_WIDTHS is
# not x86_64 (where it cannot, scripts/test.sh says so in one line and runs the x86_64 tests alone).
set -euo pipefail
. "$(dirname "$0")/widths.sh"
packages=(g++-mingw-w64-x86-64 mingw-w64-tools wine wine64 libwine-dev cmake ninja-build googletest)
want32=false
if [ "${1:-}" != package ] && [ "${VANTOR_WIDTHS:-}" != x86_64 ] && runs_32bit; then want32=true; fi
if [ "${1:-}" = demo ] && $want32; then
  packages+=(g++-mingw-w64-i686)
elif [ "${1:-}" = package ]; then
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
SUDO=""; [ "$(id -u)" = 0 ] || SUDO=sudo
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
# The 32-bit Wine beside wine64. Installed only where it can run: with it, /usr/bin/wine becomes
# the 32-bit loader (the scripts name each width's loader, scripts/widths.sh).
if $want32 && ! dpkg -s wine32:i386 >/dev/null 2>&1; then
  echo "installing: wine32:i386 (the x86 build's tests)"
  dpkg --print-foreign-architectures | grep -qx i386 || $SUDO dpkg --add-architecture i386
  { $SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive \
      $SUDO apt-get install -y -qq --no-install-recommends wine32:i386 >/dev/null; } \
    || echo "wine32:i386 did not install: the x86 tests will not run"
fi
[ -z "${1:-}" ] || exit 0
# npm's puppeteer-core (it downloads no browser) drives Debian's chromium in the trace page test.
browser_tests="$(cd "$(dirname "$0")/.." && pwd)/tests/browser"
if [ ! -f "$browser_tests/node_modules/puppeteer-core/package.json" ]; then
  (cd "$browser_tests" && PUPPETEER_SKIP_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
fi

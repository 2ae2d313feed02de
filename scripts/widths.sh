# The two widths' Wine loaders, sourced by the scripts and test runners:
#   wine_loader x86_64|i686   the loader of that width's programs (nothing when it cannot run)
#   runs_32bit                whether this kernel runs 32-bit programs
#   i686_absent               why 32-bit programs cannot run here, in a few words (nothing when
#                             they can)
# With wine32:i386 installed, /usr/bin/wine is the 32-bit loader and starts the 32-bit script
# host, regsvr32 and msiexec: every script names the loader of the width it means.

runs_32bit() {
  # A static i386 program that only exits (ELF header, one program header, exit(0)).
  local probe
  probe="$(mktemp)"
  printf '\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00\x01\x00\x00\x00\x54\x80\x04\x08\x34\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x34\x00\x20\x00\x01\x00\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00\x80\x04\x08\x00\x80\x04\x08\x5d\x00\x00\x00\x5d\x00\x00\x00\x05\x00\x00\x00\x00\x10\x00\x00\xb8\x01\x00\x00\x00\x31\xdb\xcd\x80' >"$probe"
  chmod +x "$probe"
  "$probe" 2>/dev/null
  local status=$?
  rm -f "$probe"
  return $status
}

wine_loader() {
  case "$1" in
    x86_64) if [ -x /usr/lib/wine/wine64 ]; then echo /usr/lib/wine/wine64; else command -v wine64 || command -v wine; fi ;;
    i686) [ -x /usr/lib/wine/wine ] && /usr/lib/wine/wine --version >/dev/null 2>&1 && echo /usr/lib/wine/wine ;;
  esac
  true
}

i686_absent() {
  if [ "${VANTOR_WIDTHS:-}" = x86_64 ]; then
    echo "VANTOR_WIDTHS=x86_64 asks for the x86_64 width alone"
  elif ! runs_32bit; then
    echo "this kernel does not run 32-bit programs"
  elif [ -z "$(wine_loader i686)" ]; then
    echo "the 32-bit Wine (wine32:i386) is not installed"
  fi
}

#!/usr/bin/env bash
# Installs what the build and the tests need on a Debian or Ubuntu machine. When everything is
# already there it installs nothing: no package list update, no sudo. It then prints the Wine
# version found beside the versions the project was checked with
# (tools/build/wine-versions.txt); a version not checked is a warning, never a failure.
#
#   tools/build/setup.sh [--quiet]  --quiet: print nothing when nothing is missing and Wine is
#                                   a checked version (make demo, bench and test run it so)
#
# Without root and without sudo it installs nothing: it prints the commands that would, and
# exits 1.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
quiet=
[ "${1:-}" = --quiet ] && quiet=1

# Command or file that shows each package is present.
need=()
have_cmd() { command -v "$1" >/dev/null 2>&1; }
have_pkg() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

have_cmd i686-w64-mingw32-g++-win32 || need+=(g++-mingw-w64-i686-win32)
have_cmd i686-w64-mingw32-gcc-win32 || need+=(gcc-mingw-w64-i686-win32)
have_cmd i686-w64-mingw32-windmc || need+=(binutils-mingw-w64-i686)
have_pkg mingw-w64-i686-dev || need+=(mingw-w64-i686-dev)
have_cmd cmake || need+=(cmake)
have_cmd g++ || need+=(g++)
have_cmd make || need+=(make)
[ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
[ -f /usr/include/gmock/gmock.h ] || need+=(libgmock-dev)
have_cmd wine || need+=(wine)
have_pkg wine32:i386 || need+=(wine32:i386)
have_cmd xxd || need+=(xxd)
have_cmd wixl || need+=(wixl)
have_cmd msiinfo || need+=(msitools)

wine_report() {
    local line
    if line="$("$ROOT/tools/build/winecheck.sh")"; then
        [ -n "$quiet" ] || echo "setup: $line"
    else
        echo "setup: $line" >&2
    fi
}

if [ ${#need[@]} -eq 0 ]; then
    [ -n "$quiet" ] || echo "setup: everything the build and the tests need is installed"
    wine_report
    exit 0
fi

# wine32 is a package of the i386 architecture, which dpkg must know first.
add_i386=
case " ${need[*]} " in
    *:i386\ *) dpkg --print-foreign-architectures 2>/dev/null | grep -qx i386 || add_i386=1 ;;
esac

if [ "$(id -u)" -eq 0 ]; then
    SUDO=()
elif have_cmd sudo; then
    SUDO=(sudo)
else
    {
        echo "setup: missing: ${need[*]}"
        echo "setup: cannot install them: not root, and no sudo. As root, run:"
        [ -z "$add_i386" ] || echo "    dpkg --add-architecture i386"
        echo "    apt-get update"
        echo "    apt-get install -y ${need[*]}"
        echo "setup: then run make again."
    } >&2
    exit 1
fi

echo "setup: installing ${need[*]}"
if [ -n "$add_i386" ]; then
    echo "setup: adding the i386 architecture to dpkg, for wine32"
    "${SUDO[@]}" dpkg --add-architecture i386
fi
"${SUDO[@]}" apt-get update -qq
"${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
    "${need[@]}" >/dev/null
echo "setup: done"
wine_report

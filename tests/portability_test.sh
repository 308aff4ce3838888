#!/usr/bin/env bash
# Compiles every .cpp under src/ (subdirectories too) against the real system
# headers of FreeBSD, macOS and Cygwin (header-only sysroots, clang-16), each
# file alone, so that only the system's own headers decide which calls it
# uses. SYSROOTS is the folder holding their check.sh: the COPYTRUNC_SYSROOTS
# cache variable, by default shared/sysroots beside the source tree. Without
# it every row is skipped, and with CI=true a skip is a failure.
# Usage: portability_test.sh SOURCE_DIR [SYSROOTS]
set -uo pipefail

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
    echo "usage: $0 SOURCE_DIR [SYSROOTS]" >&2
    exit 2
fi
. "$(dirname "$0")/lib.sh"
sysroots=${2:-}
cd "$1" || exit 2
systems=(freebsd macos cygwin)

if [ -z "$sysroots" ]; then
    skip "all systems" "no sysroots: COPYTRUNC_SYSROOTS is empty, as none are in shared/sysroots beside the source tree; configure with -DCOPYTRUNC_SYSROOTS=DIR"
    summary
    exit
elif [ ! -x "$sysroots/check.sh" ]; then
    skip "all systems" "no sysroots at $sysroots (no check.sh there); configure with -DCOPYTRUNC_SYSROOTS=DIR"
    summary
    exit
fi
if ! command -v "${CXX:-clang++-16}" >/dev/null; then
    skip "all systems" "${CXX:-clang++-16} not found (packages clang-16, libc++-16-dev)"
    summary
    exit
fi
sysroots=$(cd "$sysroots" && pwd)

# A copy of the sysroots can come with its symbolic links flattened into
# small files that hold the target's path (stdint.h holding
# "sys/stdint.h"). The compiler would read that path as C++; a repaired copy
# turns each such file back into the link it was.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -a "$sysroots" "$work/sysroots"
repaired=0
while IFS= read -r -d '' f; do
    target=$(cat "$f")
    case $target in '' | *[[:space:]]* | /*) continue ;; esac
    if [ -f "$(dirname "$f")/$target" ]; then
        chmod u+w "$(dirname "$f")"
        rm -f "$f"
        ln -s "$target" "$f"
        repaired=$((repaired + 1))
    fi
done < <(find "$work/sysroots" -type f -size -256c -print0)
((repaired == 0)) || echo "sysroots: $repaired flattened links restored"

# The compression libraries' headers are no system's own: every system gets
# the same zlib, libzstd and liblzma, so this machine's copies stand in for
# theirs, looked in only after the system's own headers (-idirafter).
mkdir "$work/libraries"
for h in zlib.h zconf.h zstd.h zstd_errors.h lzma.h lzma; do
    if [ -e "/usr/include/$h" ]; then
        ln -s "/usr/include/$h" "$work/libraries/$h"
    fi
done

mapfile -t files < <(find src -name '*.cpp' | sort)
if ((${#files[@]} == 0)); then
    fail "all systems" "no .cpp under $PWD/src"
fi
# With the definitions the build gives every file (CMakeLists.txt).
for os in "${systems[@]}"; do
    for f in "${files[@]}"; do
        if "$work/sysroots/check.sh" "$os" "$f" -I src -idirafter "$work/libraries" -Wall \
            -Wextra -Werror -D_FILE_OFFSET_BITS=64 -DCOPYTRUNC_VERSION='"0"' >"$work/out" 2>&1; then
            pass "$os $f"
        else
            fail "$os $f" "$(printf '\n%s' "$(sed 's/^/    /' "$work/out" | head -40)")"
        fi
    done
done
summary

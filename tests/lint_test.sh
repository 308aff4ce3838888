#!/usr/bin/env bash
# clang-tidy (.clang-tidy) and cppcheck on every .cpp under src/, subdirectories
# too. clang-tidy reads the code with the flags the clang build compiles it
# with: the clang preset is configured for that in BUILD_DIR (nothing built).
# Usage: lint_test.sh clang-tidy|cppcheck SOURCE_DIR BUILD_DIR
set -uo pipefail

if [ $# -ne 3 ]; then
    echo "usage: $0 clang-tidy|cppcheck SOURCE_DIR BUILD_DIR" >&2
    exit 2
fi
tool=$1 dir=$3
. "$(dirname "$0")/lib.sh"
cd "$2" || exit 2
mapfile -t files < <(find src -name '*.cpp' | sort)
((${#files[@]})) || fail "$tool" "no .cpp under $PWD/src"

if ! command -v "$tool" >/dev/null; then
    skip "$tool" "$tool not found"
    summary
    exit
fi

case $tool in
clang-tidy)
    mkdir -p "$dir" &&
        cmake --preset clang -B "$dir" -DBUILD_TESTING=OFF >"$dir/configure.log" 2>&1 ||
        fail "clang-tidy: configure" "$(tail -n 15 "$dir/configure.log" 2>&1)"
    for f in "${files[@]}"; do
        # Its count of warnings in the system headers, which it does not show, is noise.
        out=$(clang-tidy -p "$dir" --quiet "$f" 2>&1)
        status=$?
        out=$(grep -v ' warnings generated\.$' <<<"$out")
        if ((status == 0)) && [ -z "$out" ]; then
            pass "clang-tidy $f"
        else
            fail "clang-tidy $f" "status $status$(printf '\n%s' "$out")"
        fi
    done
    ;;
cppcheck)
    # The platform layer's feature tests make more configurations than
    # cppcheck looks at by default: every one is checked.
    out=$(cppcheck --enable=warning,style,performance,portability --error-exitcode=1 --inline-suppr \
        --std=c++20 --max-configs=64 --quiet "${files[@]}" 2>&1)
    status=$?
    if ((status == 0)) && [ -z "$out" ]; then
        pass "cppcheck src/" "${#files[@]} files"
    else
        fail "cppcheck src/" "status $status$(printf '\n%s' "$out")"
    fi
    ;;
*)
    echo "$0: no tool $tool" >&2
    exit 2
    ;;
esac
summary

# What every shell suite here shares, sourced: how a row is reported, and the
# closing line and status CTest reads. POSIX sh, for the suites that dash runs.
#
#   pass NAME [DETAIL]         ok NAME[: DETAIL]
#   fail NAME WHY              FAIL NAME: WHY
#   skip NAME WHY              skip NAME: WHY; a failure under CI=true, which
#                              must run every row
#   skip_even_in_ci NAME WHY   for what a CI machine may lack without being
#                              broken (/dev/fuse in a container)
#   need WHY COMMAND...        runs COMMAND unless a check of the row failed
#                              already; if it fails, WHY is the row's reason
#   report NAME [DETAIL]       the row as need left it, passed or failed
#   injected TRACE [CALL]      strace's TRACE shows a fault or delay it was told
#                              to inject (into CALL): without one the row
#                              proves nothing
#   summary                    "N passed, N failed[, N skipped]"; fails if a
#                              row failed, or if no row was reported at all
#
# A suite whose rows were all skipped ends in "0 passed, 0 failed, N skipped",
# which the tests' SKIP_REGULAR_EXPRESSION turns into a skip in CTest.

passed=0 failed=0 skipped=0 why=

pass() {
    echo "ok $1${2:+: $2}"
    passed=$((passed + 1))
}
fail() {
    echo "FAIL $1: $2"
    failed=$((failed + 1))
}
skip() {
    if [ "${CI:-}" = true ]; then
        fail "$1" "$2 (CI=true: a skip is a failure)"
    else
        skip_even_in_ci "$1" "$2"
    fi
}
skip_even_in_ci() {
    echo "skip $1: $2"
    skipped=$((skipped + 1))
}

need() {
    if [ -z "$why" ]; then
        lib_reason=$1
        shift
        "$@" || why=$lib_reason
    fi
}
report() {
    if [ -z "$why" ]; then
        pass "$1" "${2:-}"
    else
        fail "$1" "$why"
    fi
    why=
}

injected() {
    grep -Eq "(^|[^a-z_0-9])${2:-[a-z_0-9]+}\(.*\((INJECTED|DELAYED)\)" "$1" 2>/dev/null
}

summary() {
    if [ $((passed + failed + skipped)) -eq 0 ]; then
        fail "the suite" "it reported no row: it checked nothing"
    fi
    if [ "$skipped" -eq 0 ]; then
        echo "$passed passed, $failed failed"
    else
        echo "$passed passed, $failed failed, $skipped skipped"
    fi
    [ "$failed" -eq 0 ]
}

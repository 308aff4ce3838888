#!/usr/bin/env bash
# Rotation under a live writer. A writer appends numbered lines while the log
# is rotated again and again; then every line must be found once, whole and in
# order, across the rotated files and the live one. A line may go missing only
# at an emptying, and only for a writer that does not lock: one that takes
# flock(LOCK_EX) around each write must lose nothing. A writer that keeps the
# lock for good must not stall the rotation, nor make it fail when it writes
# fast all the while.
#
# Every other rotation runs under strace with the emptying of the source held
# back a few milliseconds. Without that, a writer's line lands in the gap
# between the last read and the emptying only now and then, and a tool that
# ignores the writer's lock would pass most runs; held back, it loses lines
# every time. Each of those runs' trace must show the emptying held back:
# a run that strace let through untouched would prove nothing.
#
# Usage: live_writer_test.sh COPYTRUNC_BIN LIVE_WRITER_BIN [STRACE_BIN]
set -u
copytrunc=$1 writer=$2 strace=${3:-strace}
. "$(dirname "$0")/lib.sh"

lines=30000 rate=20000 rotate_every=0.02 held_back_us=10000
width=16 # of a line, with its line end: the writer's default

tmp=$(mktemp -d)
tmp=$(realpath "$tmp") # strace's -P matches the path a descriptor resolves to
writer_pid=
cleanup() {
    if [[ -n $writer_pid ]]; then
        kill "$writer_pid" 2>/dev/null
        wait "$writer_pid" 2>/dev/null
    fi
    rm -rf "$tmp"
}
trap cleanup EXIT

verdict() { # NAME DETAILS PROBLEMS...
    local name=$1 details=$2
    shift 2
    if (($# == 0)); then
        pass "$name" "$details"
    else
        local joined
        joined=$(printf '%s; ' "$@")
        fail "$name" "${joined%; } ($details)"
    fi
}

if ! command -v "$strace" >/dev/null; then
    fail setup "$strace not found"
    summary
    exit
fi
printf 'O_TRUNC succeeded\n' >"$tmp/success"

# One rotation: status 0, exactly the success line, nothing on standard error
# (an appending writer never leaves a hole to warn about). An empty source is
# no exception.
rotations=0 held_back=0 bad_runs=0 first_bad= not_held=0
rotate() { # SRC DST HOLD_BACK
    local out=$2.out err=$2.err trace=$2.trace status
    if (($3)); then
        "$strace" -qq -o "$trace" -P "$1" -e trace=ftruncate \
            -e inject=ftruncate:delay_enter=$held_back_us "$copytrunc" "$1" "$2" >"$out" 2>"$err"
        status=$?
        if injected "$trace" ftruncate; then
            held_back=$((held_back + 1))
        else
            not_held=$((not_held + 1))
        fi
    else
        "$copytrunc" "$1" "$2" >"$out" 2>"$err"
        status=$?
    fi
    rotations=$((rotations + 1))
    if ((status != 0)) || ! cmp -s "$out" "$tmp/success" || [[ -s $err ]]; then
        bad_runs=$((bad_runs + 1))
        [[ -n $first_bad ]] ||
            first_bad="$(basename "$2"): status $status, stdout '$(head -c 200 "$out")', stderr '$(head -c 200 "$err")'"
    fi
    rm -f "$out" "$err" "$trace"
}

# Counts lines across FILES in order. A gap where a file begins, after some
# line was found in an earlier one, is a loss at an emptying; so is one at the
# very end when the live file, last, got nothing after it. Any other gap is a
# loss inside a file: the writer started after a first, empty, rotation.
count_lines() { # LIVE FILES...
    local live=$1
    shift
    awk -v lines="$lines" -v live="$live" -v width="$width" '
        BEGIN { for (j = 15; j < width - 1; j++) filler = filler sprintf("%c", 97 + j % 26) }
        {
            if (length($0) != width - 1 || substr($0, 1, 15) !~ /^[0-9]+$/ ||
                substr($0, 16) != filler || substr($0, 1, 15) + 0 >= lines) { garbled++; next }
            k = substr($0, 1, 15) + 0
            if (k in seen) { duplicated++; next }
            seen[k] = 1
            if (k < want) { found++; disordered++; next }
            if (k > want) {
                if (FNR == 1 && found > 0) at_emptying += k - want
                else inside += k - want
            }
            found++
            want = k + 1
            last = FILENAME
        }
        END {
            if (want < lines) {
                if (last != live) at_emptying += lines - want
                else inside += lines - want
            }
            printf "%d %d %d %d %d %d\n", found, at_emptying, inside, duplicated, disordered, garbled
        }' "$@"
}

rotation_case() { # MODE
    local mode=$1 dir=$tmp/$1 problems=() n=0
    mkdir "$dir"
    : >"$dir/live"
    rotations=0 held_back=0 bad_runs=0 first_bad= not_held=0
    # The first rotation finds the source empty: the writer has not started.
    rotate "$dir/live" "$dir/rotated.$n" 0
    "$writer" "$dir/live" "$lines" "$rate" "$mode" &
    writer_pid=$!
    while kill -0 "$writer_pid" 2>/dev/null; do
        sleep "$rotate_every"
        n=$((n + 1))
        rotate "$dir/live" "$dir/rotated.$n" $((n % 2))
    done
    wait "$writer_pid"
    local writer_status=$?
    writer_pid=

    local files=() i
    for ((i = 0; i <= n; i++)); do
        [[ -e $dir/rotated.$i ]] && files+=("$dir/rotated.$i")
    done
    files+=("$dir/live")
    local found at_emptying inside duplicated disordered garbled
    read -r found at_emptying inside duplicated disordered garbled < <(count_lines "$dir/live" "${files[@]}")
    # Whole lines only: a cut one leaves a length that is not a multiple of the width.
    for f in "${files[@]}"; do
        (($(stat -c %s "$f") % width == 0)) || garbled=$((garbled + 1))
    done

    ((writer_status == 0)) || problems+=("writer exited with $writer_status")
    ((bad_runs == 0)) || problems+=("$bad_runs runs failed, first $first_bad")
    ((not_held == 0)) || problems+=("strace did not hold back the emptying in $not_held runs")
    ((${#files[@]} == n + 2)) || problems+=("$((n + 2 - ${#files[@]})) rotated files missing")
    # Too few rotations would test nothing: the writer runs for over a second.
    ((n >= 4)) || problems+=("only $n rotations while the writer ran")
    ((inside == 0)) || problems+=("$inside lost inside a file")
    ((duplicated == 0)) || problems+=("$duplicated duplicated")
    ((disordered == 0)) || problems+=("$disordered out of order")
    ((garbled == 0)) || problems+=("$garbled garbled")
    if [[ $mode == flock ]]; then
        ((at_emptying == 0)) || problems+=("$at_emptying lost at an emptying by a writer that locks each write")
        ((found == lines)) || problems+=("$found of $lines lines found")
    else
        # What slips past an emptying is what the writer adds in one short
        # step; a tool that lost its tail pass would lose far more.
        ((at_emptying * 2 < lines)) || problems+=("$at_emptying of $lines lost at emptyings")
    fi
    verdict "rotation, $mode writer" \
        "$rotations rotations ($held_back with the emptying held back), $found of $lines lines found, $at_emptying lost at an emptying, $inside lost inside a file, $duplicated duplicated, $disordered out of order, $garbled garbled" \
        "${problems[@]}"
}

# A writer that holds flock(LOCK_EX) for its whole life: the tool gives up
# waiting for the lock and moves the file anyway. A liveness check: the bound
# is far above the short wait the tool allows itself.
holder_case() {
    local dir=$tmp/hold problems=() held=1000 i
    mkdir "$dir"
    : >"$dir/live"
    "$writer" "$dir/live" "$held" 100000 hold >"$dir/ready" &
    writer_pid=$!
    for ((i = 0; i < 200; i++)); do
        grep -q holding "$dir/ready" 2>/dev/null && break
        kill -0 "$writer_pid" 2>/dev/null || break
        sleep 0.05
    done
    if ! grep -q holding "$dir/ready" 2>/dev/null; then
        kill "$writer_pid" 2>/dev/null
        wait "$writer_pid" 2>/dev/null
        writer_pid=
        verdict "writer holding the lock for good" "no line from it after 10 s" "the writer never took the lock"
        return
    fi
    local t0 t1 status
    t0=$(date +%s%N)
    timeout 20 "$copytrunc" "$dir/live" "$dir/moved" >"$dir/out" 2>"$dir/err"
    status=$?
    t1=$(date +%s%N)
    local ms=$(((t1 - t0) / 1000000))
    # Had the writer gone, the lock would have gone with it.
    kill -0 "$writer_pid" 2>/dev/null || problems+=("the writer ended before the run did")
    kill "$writer_pid" 2>/dev/null
    wait "$writer_pid" 2>/dev/null
    writer_pid=

    ((status == 0)) || problems+=("status $status$( ((status == 124)) && echo ' (killed by timeout)')")
    ((ms < 10000)) || problems+=("took ${ms} ms")
    cmp -s "$dir/out" "$tmp/success" || problems+=("stdout '$(head -c 200 "$dir/out")'")
    [[ ! -s $dir/err ]] || problems+=("stderr '$(head -c 200 "$dir/err")'")
    awk -v n="$held" 'BEGIN { for (i = 0; i < n; i++) printf "%015d\n", i }' >"$dir/expected"
    cmp -s "$dir/expected" "$dir/moved" || problems+=("the moved file is not the $held lines written")
    [[ -e $dir/live && ! -s $dir/live ]] || problems+=("the source is not left in place, empty")
    verdict "writer holding the lock for good" "the run took ${ms} ms" "${problems[@]}"
}

# The same writer holding its lock for good, now writing all the while at
# 100 000 lines of 100 bytes a second. Every rotation gives up waiting for the
# lock, and what piles up during the wait is more than the pass before it
# plus the slack: that must delay each rotation, not fail it. No lock keeps
# the last pass's lines out, so a few may go at each emptying, no more. The
# writer goes on for 6 s, so that five delayed rotations on a busy machine
# still all run under its load.
fast_holder_case() {
    local dir=$tmp/fast problems=() lines=600000 width=100 n i
    mkdir "$dir"
    : >"$dir/live"
    rotations=0 held_back=0 bad_runs=0 first_bad=
    "$writer" "$dir/live" "$lines" 100000 hold "$width" >"$dir/ready" &
    writer_pid=$!
    for ((i = 0; i < 200; i++)); do
        [[ -s $dir/live ]] && break
        sleep 0.05
    done
    for ((n = 1; n <= 5; n++)); do
        sleep 0.3
        rotate "$dir/live" "$dir/rotated.$n" 0
    done
    grep -q holding "$dir/ready" 2>/dev/null &&
        problems+=("the writer was done before the fifth rotation: the test has lost its load")
    for ((i = 0; i < 600; i++)); do
        grep -q holding "$dir/ready" 2>/dev/null && break
        kill -0 "$writer_pid" 2>/dev/null || break
        sleep 0.05
    done
    grep -q holding "$dir/ready" 2>/dev/null || problems+=("the writer did not finish its lines")
    kill "$writer_pid" 2>/dev/null
    wait "$writer_pid" 2>/dev/null
    writer_pid=

    local files=() f
    for ((i = 1; i <= 5; i++)); do
        [[ -e $dir/rotated.$i ]] && files+=("$dir/rotated.$i")
    done
    files+=("$dir/live")
    local found at_emptying inside duplicated disordered garbled
    read -r found at_emptying inside duplicated disordered garbled < <(count_lines "$dir/live" "${files[@]}")
    for f in "${files[@]}"; do
        (($(stat -c %s "$f") % width == 0)) || garbled=$((garbled + 1))
    done
    ((bad_runs == 0)) || problems+=("$bad_runs of $rotations runs failed, first $first_bad")
    ((${#files[@]} == 6)) || problems+=("$((6 - ${#files[@]})) rotated files missing")
    # The emptying is a single call after the last look: 10 ms of writing is
    # far more than that, and far less than the tenth of a second the run
    # waits for the lock.
    ((at_emptying <= 1000 * rotations)) || problems+=("$at_emptying lost at an emptying")
    ((inside == 0)) || problems+=("$inside lost inside a file")
    ((duplicated == 0)) || problems+=("$duplicated duplicated")
    ((disordered == 0)) || problems+=("$disordered out of order")
    ((garbled == 0)) || problems+=("$garbled garbled")
    verdict "fast writer holding the lock for good" \
        "$rotations rotations, $found of $lines lines of $width bytes found, $at_emptying lost at an emptying, $inside lost inside a file, $duplicated duplicated, $disordered out of order, $garbled garbled" \
        "${problems[@]}"
}

rotation_case append
rotation_case flock
holder_case
fast_holder_case

summary

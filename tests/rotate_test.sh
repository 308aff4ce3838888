#!/bin/sh
# examples/rotate against a live writer, a full filesystem, interrupted runs,
# a held lock and wrong arguments; and systemd-analyze on the units next to it.
# Prints one line per case, then "N passed, N failed".
# Usage: rotate_test.sh COPYTRUNC ROTATE
set -u
if [ $# -ne 2 ]; then
    echo "usage: rotate_test.sh COPYTRUNC ROTATE" >&2
    exit 2
fi
COPYTRUNC=$(realpath "$1") && rotate=$(realpath "$2") || exit 2
export COPYTRUNC
examples=${rotate%/*}
# dash, when there is one, holds the script to POSIX sh.
shell=$(command -v dash || echo sh)

passed=0 failed=0
tmp=$(mktemp -d) || exit 1
writer_pid="" mounted=""
cleanup() {
    [ -z "$writer_pid" ] || kill "$writer_pid" 2>/dev/null
    [ -z "$mounted" ] || umount "$mounted"
    rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

report() { # NAME WHY [DETAIL]
    if [ -z "$2" ]; then
        echo "PASS $1${3:+: $3}"
        passed=$((passed + 1))
    else
        echo "FAIL $1: $2"
        failed=$((failed + 1))
    fi
}
skip() { # NAME WHY
    if [ "${CI:-}" = true ]; then
        report "$1" "cannot run here, and CI=true allows no skip: $2"
    else
        echo "SKIP $1: $2"
    fi
}
# need MESSAGE COMMAND...: the case's first failed check names it.
need() {
    msg=$1
    shift
    [ -z "$why" ] || return 0
    "$@" || why=$msg
}
rot() { "$shell" "$rotate" "$@"; }
cks() { if [ -e "$1" ]; then cksum <"$1"; else echo missing; fi; }
same() { [ "$(cks "$1")" = "$2" ]; }
lines() { awk -v a="$1" -v b="$2" 'BEGIN { for (i = a; i <= b; i++) printf "%015d\n", i }'; }
listing() { (cd "$1" && for f in *; do printf '%s %s\n' "$f" "$(cks "$f")"; done); }
one_line() { [ "$(printf '%s\n' "$2" | wc -l)" -eq 1 ] && case $2 in "$1"*) true ;; *) false ;; esac; }
all_gzip_ok() { for f in "$@"; do gzip -t <"$f" 2>/dev/null || return 1; done; }
# The generations oldest first, decompressed, then the log itself.
history() { # LOG KEEP
    k=$2
    while [ "$k" -ge 1 ]; do
        [ ! -e "$1.$k.gz" ] || gzip -dc <"$1.$k.gz"
        k=$((k - 1))
    done
    cat "$1"
}

# Appends numbered lines of 15 digits, one write each, through a descriptor
# held open with O_APPEND as a daemon would, at up to a few thousand a second,
# until STOP exists; then writes how many to COUNT.
writer() { # LOG STOP COUNT
    exec 3>>"$1"
    i=0
    while [ ! -e "$2" ] && [ "$i" -lt 1000000 ]; do
        j=0
        while [ "$j" -lt 50 ]; do
            printf '%015d\n' "$i" >&3 || exit 1
            i=$((i + 1)) j=$((j + 1))
        done
        sleep 0.01
    done
    echo "$i" >"$3"
}
# Waits for the writer's progress, not for a time: only a stalled writer
# runs into the generous deadline.
wait_lines() { # LOG N
    t=0
    while [ "$(($(wc -c <"$1") / 16))" -lt "$2" ]; do
        t=$((t + 1))
        [ "$t" -le 600 ] || return 1
        sleep 0.05
    done
}

# Five rotations keeping three, while the writer goes on: each shifts the
# generations by one and drops the oldest; read oldest to newest, the kept
# lines never repeat or go back, and skip only where one file ends.
case_live() {
    name="rotation under a live writer (5 rotations, KEEP=3)"
    why=""
    d=$tmp/live log=$tmp/live/app.log
    mkdir "$d" && : >"$log"
    writer "$log" "$d/stop" "$d/count" &
    writer_pid=$!
    r=1
    while [ "$r" -le 5 ] && [ -z "$why" ]; do
        need "the writer stalled before rotation $r" wait_lines "$log" 3000
        [ -z "$why" ] || break
        old1=$(cks "$log.1.gz") old2=$(cks "$log.2.gz")
        out=$(rot "$log" 3 2>&1)
        need "rotation $r failed: $out" [ $? -eq 0 ]
        need "rotation $r printed: $out" [ -z "$out" ]
        k=1
        while [ "$k" -le 4 ]; do
            if [ "$k" -le "$r" ] && [ "$k" -le 3 ]; then
                need "after rotation $r, $log.$k.gz is missing" [ -f "$log.$k.gz" ]
            else
                need "after rotation $r, $log.$k.gz exists" [ ! -e "$log.$k.gz" ]
            fi
            k=$((k + 1))
        done
        [ "$r" -lt 2 ] || need "rotation $r did not shift .1.gz to .2.gz" same "$log.2.gz" "$old1"
        [ "$r" -lt 3 ] || need "rotation $r did not shift .2.gz to .3.gz" same "$log.3.gz" "$old2"
        need "rotation $r left $log.1 behind" [ ! -e "$log.1" ]
        need "rotation $r left its temporary file behind" [ ! -e "$log.1.gz.tmp" ]
        r=$((r + 1))
    done
    # Lines after the last emptying show nothing was lost at the end.
    [ -n "$why" ] || need "the writer stalled after the last rotation" wait_lines "$log" 100
    : >"$d/stop"
    wait "$writer_pid"
    st=$?
    writer_pid=""
    need "the writer failed (status $st)" [ "$st" -eq 0 ]
    need "not every generation passes gzip -t" all_gzip_ok "$log.1.gz" "$log.2.gz" "$log.3.gz"
    need "stray files: $(listing "$d" | cut -d' ' -f1 | tr '\n' ' ')" \
        [ "$(listing "$d" | cut -d' ' -f1 | tr '\n' ' ')" = "app.log app.log.1.gz app.log.2.gz app.log.3.gz app.log.rotate.lock count stop " ]
    verdict=""
    if [ -z "$why" ]; then
        history "$log" 3 >"$d/all"
        verdict=$(awk -v last="$(($(cat "$d/count") - 1))" '
            length($0) != 15 || /[^0-9]/ { garbled++; next }
            {
                k = $0 + 0
                if (NR == 1) expect = k     # older lines went with the dropped generations
                if (k < expect) backwards++
                else if (k > expect) { if (FNR == 1) at_emptying += k - expect; else inside += k - expect }
                if (k >= expect) expect = k + 1
            }
            END {
                printf "%d %d %d %d %d", garbled + 0, backwards + 0, inside + 0, last + 1 - expect, at_emptying + 0
            }' "$d/all")
        set -- $verdict
        need "garbled lines: $1" [ "$1" -eq 0 ]
        need "lines repeated or out of order: $2" [ "$2" -eq 0 ]
        need "lines lost inside a file: $3" [ "$3" -eq 0 ]
        need "lines lost at the end: $4" [ "$4" -eq 0 ]
        verdict="$(wc -l <"$d/all") lines kept, $5 lost at an emptying"
    fi
    report "$name" "$why" "$verdict"
}

# The filesystem fills up at the copy, or at the compressed copy: the run
# fails, the earlier generations keep their bytes, the log's data is in LOG
# or LOG.1, and once there is room the next run finishes the job.
# Random bytes, which gzip makes a little larger, are what make the second
# fault exact: copytrunc fits LOG.1 in exactly the free pages, its emptying of
# LOG gives them back, and the compressed copy needs one page more.
case_full() { # WHERE
    name="filesystem full at the $1"
    why=""
    if [ "$(id -u)" -ne 0 ]; then
        skip "$name" "mounting a small tmpfs needs root"
        return
    fi
    d=$tmp/full log=$tmp/full/app.log
    # tmpfs counts in pages.
    page=$(getconf PAGESIZE) pages=40
    mkdir "$d" && mount -t tmpfs -o size=$((256 * page)),mode=0755 copytrunc-rotate-test "$d" || {
        report "$name" "cannot mount a tmpfs on $d"
        return
    }
    mounted=$d
    lines 0 99 >"$log" && rot "$log" && lines 100 199 >>"$log" && rot "$log" ||
        why="setting up two generations failed"
    gen1=$(cks "$log.1.gz") gen2=$(cks "$log.2.gz")
    head -c $((pages * page)) /dev/urandom >>"$log"
    before=$(cks "$log")
    history "$log" 7 >"$tmp/expected"
    case $1 in
        copy) free=$((pages / 2)) ;;
        *) free=$pages ;;
    esac
    avail=$(stat -f -c '%a' "$d")
    need "setting up the fault failed" head -c $(((avail - free) * page)) /dev/zero >"$d/filler"
    need "the filesystem has $(stat -f -c '%a' "$d") pages free, not $free" [ "$(stat -f -c '%a' "$d")" -eq "$free" ]

    err=$(rot "$log" 2>&1)
    st=$?
    need "rotate exited 0" [ "$st" -ne 0 ]
    need "expected one line starting 'rotate: ' on stderr, got: $err" one_line "rotate: " "$err"
    need "LOG.1.gz changed" same "$log.1.gz" "$gen1"
    need "LOG.2.gz changed" same "$log.2.gz" "$gen2"
    need "a generation appeared" [ ! -e "$log.3.gz" ]
    need "the temporary file was left behind" [ ! -e "$log.1.gz.tmp" ]
    if [ "$1" = copy ]; then
        need "LOG changed" same "$log" "$before"
        need "the partial LOG.1 was left behind" [ ! -e "$log.1" ]
    else
        need "LOG.1 does not hold the log's data" same "$log.1" "$before"
    fi
    need "the data is in neither LOG nor LOG.1" \
        [ "$( (cat "$log.1" 2>/dev/null; cat "$log") | cksum)" = "$before" ]

    rm -f "$d/filler"
    lines 200 299 >>"$log"
    lines 200 299 >>"$tmp/expected"
    err=$(rot "$log" 2>&1)
    need "the run after freeing space failed: $err" [ $? -eq 0 ]
    if [ "$1" = copy ]; then
        shifted=2
    else
        # The leftover LOG.1 and then LOG: two new generations.
        shifted=3
    fi
    need "after freeing space, LOG.1.gz is not at LOG.$shifted.gz" same "$log.$shifted.gz" "$gen1"
    need "after freeing space, LOG.2.gz is not at LOG.$((shifted + 1)).gz" same "$log.$((shifted + 1)).gz" "$gen2"
    need "after freeing space, LOG.$((shifted + 2)).gz exists" [ ! -e "$log.$((shifted + 2)).gz" ]
    need "LOG.1 is left" [ ! -e "$log.1" ]
    need "not every generation passes gzip -t" all_gzip_ok "$log".*.gz
    need "the generations and LOG do not hold every byte once, in order" \
        [ "$(history "$log" 7 | cksum)" = "$(cksum <"$tmp/expected")" ]
    umount "$d"
    mounted=""
    rm -rf "$d"
    report "$name" "$why"
}

# Files a crash leaves behind: the next run completes the job, and neither
# doubles a generation nor drops one it has room for.
case_interrupted() {
    name="interrupted runs: stopped before removing LOG.1; stopped after the shift"
    why=""
    d=$tmp/interrupted log=$tmp/interrupted/app.log
    mkdir "$d"
    # LOG.1 already in LOG.1.gz: it is removed, not archived twice.
    lines 0 9 >"$log.1"
    gzip -c <"$log.1" >"$log.1.gz"
    lines 10 19 >"$log"
    err=$(rot "$log" 3 2>&1)
    need "the run failed: $err" [ $? -eq 0 ]
    need "LOG.1 is left" [ ! -e "$log.1" ]
    need "the generations are not 10-19 and 0-9" \
        [ "$(gzip -dc <"$log.1.gz")$(gzip -dc <"$log.2.gz")" = "$(lines 10 19)$(lines 0 9)" ]
    need "LOG.3.gz appeared" [ ! -e "$log.3.gz" ]
    # Stopped between the shift and the rename of the new copy: LOG.1.gz
    # missing, .2 and .3 present, LOG.1 and a partial temporary file left.
    # LOG.1 goes into the gap, not pushing .3 out, and then LOG is rotated.
    rm -f "$log".*
    lines 0 9 | gzip -c >"$log.3.gz"
    lines 10 19 | gzip -c >"$log.2.gz"
    lines 20 29 >"$log.1"
    printf 'partial' >"$log.1.gz.tmp"
    lines 30 39 >"$log"
    err=$(rot "$log" 4 2>&1)
    need "the run after the gap failed: $err" [ $? -eq 0 ]
    need "after the gap, a generation was lost or misplaced" [ "$(history "$log" 4)" = "$(lines 0 39)" ]
    need "after the gap, LOG.4.gz is not 0-9" [ "$(gzip -dc <"$log.4.gz")" = "$(lines 0 9)" ]
    need "after the gap, LOG.1 is left" [ ! -e "$log.1" ]
    need "after the gap, the temporary file is left" [ ! -e "$log.1.gz.tmp" ]
    report "$name" "$why"
}

# A held lock: the run is refused with its own status, touches nothing, and
# the next run goes ahead.
case_locked() {
    name="second run at once is refused"
    why=""
    d=$tmp/locked log=$tmp/locked/app.log
    mkdir "$d"
    printf 'one\n' >"$log" && rot "$log" 3 && printf 'two\n' >>"$log" || why="setup failed"
    snapshot=$(listing "$d")
    flock "$log.rotate.lock" "$shell" "$rotate" "$log" 3 >"$tmp/out" 2>"$tmp/err"
    st=$?
    need "exit status $st, not 75" [ "$st" -eq 75 ]
    need "expected one line starting 'rotate: ' on stderr, got: $(cat "$tmp/err")" \
        one_line "rotate: " "$(cat "$tmp/err")"
    need "it printed on stdout: $(cat "$tmp/out")" [ ! -s "$tmp/out" ]
    need "files changed" [ "$(listing "$d")" = "$snapshot" ]
    rot "$log" 3
    need "the run after the lock was released failed" [ $? -eq 0 ]
    need "the run after the lock was released did not rotate" [ "$(gzip -dc <"$log.1.gz")" = two ]
    report "$name" "$why"
}

# Wrong arguments: status 2, a usage line, and nothing created.
case_usage() {
    d=$tmp/usage log=$tmp/usage/app.log
    mkdir "$d" && : >"$log"
    for args in "" "LOG 3 extra" "LOG 0" "LOG 000" "LOG -1" "LOG +3" "LOG 1.5" "LOG x" "LOG ''" \
        "'' 3" "-h" "LOG 12345678901"; do
        name="wrong arguments: rotate ${args:-(none)}"
        why=""
        eval "set -- $(printf '%s' "$args" | sed "s|LOG|'$log'|")"
        snapshot=$(listing "$d")
        err=$(rot "$@" 2>&1 >"$tmp/out")
        st=$?
        need "exit status $st, not 2" [ "$st" -eq 2 ]
        need "expected one line starting 'usage: ' on stderr, got: $err" one_line "usage: " "$err"
        need "files changed" [ "$(listing "$d")" = "$snapshot" ]
        need "it printed on stdout: $(cat "$tmp/out")" [ ! -s "$tmp/out" ]
        report "$name" "$why"
    done
}

# systemd-analyze checks the instances, with ExecStart pointed at a copy of
# the script under test (it wants the command to exist) and the rest as
# shipped. CI installs systemd for it, so there a missing one fails.
case_units() {
    name="systemd-analyze verify accepts the service and timer"
    why=""
    if ! command -v systemd-analyze >/dev/null; then
        skip "$name" "systemd-analyze is not installed"
        return
    fi
    u=$tmp/units
    mkdir "$u"
    for f in copytrunc-rotate@.service copytrunc-rotate@.timer; do
        need "cannot copy $f" cp "$examples/$f" "$u/$f"
    done
    # Installed as the units' comments say, whatever mode the checkout gave it.
    need "cannot copy the script" install -m 0755 "$rotate" "$u/copytrunc-rotate"
    sed -i "s|^ExecStart=/usr/local/sbin/copytrunc-rotate |ExecStart=$u/copytrunc-rotate |" "$u/copytrunc-rotate@.service"
    need "ExecStart does not run /usr/local/sbin/copytrunc-rotate LOG" \
        grep -q "^ExecStart=$u/copytrunc-rotate %f" "$u/copytrunc-rotate@.service"
    instance=copytrunc-rotate@$(systemd-escape --path /var/log/app.log)
    if [ -z "$why" ]; then
        out=$(systemd-analyze verify --man=no "$u/$instance.service" "$u/$instance.timer" 2>&1)
        st=$?
        need "systemd-analyze verify failed (status $st): $(printf '%s' "$out" | tr '\n' ' ')" [ "$st" -eq 0 ]
        # Warnings (an unknown key, say) leave the status 0.
        ours=$(printf '%s\n' "$out" | grep -e copytrunc-rotate -e "$u")
        need "systemd-analyze verify warned: $(printf '%s' "$ours" | tr '\n' ' ')" [ -z "$ours" ]
    fi
    report "$name" "$why"
}

case_live
case_full copy
case_full "compressed copy"
case_interrupted
case_locked
case_usage
case_units

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]

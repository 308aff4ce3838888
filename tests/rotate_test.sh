#!/bin/sh
# copytrunc-rotate against a live writer, a full file system, runs killed
# midway, a second run at once and wrong arguments; as root in directories
# another user (uid 65534) may change, against what that user can plant
# there, with the rights that copytrunc's own rule names and no more; lock
# files that are not what they should be, sparse logs, a working directory
# with a line end in its name, missing and empty logs; and systemd-analyze
# on the units.
# Prints one line per case, then "N passed, N failed" (tests/lib.sh).
# Usage: rotate_test.sh COPYTRUNC COPYTRUNC-ROTATE [STRACE]
set -u
if [ $# -lt 2 ] || [ $# -gt 3 ]; then
    echo "usage: rotate_test.sh COPYTRUNC COPYTRUNC-ROTATE [STRACE]" >&2
    exit 2
fi
COPYTRUNC=$(realpath "$1") && rotate=$(realpath "$2") || exit 2
strace=${3:-strace}
examples=$(cd "$(dirname "$0")/../examples" && pwd) || exit 2
# Lines go to standard error, where the checks read them, not to a journal
# that a CI runner's own service may have set up; and no setting of the
# caller's decides what an empty log gets.
unset JOURNAL_STREAM NOTIFY_SOCKET ROTATE_EMPTY
. "$(dirname "$0")/lib.sh"

# Messages name the directory as the walk found it: no link in the scratch
# path may make it differ from the one the checks expect.
tmp=$(mktemp -d) && tmp=$(realpath "$tmp") || exit 1
writer_pid="" held_pid="" held_strace="" mounted=""
cleanup() {
    [ -z "$writer_pid" ] || kill "$writer_pid" 2>/dev/null
    [ -z "$held_pid" ] || kill -KILL "$held_pid" 2>/dev/null
    [ -z "$held_strace" ] || kill -KILL "$held_strace" 2>/dev/null
    [ -z "$mounted" ] || umount "$mounted"
    rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

rot() { "$rotate" "$@"; }
# What a name is, without reading through a link or waiting on a FIFO.
cks() {
    if [ -L "$1" ]; then
        echo "link to $(readlink "$1")"
    elif [ -p "$1" ]; then
        echo "fifo $(stat -c '%u %a' "$1")"
    elif [ -f "$1" ]; then
        echo "$(stat -c '%u %a' "$1") $(cksum <"$1")"
    elif [ -e "$1" ]; then
        echo "not a regular file"
    else
        echo missing
    fi
}
same() { [ "$(cks "$1")" = "$2" ]; }
lines() { awk -v a="$1" -v b="$2" 'BEGIN { for (i = a; i <= b; i++) printf "%015d\n", i }'; }
listing() { (cd "$1" && for f in *; do printf '%s %s\n' "$f" "$(cks "$f")"; done); }
# The directory's listing without the lock file: where a row is not about
# locks, whether a run leaves one is the lock rows' business.
listing_but_lock() { listing "$1" | grep -v '\.rotate\.lock '; }
one_line() { [ "$(printf '%s\n' "$2" | wc -l)" -eq 1 ] && case $2 in "$1"*) true ;; *) false ;; esac; }
# The line of a run that made GEN: "copytrunc-rotate: LOG: moved N B into
# GEN, M B, in T s"; TEXT may hold other lines before it.
says_moved() { # LOG GEN TEXT
    last=$(printf '%s\n' "$3" | tail -n 1)
    case $last in "copytrunc-rotate: $1: moved "*" into $2, "*" s") true ;; *) false ;; esac
}
all_gzip_ok() { for f in "$@"; do gzip -t <"$f" 2>/dev/null || return 1; done; }
gz_is() { [ "$(gzip -dc 2>&1 <"$1")" = "$2" ]; }
# The generations oldest first, decompressed, then the log itself.
history() { # LOG KEEP
    k=$2
    while [ "$k" -ge 1 ]; do
        [ ! -e "$1.$k.gz" ] || gzip -dc <"$1.$k.gz"
        k=$((k - 1))
    done
    cat "$1"
}
# Waits for COMMAND to succeed, checking every 0.05 s for up to 30 s: a
# deadline only what is stuck runs into.
wait_for() {
    t=0
    until "$@"; do
        t=$((t + 1))
        [ "$t" -le 600 ] || return 1
        sleep 0.05
    done
}
is_root() { [ "$(id -u)" -eq 0 ]; }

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
has_lines() { [ "$(($(wc -c <"$1") / 16))" -ge "$2" ]; }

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
        need "the writer stalled before rotation $r" wait_for has_lines "$log" 3000
        [ -z "$why" ] || break
        old1=$(cks "$log.1.gz") old2=$(cks "$log.2.gz")
        out=$(rot "$log" 3 2>&1)
        need "rotation $r failed: $out" [ $? -eq 0 ]
        need "rotation $r printed: $out" one_line "copytrunc-rotate: $log: moved " "$out"
        need "rotation $r printed: $out" says_moved "$log" "$log.1.gz" "$out"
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
    [ -n "$why" ] || need "the writer stalled after the last rotation" wait_for has_lines "$log" 100
    : >"$d/stop"
    wait "$writer_pid"
    st=$?
    writer_pid=""
    need "the writer failed (status $st)" [ "$st" -eq 0 ]
    need "not every generation passes gzip -t" all_gzip_ok "$log.1.gz" "$log.2.gz" "$log.3.gz"
    files=$(listing_but_lock "$d" | cut -d' ' -f1 | tr '\n' ' ')
    need "stray files: $files" [ "$files" = "app.log app.log.1.gz app.log.2.gz app.log.3.gz count stop " ]
    verdict=""
    if [ -z "$why" ]; then
        history "$log" 3 >"$d/all"
        # Each generation and the log on its own, so that a line lost where
        # one ends and the next begins counts as lost at that emptying.
        parts=""
        for k in 3 2 1; do
            gzip -dc <"$log.$k.gz" >"$d/part.$k" && parts="$parts $d/part.$k"
        done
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
            }' $parts "$log")
        rm -f "$d"/part.*
        set -- $verdict
        need "garbled lines: $1" [ "$1" -eq 0 ]
        need "lines repeated or out of order: $2" [ "$2" -eq 0 ]
        need "lines lost inside a file: $3" [ "$3" -eq 0 ]
        need "lines lost at the end: $4" [ "$4" -eq 0 ]
        # The writer does not lock: a line it writes in the single call
        # between the move's last look and the emptying is lost, no more.
        need "lines lost at emptyings: $5, more than a few per rotation" [ "$5" -le 25 ]
        verdict="$(wc -l <"$d/all") lines kept, $5 lost at an emptying"
    fi
    report "$name" "$verdict"
}

# The file system fills up at the move, or at the compressed copy: the run
# fails, the earlier generations keep their bytes, the log's data is in LOG
# or LOG.1, and once there is room the next run finishes the job.
# Random bytes, which gzip makes a little larger, are what make the second
# fault exact: the move fits LOG.1 in exactly the free pages, its emptying
# of LOG gives them back, and the compressed copy needs one page more.
case_full() { # WHERE
    name="file system full at the $1"
    why=""
    if ! is_root; then
        skip "$name" "mounting a small tmpfs needs root"
        return
    fi
    d=$tmp/full log=$tmp/full/app.log
    # tmpfs counts in pages.
    page=$(getconf PAGESIZE) pages=40
    mkdir "$d" && mount -t tmpfs -o size=$((256 * page)),mode=0755 copytrunc-rotate-test "$d" || {
        fail "$name" "cannot mount a tmpfs on $d"
        return
    }
    mounted=$d
    lines 0 99 >"$log" && rot "$log" 2>/dev/null && lines 100 199 >>"$log" && rot "$log" 2>/dev/null ||
        why="setting up two generations failed"
    gen1=$(cks "$log.1.gz") gen2=$(cks "$log.2.gz")
    head -c $((pages * page)) /dev/urandom >>"$log"
    before=$(cksum <"$log")
    history "$log" 7 >"$tmp/expected"
    case $1 in
        move) free=$((pages / 2)) ;;
        *) free=$pages ;;
    esac
    avail=$(stat -f -c '%a' "$d")
    need "setting up the fault failed" head -c $(((avail - free) * page)) /dev/zero >"$d/filler"
    need "the file system has $(stat -f -c '%a' "$d") pages free, not $free" [ "$(stat -f -c '%a' "$d")" -eq "$free" ]

    err=$(rot "$log" 2>&1)
    st=$?
    need "the rotation exited 0" [ "$st" -ne 0 ]
    need "expected one line starting 'copytrunc-rotate: $log: ' on stderr, got: $err" \
        one_line "copytrunc-rotate: $log: " "$err"
    need "LOG.1.gz changed" same "$log.1.gz" "$gen1"
    need "LOG.2.gz changed" same "$log.2.gz" "$gen2"
    need "a generation appeared" [ ! -e "$log.3.gz" ]
    need "the temporary file was left behind" [ ! -e "$log.1.gz.tmp" ]
    if [ "$1" = move ]; then
        need "LOG changed" [ "$(cksum <"$log")" = "$before" ]
        need "the partial LOG.1 was left behind" [ ! -e "$log.1" ]
    else
        need "LOG.1 does not hold the log's data" [ "$(cksum <"$log.1" 2>&1)" = "$before" ]
    fi
    need "the data is in neither LOG nor LOG.1" \
        [ "$( (cat "$log.1" 2>/dev/null; cat "$log") | cksum)" = "$before" ]

    rm -f "$d/filler"
    lines 200 299 >>"$log"
    lines 200 299 >>"$tmp/expected"
    err=$(rot "$log" 2>&1)
    need "the run after freeing space failed: $err" [ $? -eq 0 ]
    need "the run after freeing space did not say it rotated: $err" says_moved "$log" "$log.1.gz" "$err"
    if [ "$1" = move ]; then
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
    report "$name"
}

# Runs the rotation of LOG (keeping KEEP) under strace, killed as it enters
# the CALL (a comma-separated set, one of which the system has) on NAME, the
# call's first name. Which call that is, a rehearsal in a directory that
# SETUP makes the same way tells, so that the count follows the program. The
# real directory is then made by SETUP too. Sets why unless the run was
# killed right there.
killed_at() { # CALL NAME SETUP LOG KEEP
    dir=${4%/*} alt=$(printf '%s' "$1" | tr , '|')
    need "setting up the rehearsal failed" "$3" "$dir.rehearsal"
    need "the rehearsal failed or took more than 60 s" timeout 60 "$strace" -o "$tmp/rehearsal.trace" \
        -e trace="$1" "$rotate" "$dir.rehearsal/${4##*/}" "$5" 2>/dev/null
    n=$(grep -E "^($alt)\(" "$tmp/rehearsal.trace" | grep -n -m 1 -F ", \"$2\"," | cut -d: -f1)
    need "the rehearsal made no $1 on $2: $(tr '\n' ' ' <"$tmp/rehearsal.trace")" [ -n "$n" ]
    rm -rf "$dir.rehearsal"
    need "setting up failed" "$3" "$dir"
    [ -z "$why" ] || return
    timeout 60 "$strace" -o "$tmp/killed.trace" -e trace="$1" -e inject="$1":signal=SIGKILL:when="$n" \
        "$rotate" "$4" "$5" >/dev/null 2>&1
    st=$?
    last=$(grep -E "^($alt)\(" "$tmp/killed.trace" | tail -n 1)
    need "the run was not killed (status $st)" [ "$st" -eq 137 ]
    need "the run was not killed entering $1 on $2: $(tr '\n' ' ' <"$tmp/killed.trace")" \
        grep -q '^+++ killed by SIGKILL +++$' "$tmp/killed.trace"
    case $last in
        *", \"$2\","*" = ?") ;;
        *) need "the last $1 was not the one on $2: $last" false ;;
    esac
}

# Runs stopped for good at each step where they leave files behind: the next
# run completes the job, and neither doubles a generation nor drops one it
# has room for.
two_generations() { # DIR: 0-9 in LOG.2.gz, 10-19 in LOG.1.gz, 20-29 in LOG
    rm -rf "$1" && mkdir "$1" &&
        lines 0 9 >"$1/app.log" && rot "$1/app.log" 4 2>/dev/null &&
        lines 10 19 >"$1/app.log" && rot "$1/app.log" 4 2>/dev/null && lines 20 29 >"$1/app.log"
}
# The run after a killed one, with 30-39 added to LOG: it says NOTE of the
# leftover first, then rotates, and every line from 0 to 39 is kept once, in
# order, 0-9 still in the oldest generation.
repaired_then_rotated() { # NOTE
    lines 30 39 >>"$log"
    err=$(rot "$log" 4 2>&1)
    need "the run after it failed: $err" [ $? -eq 0 ]
    need "expected '$1...', then the rotation, got: $err" \
        one_line "copytrunc-rotate: $log: $1" "$(printf '%s\n' "$err" | head -n 1)"
    need "the run after it did not say it rotated: $err" says_moved "$log" "$log.1.gz" "$err"
    need "a generation was doubled, lost or misplaced" [ "$(history "$log" 4)" = "$(lines 0 39)" ]
    need "LOG.4.gz is not 0-9" gz_is "$log.4.gz" "$(lines 0 9)"
    need "LOG.1 is left" [ ! -e "$log.1" ]
    need "the temporary file is left" [ ! -e "$log.1.gz.tmp" ]
}
case_interrupted() {
    d=$tmp/interrupted log=$tmp/interrupted/app.log
    name="a run killed before removing LOG.1: the next run removes it, as LOG.1.gz holds it"
    why=""
    killed_at unlinkat app.log.1 two_generations "$log" 4
    need "the killed run did not leave LOG.1 and LOG.1.gz both holding 20-29" \
        [ "$(cat "$log.1" 2>&1)$(gzip -dc <"$log.1.gz" 2>&1)" = "$(lines 20 29)$(lines 20 29)" ]
    repaired_then_rotated "removed $log.1, left by an earlier run"
    report "$name"

    name="a run killed after the shift: LOG.1 fills the gap, no generation is pushed out"
    why=""
    killed_at renameat,renameat2 app.log.1.gz.tmp two_generations "$log" 4
    need "the killed run did not leave the gap at LOG.1.gz" [ ! -e "$log.1.gz" ]
    need "the killed run had not shifted the generations" gz_is "$log.3.gz" "$(lines 0 9)"
    need "the killed run did not leave LOG.1" [ -f "$log.1" ]
    need "the killed run did not leave its temporary file" [ -f "$log.1.gz.tmp" ]
    repaired_then_rotated "$log.1 was left by an earlier run"
    report "$name"
}

# Cases with a second user: uid 65534 (nobody) owns or may write the log's
# directory, and root runs the rotation. They need root, and scratch that
# uid 65534 can reach: the binaries are copied into a 0755 directory (the
# checkout may not be reachable).
nobody=65534
bin="" spool=""
as_nobody() { setpriv --reuid=$nobody --regid=$nobody --clear-groups "$@"; }
# Appends as the log's owner: root's O_CREAT open of another user's file in
# a sticky directory is refused where fs.protected_regular is set, and root
# must not follow what the other user put there.
append_as() { # UID FILE (stdin: what to append)
    if [ "$1" -eq 0 ]; then
        cat >>"$2"
    else
        as_nobody sh -c 'cat >>"$1"' sh "$2"
    fi
}
root_cases() { # NAME: false (and a skip) when not root
    is_root && return 0
    skip "$1" "needs root, to run the rotation as root with uid $nobody as the other user"
    return 1
}
mark=SECRET-c0ffee-HASH
setup_second_user() {
    [ -z "$bin" ] || return 0
    chmod 0755 "$tmp" || return 1
    bin=$tmp/bin spool=$tmp/spool
    mkdir -m 0755 "$bin" "$tmp/etc" "$tmp/victim" && mkdir -m 1777 "$spool" &&
        cp "$COPYTRUNC" "$bin/copytrunc" && cp "$rotate" "$bin/copytrunc-rotate" &&
        chmod 0755 "$bin/copytrunc" "$bin/copytrunc-rotate" || return 1
    # Like /etc/shadow: a root-only file in a directory anyone may search.
    secret=$tmp/etc/shadow
    printf 'root:%s:19000:0:99999:7:::\n' "$mark" >"$secret" && chmod 0600 "$secret"
    secret_sum=$(cks "$secret")
    # Like /etc/passwd: a file anyone may read, only root may write.
    victim=$tmp/victim/passwd
    printf 'root:x:0:0:root:/root:/bin/sh\n' >"$victim" && chmod 0644 "$victim"
    victim_sum=$(cks "$victim")
}
# The user a row runs the rotation as, when it is not root: uid 65534 where
# the suite runs as root, else the suite's own user; and its rotation.
user_uid() { if is_root; then echo $nobody; else id -u; fi; }
as_user() { if is_root; then as_nobody "$@"; else "$@"; fi; }
rot_user() { if is_root; then as_nobody "$bin/copytrunc-rotate" "$@"; else rot "$@"; fi; }
# A fresh directory with the given owner and mode.
fresh_dir() { # DIR OWNER MODE
    rm -rf "$1" && mkdir "$1" && { ! is_root || chown "$2" "$1"; } && chmod "$3" "$1"
}
# A log of ten numbered lines from FIRST, owned by OWNER, mode 0640.
fresh_log() { # FILE OWNER FIRST
    lines "$3" $(($3 + 9)) >"$1" && { ! is_root || chown "$2" "$1"; } && chmod 0640 "$1"
}
secret_kept() { [ "$(cks "$secret")" = "$secret_sum" ] && [ "$(stat -c '%u %g %a' "$secret")" = "0 0 600" ]; }
victim_kept() { [ "$(cks "$victim")" = "$victim_sum" ] && [ "$(stat -c '%u %g %a' "$victim")" = "0 0 644" ]; }
nobody_cannot_read_secret() { ! as_nobody cat "$secret" >/dev/null 2>&1; }
# No regular file under the directories holds the secret, compressed or not.
no_leak() {
    for f in $(find "$@" -type f); do
        ! gzip -dcf <"$f" 2>/dev/null | grep -qF "$mark" || return 1
    done
}
# Files under DIR (not DIR itself) owned by UID.
owned_by() { find "$1" -mindepth 1 -user "$2" | tr '\n' ' '; }

# A second run while one is under way is refused with its own status,
# touches nothing, and the next run goes ahead. The first run is stopped for
# good at the start of its move, every lock it takes held, by strace: the
# second then runs, and the first is killed, strace with it (a stopped
# tracee dies only once its tracer lets go).
first_run_at_its_move() { # root|user LOG
    rm -f "$spool/first.pid" "$spool/first.trace"
    set -- "$1" "$strace" -o "$spool/first.trace" -e trace=clone,clone3 \
        -e inject=clone,clone3:delay_enter=60s \
        sh -c 'echo $$ >"$0" && exec "$@"' "$spool/first.pid" "$rotate_bin" "$2" 3
    if [ "$1" = user ] && is_root; then
        shift
        setpriv --reuid=$nobody --regid=$nobody --clear-groups "$@" >/dev/null 2>&1 3<&- &
    else
        shift
        "$@" >/dev/null 2>&1 3<&- &
    fi
    held_strace=$!
    wait_for grep -qsE '^clone3?\(' "$spool/first.trace" && held_pid=$(cat "$spool/first.pid")
}
# A process that has ended holds no descriptor, whether reaped yet or not.
gone() { [ -z "$(ls /proc/"$1"/fd 2>/dev/null)" ]; }
case_locked() {
    while IFS='|' read -r name runner layout other <&3; do
        why=""
        if [ "$runner" != user ] || [ "$layout" != own ]; then
            root_cases "$name" || continue
        fi
        if is_root; then
            setup_second_user || why="cannot set up the second user's scratch"
            rotate_bin=$bin/copytrunc-rotate
        else
            spool=$tmp/spool rotate_bin=$rotate
            mkdir -p "$spool"
        fi
        d=$tmp/locked log=$tmp/locked/app.log
        case $layout in
            own) need "setting up failed" fresh_dir "$d" "$(user_uid):$(user_uid)" 0755 ;;
            rootonly) need "setting up failed" fresh_dir "$d" 0:0 0755 ;;
        esac
        need "setting up the log failed" fresh_log "$log" "$(user_uid):$(user_uid)" 0
        rm -f "$tmp/other"
        second=$log cwd=/
        case $other in
            link) ln -s "$d" "$tmp/other" && second=$tmp/other/app.log ;;
            dot) second=./app.log cwd=$d ;;
        esac
        st=0 held_strace=""
        [ -n "$why" ] || need "the first run did not get to its move" first_run_at_its_move "$runner" "$log"
        snapshot=$(listing_but_lock "$d")
        if [ -z "$why" ]; then
            if [ "$runner" = user ] && is_root; then
                (cd "$cwd" && timeout 20 setpriv --reuid=$nobody --regid=$nobody --clear-groups \
                    "$rotate_bin" "$second" 3) >"$tmp/out" 2>"$tmp/err"
            else
                (cd "$cwd" && timeout 20 "$rotate" "$second" 3) >"$tmp/out" 2>"$tmp/err"
            fi
            st=$?
        fi
        # Killed at its stop, the first run leaves everything as it was;
        # strace, which would sit out the stop first, is killed too.
        [ -z "$held_pid" ] || kill -KILL "$held_pid"
        [ -z "$held_strace" ] || { kill -KILL "$held_strace" && wait "$held_strace" 2>/dev/null; }
        [ -z "$held_pid" ] || need "the first run did not end" wait_for gone "$held_pid"
        held_pid="" held_strace=""
        need "the second run hung" [ "$st" -ne 124 ]
        need "exit status $st, not 75" [ "$st" -eq 75 ]
        need "expected one line starting 'copytrunc-rotate: $second: ' on stderr, got: $(cat "$tmp/err")" \
            one_line "copytrunc-rotate: $second: " "$(cat "$tmp/err")"
        need "it printed on stdout: $(cat "$tmp/out")" [ ! -s "$tmp/out" ]
        need "files changed: $(listing_but_lock "$d" | tr '\n' ' ')" [ "$(listing_but_lock "$d")" = "$snapshot" ]
        err=$(rot "$log" 3 2>&1)
        need "the run after the first one ended failed: $err" [ $? -eq 0 ]
        need "the run after the first one ended did not rotate" gz_is "$log.1.gz" "$(lines 0 9)"
        report "$name"
    done 3<<'ROWS'
a second run at once is refused (75)|user|own|same
as root: a second run at once is refused (75)|root|rootonly|same
as root: a second run by another path to the log (a link to its directory) is refused (75)|root|rootonly|link
as root: a second run by hand, as ./app.log from the log's directory, is refused (75)|root|rootonly|dot
as root: a second run at once, in nobody's directory, is refused (75)|root|own|same
ROWS
}

# Wrong arguments: status 2, the reason and the usage on stderr, and nothing
# created. No LOG at all is not one: it rotates what the configuration names.
case_usage() {
    d=$tmp/usage log=$tmp/usage/app.log
    mkdir "$d" && : >"$log"
    for args in "LOG 3 extra" "LOG 0" "LOG 000" "LOG -1" "LOG +3" "LOG 1.5" "LOG x" "LOG ''" \
        "'' 3" "LOG 12345678901" "--no-such-option LOG" "LOG --state" "--force LOG"; do
        name="wrong arguments: copytrunc-rotate $args"
        why=""
        eval "set -- $(printf '%s' "$args" | sed "s|LOG|'$log'|")"
        snapshot=$(listing "$d")
        err=$(rot "$@" 2>&1 >"$tmp/out")
        st=$?
        need "exit status $st, not 2" [ "$st" -eq 2 ]
        need "expected a line 'copytrunc-rotate: REASON', then the usage, got: $err" \
            one_line "copytrunc-rotate: " "$(printf '%s\n' "$err" | head -n 1)"
        need "expected the usage after the reason, got: $err" \
            one_line "usage: copytrunc-rotate " "$(printf '%s\n' "$err" | sed -n 2p)"
        need "files changed" [ "$(listing "$d")" = "$snapshot" ]
        need "it printed on stdout: $(cat "$tmp/out")" [ ! -s "$tmp/out" ]
        report "$name"
    done
    for args in -h --help --version; do
        name="copytrunc-rotate $args: status 0, on stdout"
        why=""
        snapshot=$(listing "$d")
        out=$(cd "$d" && rot "$args" 2>"$tmp/err")
        st=$?
        need "exit status $st, not 0" [ "$st" -eq 0 ]
        case $args in
            --version) need "expected 'copytrunc-rotate VERSION', got: $out" one_line "copytrunc-rotate " "$out" ;;
            *) need "expected the usage, got: $out" one_line "usage: copytrunc-rotate " "$(printf '%s\n' "$out" | head -n 1)" ;;
        esac
        need "it printed on stderr: $(cat "$tmp/err")" [ ! -s "$tmp/err" ]
        need "files changed" [ "$(listing "$d")" = "$snapshot" ]
        report "$name"
    done
}

# Root rotates a log in a directory that it, the log's user, a group or
# everyone may change. Two rotations each, verbose: with whose rights, and
# who owns what the runs made.
case_rights() {
    n=0
    while IFS='|' read -r name downer dmode lowner how rights gen_owner <&3; do
        n=$((n + 1))
        name="as root: $name"
        root_cases "$name" || continue
        why=""
        setup_second_user || why="cannot set up the second user's scratch"
        d=$tmp/rights$n log=$tmp/rights$n/app.log
        need "setting up failed" fresh_dir "$d" "$downer" "$dmode"
        need "setting up the log failed" fresh_log "$log" "$lowner" 0
        r=1
        while [ "$r" -le 2 ] && [ -z "$why" ]; do
            if [ "$how" = rel ]; then
                arg=app.log
                err=$(cd "$d" && rot -v app.log 2>&1)
            else
                arg=$log
                err=$(rot -v "$log" 2>&1)
            fi
            need "rotation $r failed (status $?): $err" [ $? -eq 0 ]
            if [ "$rights" = root ]; then
                need "rotation $r printed: $err" one_line "copytrunc-rotate: $arg: moved " "$err"
            else
                need "rotation $r did not say 'rotating with the rights of $rights', then rotate: $err" \
                    [ "$(printf '%s\n' "$err" | head -n 1)" = "copytrunc-rotate: $arg: rotating with the rights of $rights" ]
                need "rotation $r printed more than those two lines: $err" [ "$(printf '%s\n' "$err" | wc -l)" -eq 2 ]
            fi
            need "rotation $r did not say it rotated: $err" says_moved "$arg" "$log.1.gz" "$err"
            [ "$r" -eq 2 ] || lines 10 19 | append_as "${lowner%:*}" "$log"
            r=$((r + 1))
        done
        [ -n "$why" ] || need "the generations are not 10-19 and 0-9" \
            [ "$(gzip -dc <"$log.1.gz")$(gzip -dc <"$log.2.gz")" = "$(lines 10 19)$(lines 0 9)" ]
        need "LOG is not empty" [ ! -s "$log" ]
        need "LOG.1 is left" [ ! -e "$log.1" ]
        need "the temporary file is left" [ ! -e "$log.1.gz.tmp" ]
        [ "$rights" = root ] ||
            need "files owned by root appeared: $(owned_by "$d" 0)" [ -z "$(owned_by "$d" 0)" ]
        for g in "$log.1.gz" "$log.2.gz"; do
            need "$g is $(stat -c '%u:%g %a' "$g" 2>&1), not $gen_owner 640" \
                [ "$(stat -c '%u:%g %a' "$g" 2>&1)" = "$gen_owner 640" ]
        done
        report "$name"
    done 3<<ROWS
the log's user owns the directory (as LogsDirectory= makes it)|$nobody:$nobody|0755|$nobody:$nobody|abs|nobody|$nobody:$nobody
a root:nogroup 0775 directory, as Ubuntu's /var/log, and nobody's log|0:$nobody|0775|$nobody:$nobody|abs|nobody|$nobody:$nobody
a sticky root directory, as /tmp, and nobody's log, by a relative name|0:0|1777|$nobody:$nobody|rel|nobody|$nobody:$nobody
a world-writable root directory and nobody's log|0:0|0777|$nobody:$nobody|abs|nobody|$nobody:$nobody
a root-only directory and nobody's log: as root|0:0|0755|$nobody:$nobody|abs|root|$nobody:$nobody
a root-only directory and root's log|0:0|0700|0:0|abs|root|0:0
root's log in a sticky root directory: as root, as copytrunc moves it|0:0|1777|0:0|abs|root|0:0
ROWS
}

# The layouts the as-root rows below build in $tmp/plant: what uid 65534
# can plant there, or a layout no one user controls. Sets d (the log's
# directory) and log.
layout() { # NAME
    d=$tmp/plant log=$tmp/plant/app.log
    case $1 in
        nobodys_dir)
            fresh_dir "$d" $nobody:$nobody 0755 && fresh_log "$log" $nobody:$nobody 0
            ;;
        group_dir)
            fresh_dir "$d" 0:$nobody 0775 && fresh_log "$log" $nobody:$nobody 0
            ;;
        sticky_dir)
            fresh_dir "$d" 0:0 1777 && fresh_log "$log" $nobody:$nobody 0
            ;;
        world_dir)
            fresh_dir "$d" 0:0 0777 && fresh_log "$log" $nobody:$nobody 0
            ;;
        root_dir)
            fresh_dir "$d" 0:0 0755 && fresh_log "$log" $nobody:$nobody 0
            ;;
        root_dir_roots_log)
            fresh_dir "$d" 0:0 0700 && fresh_log "$log" 0:0 0
            ;;
        roots_log_sticky)
            fresh_dir "$d" 0:0 1777 && fresh_log "$log" 0:0 0
            ;;
        link_in_nobodys)
            layout nobodys_dir && as_nobody ln -s "$secret" "$log.1"
            ;;
        link_in_root_only)
            layout root_dir && ln -s "$secret" "$log.1"
            ;;
        roots_leftover)
            layout nobodys_dir && fresh_log "$log.1" 0:0 10 && chmod 0600 "$log.1"
            ;;
        log_link)
            fresh_dir "$d" $nobody:$nobody 0755 && as_nobody ln -s "$secret" "$log"
            ;;
        dir_link)
            # The log root's run would empty is the root directory's.
            d=$tmp/plant/rootlogs log=$tmp/plant/srv/logs/app.log
            fresh_dir "$tmp/plant" 0:0 0755 && fresh_dir "$tmp/plant/srv" $nobody:$nobody 0755 &&
                fresh_dir "$d" 0:0 0755 && fresh_log "$d/app.log" 0:0 0 &&
                as_nobody ln -s ../rootlogs "$tmp/plant/srv/logs"
            ;;
        roots_log_nobodys)
            fresh_dir "$d" $nobody:$nobody 0755 && fresh_log "$log" 0:0 0
            ;;
        not_in_group)
            # A group uid 65534 is not in.
            g=$(getent group daemon | cut -d: -f3)
            [ -n "$g" ] && fresh_dir "$d" "0:$g" 0775 && fresh_log "$log" $nobody:$nobody 0
            ;;
        acl_user)
            layout root_dir && setfacl -m u:$nobody:rwx "$d"
            ;;
        acl_group_not_in)
            layout root_dir && setfacl -m g:daemon:rwx "$d"
            ;;
        acl_group_in)
            layout root_dir && setfacl -m g:$nobody:rwx "$d"
            ;;
        two_names)
            layout sticky_dir && as_nobody ln "$log" "$d/other"
            ;;
        group_dir_on_the_way)
            d=$tmp/plant/logs log=$tmp/plant/logs/app.log
            fresh_dir "$tmp/plant" 0:$nobody 0775 && fresh_dir "$d" 0:0 0755 &&
                fresh_log "$log" $nobody:$nobody 0
            ;;
        world_dir_on_the_way)
            d=$tmp/plant/logs log=$tmp/plant/logs/app.log
            fresh_dir "$tmp/plant" 0:0 0777 && fresh_dir "$d" 0:0 0755 &&
                fresh_log "$log" $nobody:$nobody 0
            ;;
        two_users)
            fresh_dir "$d" $nobody:$nobody 0755 && d=$d/sub && log=$d/app.log &&
                fresh_dir "$d" 1:1 0755 && fresh_log "$log" 1:1 0
            ;;
        *)
            false
            ;;
    esac
}

# Root's run is refused, or fails as the user who could change the layout,
# with one line; the secret stays root's alone and in no file the run made,
# the root file keeps its bytes, and nothing changes.
case_planted() {
    while IFS='|' read -r name row text <&3; do
        name="as root: $name"
        root_cases "$name" || continue
        why=""
        setup_second_user || why="cannot set up the second user's scratch"
        need "setting up failed" layout "$row"
        before=$(listing_but_lock "$d")
        logsum=$(cks "$log")
        err=$(rot "$log" 2>&1 >"$tmp/out")
        st=$?
        need "exit status $st, not 1" [ "$st" -eq 1 ]
        need "expected one line starting 'copytrunc-rotate: $log: ' and holding '$text' on stderr, got: $err" \
            one_line "copytrunc-rotate: $log: " "$err"
        case $err in *"$text"*) ;; *) need "the message does not say '$text': $err" false ;; esac
        need "it printed on stdout: $(cat "$tmp/out")" [ ! -s "$tmp/out" ]
        need "files changed: $(listing_but_lock "$d" | tr '\n' ' ')" [ "$before" = "$(listing_but_lock "$d")" ]
        need "the log changed" same "$log" "$logsum"
        need "the secret changed, or is no longer root's alone" secret_kept
        need "uid $nobody can read the secret" nobody_cannot_read_secret
        need "the secret is in a file under $d" no_leak "$d"
        report "$name"
    done 3<<'ROWS'
LOG.1 planted as a link to a root-only file, in nobody's directory|link_in_nobodys|app.log.1 is a symbolic link, not a copy left by a rotation run as uid 65534
LOG.1 a link to a root-only file, in a root-only directory|link_in_root_only|app.log.1 is a symbolic link, not a copy left by a rotation run as uid 0
a root-owned LOG.1 in nobody's directory|roots_leftover|app.log.1 is owned by uid 0, not a copy left by a rotation run as uid 65534
LOG planted as a link to a root-only file|log_link|failed
a directory on the way is nobody's link to a root directory|dir_link|failed
root's log in nobody's directory: nobody cannot read it|roots_log_nobodys|failed
a root:daemon 0775 directory and nobody's log|not_in_group|the owner of the log, is not in it
a directory on the way a group may write|group_dir_on_the_way|cannot tell whose rights
directories on the way controlled by two users|two_users|cannot tell whose rights
ROWS
}

# copytrunc's verdict on a layout, as root: root when it moves the log, the
# user its refusal says to run as (the owner of the file for "OWNER", that
# owner when it is in the group for "USER -g GROUP"), or none.
verdict_of() { # LOG ERR STATUS
    [ "$3" -ne 0 ] || { echo root && return; }
    owner=$(stat -c %U "$1")
    case $2 in
        *"runuser -u OWNER -- "*) echo "$owner" ;;
        *"runuser -u USER -g "*)
            group=${2##*runuser -u USER -g } group=${group%% *}
            case " $(id -Gn "$owner") " in *" $group "*) echo "$owner" ;; *) echo none ;; esac
            ;;
        *"runuser -u USER -- "*) echo none ;;
        *"runuser -u "*)
            user=${2##*runuser -u } user=${user%% *}
            echo "$user"
            ;;
        *) echo none ;;
    esac
}

# The rights a run as root takes are the ones copytrunc, judging the same
# layout, says to run as: `copytrunc LOG LOG.1` as root first (on a layout
# then made again), then the rotation, verbose. Where copytrunc names no
# one, the rotation refuses and changes nothing.
case_verdicts() {
    while IFS='|' read -r name row <&3; do
        name="as root: the rights taken are copytrunc's verdict: $name"
        root_cases "$name" || continue
        case $row in
            acl_*)
                if ! command -v setfacl >/dev/null; then
                    skip "$name" "setfacl is not installed (Debian: acl)"
                    continue
                fi
                ;;
        esac
        why=""
        setup_second_user || why="cannot set up the second user's scratch"
        need "setting up failed" layout "$row"
        said=$("$COPYTRUNC" "$log" "$log.1" 2>&1)
        want=$(verdict_of "$log" "$said" $?)
        need "setting up again failed" layout "$row"
        before=$(listing_but_lock "$d")
        err=$(rot -v "$log" 2>&1)
        st=$?
        took=$(printf '%s\n' "$err" | sed -n "s|^copytrunc-rotate: $log: rotating with the rights of ||p")
        case $want in
            root)
                need "copytrunc moves it as root, but the rotation took the rights of $took: $err" [ -z "$took" ]
                need "copytrunc moves it as root, but the rotation failed (status $st): $err" [ "$st" -eq 0 ]
                ;;
            none)
                need "copytrunc names no one to run as ($said), but the rotation took the rights of $took" [ -z "$took" ]
                need "copytrunc names no one to run as ($said), but the rotation exited $st: $err" [ "$st" -eq 1 ]
                need "files changed: $(listing_but_lock "$d" | tr '\n' ' ')" [ "$before" = "$(listing_but_lock "$d")" ]
                ;;
            *)
                need "copytrunc says to run as $want ($said), the rotation took the rights of '$took': $err" \
                    [ "$took" = "$want" ]
                ;;
        esac
        report "$name" "$want"
    done 3<<'ROWS'
nobody's directory|nobodys_dir
a root:nogroup 0775 directory and nobody's log|group_dir
a sticky root directory and nobody's log|sticky_dir
a world-writable root directory and nobody's log|world_dir
a root-only directory and nobody's log|root_dir
a root-only directory and root's log|root_dir_roots_log
root's log in a sticky root directory|roots_log_sticky
root's log in nobody's directory|roots_log_nobodys
a root:daemon 0775 directory and nobody's log|not_in_group
an ACL that lets nobody write the directory|acl_user
an ACL that lets group daemon write the directory, and nobody's log|acl_group_not_in
an ACL that lets group nogroup write the directory, and nobody's log|acl_group_in
nobody's log with a second name in a sticky directory|two_names
a directory on the way that group nogroup may write|group_dir_on_the_way
a directory on the way that everyone may write|world_dir_on_the_way
a directory on the way that is nobody's link to a root directory|dir_link
directories on the way controlled by two users|two_users
ROWS
}

# The rights are taken in the process itself, before the move, and for
# good: the set-ID calls strace sees, the owner of what the run made, and a
# move that a link planted under it leads to a root file it cannot write.
not() { ! "$@"; }
# The set-ID calls that succeeded, one a line: "PID CALL(ARGS)".
set_id_calls() { # TRACE
    sed -n 's/^\([0-9]*\) *\(set[a-z]*([^)]*)\) *= 0$/\1 \2/p' "$1"
}
case_drop() {
    name="as root in nobody's directory: nobody's groups, group and user taken in process, before the move"
    if root_cases "$name"; then
        why=""
        setup_second_user || why="cannot set up the second user's scratch"
        need "setting up failed" layout nobodys_dir
        calls=setgroups,setresgid,setresuid,setgid,setuid,setregid,setreuid,setfsgid,setfsuid
        err=$("$strace" -f -o "$tmp/drop.trace" -e trace=$calls,clone,clone3,fork,vfork,execve \
            "$rotate" "$log" 2>&1)
        need "the run failed (status $?): $err" [ $? -eq 0 ]
        need "the run did not rotate: $err" gz_is "$log.1.gz" "$(lines 0 9)"
        main=$(sed -n '1s/ .*//p' "$tmp/drop.trace")
        ids=$(set_id_calls "$tmp/drop.trace" | tr '\n' ' ')
        need "the set-ID calls that succeeded were: $ids" \
            [ "$ids" = "$main setgroups(1, [$nobody]) $main setresgid($nobody, $nobody, $nobody) $main setresuid($nobody, $nobody, $nobody) " ]
        need "it ran another program: $(grep execve "$tmp/drop.trace" | tail -n +2 | tr '\n' ' ')" \
            [ "$(grep -c execve "$tmp/drop.trace")" -eq 1 ]
        first_fork=$(grep -nE "^$main +(clone|clone3|fork|vfork)\(" "$tmp/drop.trace" | head -n 1 | cut -d: -f1)
        last_id=$(grep -nE "^$main +setresuid\(" "$tmp/drop.trace" | tail -n 1 | cut -d: -f1)
        need "the move started before the rights were taken" [ "${last_id:-0}" -lt "${first_fork:-0}" ]
        need "files owned by root appeared: $(owned_by "$d" 0)" [ -z "$(owned_by "$d" 0)" ]
        need "LOG.1.gz is $(stat -c '%u:%g' "$log.1.gz" 2>&1), not nobody's" \
            [ "$(stat -c '%u:%g' "$log.1.gz" 2>&1)" = "$nobody:$nobody" ]
        report "$name"
    fi

    # Stopped as it starts its move, the run finds LOG.1 a link to a root
    # file that nobody planted after the run's own look: the move, as
    # nobody, may follow it, and cannot write there.
    name="as root in nobody's directory: a link nobody plants at LOG.1 under the move leads it nowhere"
    root_cases "$name" || return
    why=""
    setup_second_user || why="cannot set up the second user's scratch"
    need "setting up failed" layout nobodys_dir
    rm -f "$spool/plant.pid" "$spool/plant.trace"
    "$strace" -o "$spool/plant.trace" -e trace=clone,clone3 -e inject=clone,clone3:delay_enter=3s:when=1 \
        "$rotate" "$log" >"$tmp/out" 2>"$tmp/err" &
    plant_strace=$!
    need "the run did not get to its move" wait_for grep -qsE '^clone3?\(' "$spool/plant.trace"
    need "nobody could not plant the link" as_nobody ln -s "$victim" "$log.1"
    # The stop must still be on, or the move began before the link was there.
    need "the move started before the link was planted (a loaded machine?)" \
        not grep -qE '^clone3?\(.*= ' "$spool/plant.trace"
    wait "$plant_strace"
    st=$?
    err=$(cat "$tmp/err")
    need "the run exited $st, not 1: $err" [ "$st" -eq 1 ]
    need "expected one line naming the log, got: $err" one_line "copytrunc-rotate: $log: " "$err"
    need "the root file changed" victim_kept
    need "the log lost its data" [ "$(cat "$log")" = "$(lines 0 9)" ]
    need "a generation was made" same "$log.1.gz" missing
    case $err in
        *"Permission denied"*) how="permission denied" ;;
        *) how="refused" ;;
    esac
    report "$name" "$how"
}

# uid 65534 swaps links to the secret and to a root file in and out of the
# names the rotation uses, as fast as it can, while root rotates over and
# over: no run, whatever it meets, lets it read the one or write the other.
# Each name is swapped in one round of eight, so that some runs get past the
# first checks to the compression and the shift.
case_race() {
    name="as root: nobody swaps links in its log directory during 40 rotations"
    root_cases "$name" || return
    why=""
    setup_second_user || why="cannot set up the second user's scratch"
    d=$tmp/race log=$tmp/race/app.log
    need "setting up failed" fresh_dir "$d" $nobody:$nobody 0755
    need "setting up the log failed" fresh_log "$log" $nobody:$nobody 0
    as_nobody sh -c '
        d=$1 secret=$2 victim=$3
        i=0
        while [ ! -e "$d/stop" ] && [ "$i" -lt 1000000 ]; do
            case $((i % 8)) in
                0)
                    ln -sfn "$secret" "$d/new" && mv -f "$d/new" "$d/app.log.1"
                    rm -f "$d/app.log.1"
                    ;;
                2)
                    ln -sfn "$victim" "$d/app.log.1.gz.tmp"
                    rm -f "$d/app.log.1.gz.tmp"
                    ;;
                4)
                    ln -f "$d/app.log" "$d/keep" 2>/dev/null
                    ln -sfn "$secret" "$d/new" && mv -f "$d/new" "$d/app.log"
                    mv -f "$d/keep" "$d/app.log" 2>/dev/null
                    ;;
                6)
                    ln -sfn "$victim" "$d/app.log.3.gz"
                    rm -f "$d/app.log.3.gz"
                    ;;
            esac
            i=$((i + 1))
        done' sh "$d" "$secret" "$victim" &
    writer_pid=$!
    r=0 ok=0
    while [ "$r" -lt 40 ] && [ -z "$why" ]; do
        lines $((r * 10)) $((r * 10 + 9)) | as_nobody sh -c 'cat >>"$1"' sh "$log" 2>/dev/null
        rot "$log" 3 >/dev/null 2>&1 && ok=$((ok + 1))
        r=$((r + 1))
    done
    need "files owned by root appeared: $(owned_by "$d" 0)" [ -z "$(owned_by "$d" 0)" ]
    as_nobody touch "$d/stop"
    wait "$writer_pid"
    writer_pid=""
    need "the secret changed, or is no longer root's alone" secret_kept
    need "the root file changed" victim_kept
    need "uid $nobody can read the secret" nobody_cannot_read_secret
    need "the secret is in a file under $d" no_leak "$d"
    report "$name" "$ok of 40 runs rotated, the rest refused or failed"
}

# LOG.rotate.lock, the lock of a user's own rotations beside the log. A run
# begun as root locks in /run/copytrunc instead: whatever is at that name,
# another user's file, a FIFO, a lock a reader holds, it goes on, makes none
# and touches none. A run as the user makes it 0600 and uses only a regular
# file of its own with one name; anything else fails the run, saying so.
# No run may hang on what it finds there.
plant_lock() { # WHAT LOCK
    case $1 in
        none) ;;
        fifo) as_user mkfifo "$2" ;;
        link) as_user ln -s "$log" "$2" ;;
        second_name) as_user ln "$log" "$2" ;;
        roots0600) : >"$2" && chmod 0600 "$2" ;;
        roots0644) : >"$2" && chmod 0644 "$2" ;;
        nobodys0666) as_nobody sh -c ': >"$1" && chmod 0666 "$1"' sh "$2" ;;
        *) false ;;
    esac
}
# Holds a lock on FILE as uid 65534, in the background, until $spool/release
# exists; the holder's pid in holder_pid.
hold_lock() { # -x|-s FILE
    rm -f "$spool/held" "$spool/release"
    as_nobody flock -n "$1" "$2" sh -c 'touch "$0/held" && while [ ! -e "$0/release" ]; do sleep 0.05; done' "$spool" &
    holder_pid=$!
    wait_for [ -e "$spool/held" ]
}
case_lock_files() {
    while IFS='|' read -r name runner layout plant holder expect <&3; do
        why=""
        if [ "$runner" = root ] || [ "$layout" != own ] || [ "$holder" != none ] ||
            case $plant in roots* | nobodys*) true ;; *) false ;; esac; then
            root_cases "$name" || continue
        fi
        if is_root; then
            setup_second_user || why="cannot set up the second user's scratch"
        fi
        u=$(user_uid)
        d=$tmp/lockfile log=$tmp/lockfile/app.log lock=$tmp/lockfile/app.log.rotate.lock
        case $layout in
            own) need "setting up failed" fresh_dir "$d" "$u:$u" 0755 && fresh_log "$log" "$u:$u" 0 ;;
            sticky) need "setting up failed" fresh_dir "$d" 0:0 1777 && fresh_log "$log" 0:0 0 ;;
            rootonly) need "setting up failed" fresh_dir "$d" 0:0 0755 && fresh_log "$log" 0:0 0 ;;
        esac
        need "planting the lock file failed" plant_lock "$plant" "$lock"
        planted=$(cks "$lock")
        holder_pid=""
        case $holder in
            none) ;;
            *) need "uid $nobody could not take its lock on $lock" hold_lock "$holder" "$lock" ;;
        esac
        logsum=$(cks "$log")
        before=$(listing "$d")
        if [ "$runner" = user ] && is_root; then
            (umask 022 && timeout 20 setpriv --reuid=$nobody --regid=$nobody --clear-groups \
                "$bin/copytrunc-rotate" "$log") >"$tmp/out" 2>"$tmp/err"
        else
            (umask 022 && timeout 20 "$rotate" "$log") >"$tmp/out" 2>"$tmp/err"
        fi
        st=$?
        err=$(cat "$tmp/err")
        [ -z "$holder_pid" ] || { touch "$spool/release" && wait "$holder_pid"; }
        need "the run hung on $lock" [ "$st" -ne 124 ]
        need "it printed on stdout: $(cat "$tmp/out")" [ ! -s "$tmp/out" ]
        case $expect in
            rotated)
                need "the run exited $st, not 0: $err" [ "$st" -eq 0 ]
                need "the run did not rotate: $err" gz_is "$log.1.gz" "$(lines 0 9)"
                need "the run did not say it rotated: $err" says_moved "$log" "$log.1.gz" "$err"
                need "the log is not empty" [ ! -s "$log" ]
                if [ "$plant" != none ]; then
                    need "the planted $lock is now $(cks "$lock"), not $planted" same "$lock" "$planted"
                elif [ "$runner" = root ] && [ "$layout" != own ]; then
                    need "a run begun as root made $lock: $(cks "$lock")" same "$lock" missing
                else
                    need "the lock file is $(stat -c '%u %a' "$lock" 2>&1), not $u 600" \
                        [ "$(stat -c '%u %a' "$lock" 2>&1)" = "$u 600" ]
                fi
                ;;
            *)
                text=${expect#fails:}
                need "the run exited $st, not 1: $err" [ "$st" -eq 1 ]
                need "expected one line naming $lock and saying '$text', got: $err" \
                    one_line "copytrunc-rotate: $log: " "$err"
                case $err in
                    *"$lock"*"$text"*) ;;
                    *) need "expected one line naming $lock and saying '$text', got: $err" false ;;
                esac
                need "files changed: $(listing "$d" | tr '\n' ' ')" [ "$(listing "$d")" = "$before" ]
                need "the log changed" same "$log" "$logsum"
                ;;
        esac
        report "$name"
    done 3<<'ROWS'
lock file: made 0600 under umask 022, by the user whose rotation it is|user|own|none|none|rotated
lock file: as the user, a FIFO: the run fails saying so|user|own|fifo|none|fails:it is not a regular file
lock file: as the user, a link: the run fails saying so|user|own|link|none|fails:it is a symbolic link
lock file: as the user, a second name of the log: the run fails saying so|user|own|second_name|none|fails:it is a file with 2 names
lock file: as nobody, root's 0600 one an older root run left: the run fails saying so|user|own|roots0600|none|fails:it is owned by uid 0
lock file: as nobody, root's 0644 one an older root run left: the run fails saying so|user|own|roots0644|none|fails:it is owned by uid 0
lock file: as root, a root-only directory: none is made|root|rootonly|none|none|rotated
lock file: as root, nobody's directory: nobody's 0600 one, which nobody's own runs wait for|root|own|none|none|rotated
lock file: as root, nobody's FIFO in nobody's directory: rotated, no hang|root|own|fifo|none|rotated
lock file: as root, root's 0600 one an older root run left in nobody's directory: rotated|root|own|roots0600|none|rotated
lock file: as root, a 0666 one nobody made and locks beside root's log in a sticky directory: rotated, not 75|root|sticky|nobodys0666|-x|rotated
lock file: as root, nobody holding flock -s on root's 0644 one: rotated, not 75|root|rootonly|roots0644|-s|rotated
ROWS
}

# A log that is mostly holes (a writer without O_APPEND that recreated it,
# or a truncate -s) is kept as it is, sparse and uncompressed, as
# LOG.1.sparse, which then shifts as the .gz generations do: compressing
# 15 TB of zeros would take days. Generous timeouts stand in for "seconds":
# how long it takes is the benchmark's to say.
hole_and_a_line() { # DIR: 0-9 in LOG.1.gz, then LOG a 15 TB hole and a line
    rm -rf "$1" && mkdir "$1" && lines 0 9 >"$1/app.log" && rot "$1/app.log" 2>/dev/null &&
        truncate -s 15T "$1/app.log" && echo 'after the hole' >>"$1/app.log"
}
sparse_kept() { # GEN: a 15 TB hole and a line
    [ "$(stat -c %s "$1" 2>&1)" -eq $((15 * 1024 * 1024 * 1024 * 1024 + 15)) ] &&
        [ "$(tail -c 15 "$1")" = 'after the hole' ]
}
case_sparse() {
    name="a 15 TB hole and a line: kept sparse as LOG.1.sparse, which then shifts"
    why=""
    d=$tmp/sparse log=$tmp/sparse/app.log
    if ! { mkdir -p "$d" && truncate -s 15T "$d/probe"; } 2>/dev/null; then
        skip "$name" "the file system under $tmp cannot hold a 15 TB file"
        skip "a sparse LOG.1 left by a killed run: settled the same way" "the file system under $tmp cannot hold a 15 TB file"
        return
    fi
    need "setting up failed" hole_and_a_line "$d"
    err=$(timeout 60 "$rotate" "$log" 2>&1)
    st=$?
    need "the rotation took more than 60 s" [ "$st" -ne 124 ]
    need "the rotation failed (status $st): $err" [ "$st" -eq 0 ]
    need "the rotation did not say it kept the log sparse: $err" says_moved "$log" "$log.1.sparse" "$err"
    need "LOG.1.sparse is not the 15 TB hole and the line" sparse_kept "$log.1.sparse"
    need "the log is not empty" [ ! -s "$log" ]
    need "LOG.1.gz is not 0-9 any more" gz_is "$log.2.gz" "$(lines 0 9)"
    need "LOG.1 is left" [ ! -e "$log.1" ]
    need "a compressed copy was made" same "$log.1.gz" missing
    need "a compressed copy was left" same "$log.1.gz.tmp" missing
    lines 10 19 >>"$log"
    err=$(timeout 60 "$rotate" "$log" 2>&1)
    st=$?
    need "the next rotation failed (status $st): $err" [ "$st" -eq 0 ]
    need "LOG.1.sparse did not shift to LOG.2.sparse" sparse_kept "$log.2.sparse"
    need "LOG.2.gz did not shift to LOG.3.gz" gz_is "$log.3.gz" "$(lines 0 9)"
    need "the next rotation did not make LOG.1.gz" gz_is "$log.1.gz" "$(lines 10 19)"
    need "LOG.1.sparse is left" [ ! -e "$log.1.sparse" ]
    report "$name"

    name="a sparse LOG.1 left by a killed run: settled the same way"
    why=""
    killed_at renameat,renameat2 app.log.1 hole_and_a_line "$log" 7
    need "the killed run did not leave the sparse LOG.1" sparse_kept "$log.1"
    err=$(timeout 60 "$rotate" "$log" 2>&1)
    st=$?
    need "the run after it took more than 60 s" [ "$st" -ne 124 ]
    need "the run after it failed (status $st): $err" [ "$st" -eq 0 ]
    need "expected a note that LOG.1 is now LOG.1.sparse, got: $err" \
        one_line "copytrunc-rotate: $log: $log.1 was left by an earlier run; it is now $log.1.sparse" "$err"
    need "LOG.1.sparse is not the 15 TB hole and the line" sparse_kept "$log.1.sparse"
    need "LOG.2.gz is not 0-9" gz_is "$log.2.gz" "$(lines 0 9)"
    need "LOG.1 is left" [ ! -e "$log.1" ]
    need "the log is not empty" [ ! -s "$log" ]
    report "$name"
    rm -rf "$d"
}

# A relative LOG from a working directory whose name ends in a line end: a
# path rebuilt from text, or a line-based reading of one, breaks there.
case_newline_cwd() {
    while IFS='|' read -r name runner <&3; do
        [ "$runner" = user ] || root_cases "$name" || continue
        why=""
        ! is_root || setup_second_user || why="cannot set up the second user's scratch"
        d="$tmp/logs$(printf '\n.')"
        d=${d%.}
        case $runner in
            user) owner=$(id -u) ;;
            nobody) owner=$nobody ;;
        esac
        need "setting up failed" fresh_dir "$d" "$owner:$owner" 0755
        need "setting up the log failed" fresh_log "$d/app.log" "$owner:$owner" 0
        err=$(cd "$d" && rot app.log 2>&1)
        need "the run failed (status $?): $err" [ $? -eq 0 ]
        # The directory's line end is in the line too.
        case $err in
            "copytrunc-rotate: app.log: moved "*" into $d/app.log.1.gz, "*" s") ;;
            *) need "the run did not say it rotated: $err" false ;;
        esac
        need "LOG.1.gz does not hold the log" gz_is "$d/app.log.1.gz" "$(lines 0 9)"
        need "the log is not empty" [ ! -s "$d/app.log" ]
        [ "$runner" = user ] || need "files owned by root appeared: $(owned_by "$d" 0)" [ -z "$(owned_by "$d" 0)" ]
        rm -rf "$d"
        report "$name"
    done 3<<'ROWS'
a relative LOG from a directory whose name ends in a line end|user
as root: a relative LOG from nobody's directory whose name ends in a line end|nobody
ROWS
}

# A missing log fails as missing; an empty one is left alone, even without a
# lock file made, unless ROTATE_EMPTY=1; a leftover LOG.1 beside an empty
# log still becomes a generation; a dry run says what it would do and does
# nothing.
case_missing_empty() {
    while IFS='|' read -r name where setup empty want_st want_err gens <&3; do
        if [ "$where" = nobodys ]; then
            name="as root: $name"
            root_cases "$name" || continue
        fi
        why=""
        d=$tmp/empty log=$tmp/empty/app.log
        if [ "$where" = nobodys ]; then
            setup_second_user || why="cannot set up the second user's scratch"
            need "setting up failed" fresh_dir "$d" $nobody:$nobody 0755
        else
            rm -rf "$d" && mkdir "$d" || why="setting up failed"
        fi
        opt=""
        case $setup in
            empty) : >"$log" ;;
            leftover) : >"$log" && lines 0 9 >"$log.1" ;;
            nodir) log=$d/gone/app.log ;;
            dry) lines 10 19 >"$log" && lines 0 9 >"$log.1" && opt=--dry-run ;;
        esac
        [ "$where" != nobodys ] || chown -R $nobody:$nobody "$d"
        before=$(listing "$d")
        err=$(ROTATE_EMPTY=$empty rot $opt "$log" 2>&1 >"$tmp/out")
        st=$?
        need "exit status $st, not $want_st" [ "$st" -eq "$want_st" ]
        need "it printed on stdout: $(cat "$tmp/out")" [ ! -s "$tmp/out" ]
        case $want_err in
            '') need "it printed: $err" [ -z "$err" ] ;;
            missing)
                case $err in
                    "copytrunc-rotate: $log: does not exist" | "copytrunc-rotate: $log: No such file or directory") ;;
                    *) need "expected 'copytrunc-rotate: $log: does not exist', got: $err" false ;;
                esac
                ;;
            moved) need "expected the line of a rotation, got: $err" says_moved "$log" "$log.1.gz" "$err" ;;
            would)
                # A dry run is verbose: the rights it would take come first.
                last=$(printf '%s\n' "$err" | tail -n 1)
                want="copytrunc-rotate: $log: would make the leftover $log.1 a generation, then move "
                need "expected '$want...', got: $err" one_line "$want" "$last"
                if [ "$where" = nobodys ]; then
                    case $last in
                        *", with the rights of nobody") ;;
                        *) need "the dry run does not say it would take nobody's rights: $err" false ;;
                    esac
                fi
                ;;
            *)
                need "expected a line starting '$want_err', got: $err" \
                    one_line "$want_err" "$(printf '%s\n' "$err" | head -n 1)"
                [ "$want_st" -eq 2 ] || need "expected one line, got: $err" one_line "$want_err" "$err"
                ;;
        esac
        case $gens in
            none) need "files changed: $(listing "$d" | tr '\n' ' ')" [ "$(listing "$d")" = "$before" ] ;;
            *)
                need "LOG.1.gz does not hold what it should" gz_is "$log.1.gz" "$(eval "$gens")"
                need "LOG.2.gz appeared" [ ! -e "$log.2.gz" ]
                need "LOG.1 is left" [ ! -e "$log.1" ]
                [ "$where" != nobodys ] || need "LOG.1.gz is not nobody's" [ "$(stat -c %u "$log.1.gz")" = $nobody ]
                ;;
        esac
        report "$name"
    done 3<<ROWS
missing log|plain|missing|0|1|missing|none
missing log, in nobody's directory|nobodys|missing|0|1|missing|none
missing directory|plain|nodir|0|1|missing|none
empty log: left alone, not even a lock file made|plain|empty||0||none
empty log, in nobody's directory: left alone|nobodys|empty|0|0||none
empty log with ROTATE_EMPTY=1: rotated|plain|empty|1|0|moved|printf ''
empty log with ROTATE_EMPTY=1, in nobody's directory: rotated as nobody|nobodys|empty|1|0|moved|printf ''
empty log beside a leftover LOG.1: only the leftover becomes a generation|plain|leftover|0|0|copytrunc-rotate: $tmp/empty/app.log: $tmp/empty/app.log.1 was left by an earlier run|lines 0 9
ROTATE_EMPTY=yes is wrong arguments|plain|empty|yes|2|copytrunc-rotate: ROTATE_EMPTY |none
--dry-run beside a leftover: what it would do, nothing done|plain|dry|0|0|would|none
--dry-run, in nobody's directory: nothing done, not even a lock file|nobodys|dry|0|0|would|none
ROWS
}

# systemd-analyze checks the instances, with ExecStart pointed at a copy of
# the program under test (it wants the command to exist) and the rest as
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
    need "cannot copy the program" install -m 0755 "$rotate" "$u/copytrunc-rotate"
    # Wherever the unit expects the installed program.
    sed -i "s|^ExecStart=/[^ ]* |ExecStart=$u/copytrunc-rotate |" "$u/copytrunc-rotate@.service"
    need "ExecStart does not run the program on LOG" \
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
    report "$name"
}

case_live
case_full move
case_full "compressed copy"
case_interrupted
case_locked
case_usage
case_rights
case_planted
case_verdicts
case_drop
case_race
case_lock_files
case_sparse
case_newline_cwd
case_missing_empty
case_units

summary

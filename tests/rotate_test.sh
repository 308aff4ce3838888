#!/bin/sh
# examples/rotate against a live writer, a full filesystem, interrupted runs,
# a held lock and wrong arguments; as root in directories another user (uid
# 65534) may change, against what that user can plant there; missing and
# empty logs; and systemd-analyze on the units next to it.
# Prints one line per case, then "N passed, N failed" (tests/lib.sh).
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
. "$(dirname "$0")/lib.sh"

tmp=$(mktemp -d) || exit 1
writer_pid="" mounted=""
cleanup() {
    [ -z "$writer_pid" ] || kill "$writer_pid" 2>/dev/null
    [ -z "$mounted" ] || umount "$mounted"
    rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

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
        # between copytrunc's last look and the emptying is lost, no more.
        need "lines lost at emptyings: $5, more than a few per rotation" [ "$5" -le 25 ]
        verdict="$(wc -l <"$d/all") lines kept, $5 lost at an emptying"
    fi
    report "$name" "$verdict"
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
        fail "$name" "cannot mount a tmpfs on $d"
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
    report "$name"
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
    report "$name"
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
    report "$name"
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
        report "$name"
    done
}

# Cases with a second user: uid 65534 (nobody) owns or may write the log's
# directory, and root runs the rotation. They need root, and scratch that
# uid 65534 can reach: the binary is copied into a 0755 directory (the
# checkout may not be reachable); the script itself root reads.
nobody=65534
bin=""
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
    [ "$(id -u)" -eq 0 ] && return 0
    skip "$1" "needs root, to run the rotation as root with uid $nobody as the other user"
    return 1
}
mark=SECRET-c0ffee-HASH
setup_second_user() {
    [ -z "$bin" ] || return 0
    chmod 0755 "$tmp" || return 1
    bin=$tmp/bin
    mkdir -m 0755 "$bin" "$tmp/etc" "$tmp/victim" &&
        cp "$COPYTRUNC" "$bin/copytrunc" && cp "$rotate" "$bin/rotate" &&
        chmod 0755 "$bin/copytrunc" "$bin/rotate" || return 1
    # Records the rights and the environment copytrunc runs with.
    cat >"$bin/copytrunc-spy" <<'SPY'
#!/bin/sh
printf '%s %s %s\n' "$(id -u)" "$(awk '/^CapEff:/ { print $2 }' /proc/self/status)" \
    "${ROTATE_TEST_MARK:-clean}" >>"${0%/*}/../spy.out"
exec "${0%/*}/copytrunc" "$@"
SPY
    chmod 0755 "$bin/copytrunc-spy"
    # Like /etc/shadow: a root-only file in a directory anyone may search.
    secret=$tmp/etc/shadow
    printf 'root:%s:19000:0:99999:7:::\n' "$mark" >"$secret" && chmod 0600 "$secret"
    secret_sum=$(cks "$secret")
    # Like /etc/passwd: a file anyone may read, only root may write.
    victim=$tmp/victim/passwd
    printf 'root:x:0:0:root:/root:/bin/sh\n' >"$victim" && chmod 0644 "$victim"
    victim_sum=$(cks "$victim")
}
rot_root() { COPYTRUNC=$bin/copytrunc "$shell" "$rotate" "$@"; }
rot_nobody() { as_nobody env COPYTRUNC="$bin/copytrunc" "$shell" "$bin/rotate" "$@"; }
# A fresh directory with the given owner and mode.
fresh_dir() { # DIR OWNER MODE
    rm -rf "$1" && mkdir "$1" && chown "$2" "$1" && chmod "$3" "$1"
}
# A log of ten numbered lines from FIRST, owned by OWNER, mode 0640.
fresh_log() { # FILE OWNER FIRST
    lines "$3" $(($3 + 9)) >"$1" && chown "$2" "$1" && chmod 0640 "$1"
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
# The directory's listing without the lock file, which a run may leave.
listing_but_lock() { listing "$1" | grep -v '\.rotate\.lock '; }

# Root rotates a log in a directory that it, the log's user, a group or
# everyone may change. Two rotations each; copytrunc's rights as the spy saw
# them, and who owns what the runs made.
case_rights() {
    n=0
    while IFS='|' read -r name downer dmode lowner how want lock_uid gen_owner <&3; do
        n=$((n + 1))
        name="as root: $name"
        root_cases "$name" || continue
        why=""
        setup_second_user || why="cannot set up the second user's scratch"
        d=$tmp/rights$n log=$tmp/rights$n/app.log
        need "setting up failed" fresh_dir "$d" "$downer" "$dmode"
        need "setting up the log failed" fresh_log "$log" "$lowner" 0
        : >"$tmp/spy.out" && chmod 0666 "$tmp/spy.out"
        r=1
        while [ "$r" -le 2 ] && [ -z "$why" ]; do
            if [ "$how" = rel ]; then
                err=$(cd "$d" && ROTATE_TEST_MARK=leaked COPYTRUNC=$bin/copytrunc-spy "$shell" "$rotate" app.log 2>&1)
            else
                err=$(ROTATE_TEST_MARK=leaked COPYTRUNC=$bin/copytrunc-spy "$shell" "$rotate" "$log" 2>&1)
            fi
            need "rotation $r failed (status $?): $err" [ $? -eq 0 ]
            need "rotation $r printed: $err" [ -z "$err" ]
            [ "$r" -eq 2 ] || lines 10 19 | append_as "${lowner%:*}" "$log"
            r=$((r + 1))
        done
        [ -n "$why" ] || need "the generations are not 10-19 and 0-9" \
            [ "$(gzip -dc <"$log.1.gz")$(gzip -dc <"$log.2.gz")" = "$(lines 10 19)$(lines 0 9)" ]
        need "LOG is not empty" [ ! -s "$log" ]
        need "LOG.1 is left" [ ! -e "$log.1" ]
        need "the temporary file is left" [ ! -e "$log.1.gz.tmp" ]
        if [ "$want" -eq 0 ]; then
            spied=$(cut -d' ' -f1 "$tmp/spy.out" | tr '\n' ' ')
            need "copytrunc ran as uid $spied, not as root twice" [ "$spied" = "0 0 " ]
        else
            spied=$(cat "$tmp/spy.out" | tr '\n' ' ')
            need "copytrunc did not run as uid $want without capabilities or root's environment: $spied" \
                [ "$spied" = "$want 0000000000000000 clean $want 0000000000000000 clean " ]
            need "files owned by root appeared: $(owned_by "$d" 0)" [ -z "$(owned_by "$d" 0)" ]
        fi
        need "the lock file is owned by $(stat -c %u "$log.rotate.lock" 2>&1), not $lock_uid" \
            [ "$(stat -c %u "$log.rotate.lock" 2>&1)" = "$lock_uid" ]
        for g in "$log.1.gz" "$log.2.gz"; do
            need "$g is $(stat -c '%u:%g %a' "$g" 2>&1), not $gen_owner 640" \
                [ "$(stat -c '%u:%g %a' "$g" 2>&1)" = "$gen_owner 640" ]
        done
        report "$name"
    done 3<<ROWS
the log's user owns the directory (as LogsDirectory= makes it)|$nobody:$nobody|0755|$nobody:$nobody|abs|$nobody|$nobody|$nobody:$nobody
a root:nogroup 0775 directory, as Ubuntu's /var/log, and nobody's log|0:$nobody|0775|$nobody:$nobody|abs|$nobody|$nobody|$nobody:$nobody
a sticky root directory, as /tmp, and nobody's log, by a relative name|0:0|1777|$nobody:$nobody|rel|$nobody|$nobody|$nobody:$nobody
a world-writable root directory and nobody's log|0:0|0777|$nobody:$nobody|abs|$nobody|$nobody|$nobody:$nobody
a root-only directory and nobody's log: as root, as before|0:0|0755|$nobody:$nobody|abs|0|0|$nobody:$nobody
a root-only directory and root's log|0:0|0700|0:0|abs|0|0|0:0
ROWS
}

# What uid 65534 can plant, or a layout no one user controls: root's run is
# refused with one line, the secret stays root's alone and in no file the
# run made, the root file keeps its bytes, and nothing but a lock file
# changes.
plant() { # ROW: sets d (the log's directory) and log
    d=$tmp/plant log=$tmp/plant/app.log
    case $1 in
        link_in_nobodys)
            fresh_dir "$d" $nobody:$nobody 0755 && fresh_log "$log" $nobody:$nobody 0 &&
                as_nobody ln -s "$secret" "$log.1"
            ;;
        link_in_root_only)
            fresh_dir "$d" 0:0 0755 && fresh_log "$log" $nobody:$nobody 0 && ln -s "$secret" "$log.1"
            ;;
        roots_leftover)
            fresh_dir "$d" $nobody:$nobody 0755 && fresh_log "$log" $nobody:$nobody 0 &&
                fresh_log "$log.1" 0:0 10 && chmod 0600 "$log.1"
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
        roots_log_sticky)
            fresh_dir "$d" 0:0 1777 && fresh_log "$log" 0:0 0
            ;;
        roots_log_nobodys)
            fresh_dir "$d" $nobody:$nobody 0755 && fresh_log "$log" 0:0 0
            ;;
        not_in_group)
            # A group uid 65534 is not in.
            g=$(getent group daemon | cut -d: -f3)
            [ -n "$g" ] && fresh_dir "$d" "0:$g" 0775 && fresh_log "$log" $nobody:$nobody 0
            ;;
        two_users)
            fresh_dir "$d" $nobody:$nobody 0755 && d=$d/sub && log=$d/app.log &&
                fresh_dir "$d" 1:1 0755 && fresh_log "$log" 1:1 0
            ;;
    esac
}
case_planted() {
    while IFS='|' read -r name row text <&3; do
        name="as root: $name"
        root_cases "$name" || continue
        why=""
        setup_second_user || why="cannot set up the second user's scratch"
        need "setting up failed" plant "$row"
        before=$(listing_but_lock "$d")
        logsum=$(cks "$log")
        err=$(rot_root "$log" 2>&1 >"$tmp/out")
        st=$?
        need "exit status $st, not 1" [ "$st" -eq 1 ]
        need "expected one line starting 'rotate: ' and holding '$text' on stderr, got: $err" \
            one_line "rotate: " "$err"
        case $err in *"$text"*) ;; *) need "the message does not say '$text': $err" false ;; esac
        need "it printed on stdout: $(cat "$tmp/out")" [ ! -s "$tmp/out" ]
        need "files changed" [ "$before" = "$(listing_but_lock "$d")" ]
        need "the log changed" same "$log" "$logsum"
        need "the secret changed, or is no longer root's alone" secret_kept
        need "uid $nobody can read the secret" nobody_cannot_read_secret
        need "the secret is in a file under $d" no_leak "$d"
        report "$name"
    done 3<<'ROWS'
LOG.1 planted as a link to a root-only file, in nobody's directory|link_in_nobodys|is a symbolic link, not a copy left by a rotation run as nobody
LOG.1 a link to a root-only file, in a root-only directory|link_in_root_only|is a symbolic link, not a copy left by a rotation run as root
a root-owned LOG.1 in nobody's directory|roots_leftover|is owned by root, not a copy left by a rotation run as nobody
LOG planted as a link to a root-only file|log_link|failed
a directory on the way is nobody's link to a root directory|dir_link|belongs to root, but others may change
root's log in a sticky directory|roots_log_sticky|belongs to root, but others may change
root's log in nobody's directory|roots_log_nobodys|belongs to root, but others may change
a root:daemon 0775 directory and nobody's log|not_in_group|only group daemon may write to
directories on the way controlled by two users|two_users|cannot tell whose rights to rotate
ROWS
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
        rot_root "$log" 3 >/dev/null 2>&1 && ok=$((ok + 1))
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

# A lock file an earlier root run left in nobody's directory: later runs,
# as root or as nobody itself (a unit with User=), still rotate; one that
# nobody can read is the one file they lock.
case_roots_lock() {
    while IFS='|' read -r name mode runner <&3; do
        root_cases "$name" || continue
        why=""
        setup_second_user || why="cannot set up the second user's scratch"
        d=$tmp/rootlock log=$tmp/rootlock/app.log lock=$tmp/rootlock/app.log.rotate.lock
        need "setting up failed" fresh_dir "$d" $nobody:$nobody 0755
        need "setting up the log failed" fresh_log "$log" $nobody:$nobody 0
        : >"$lock" && chmod "$mode" "$lock"
        inode=$(stat -c %i "$lock")
        err=$(rot_$runner "$log" 2>&1)
        need "the run failed (status $?): $err" [ $? -eq 0 ]
        need "the run did not rotate" [ "$(gzip -dc 2>&1 <"$log.1.gz")" = "$(lines 0 9)" ]
        if [ "$mode" = 0600 ]; then
            need "expected the note on the replaced lock file, got: $err" \
                one_line "rotate: note: replaced $lock, which only root could open" "$err"
            need "the lock file is $(stat -c %u "$lock") 's, not nobody's" [ "$(stat -c %u "$lock")" = $nobody ]
        else
            need "it printed: $err" [ -z "$err" ]
            need "the lock file is not root's same file" [ "$(stat -c '%u %i' "$lock")" = "0 $inode" ]
            lines 10 19 | append_as $nobody "$log"
            # Root holds the lock on the file's open description in this
            # shell, as a root run would.
            exec 7<"$lock"
            need "cannot lock $lock" flock -n 7
            rot_$runner "$log" >/dev/null 2>&1
            st=$?
            exec 7<&-
            need "a run while root held the lock file got status $st, not 75" [ "$st" -eq 75 ]
            need "a run while root held the lock file rotated" [ ! -e "$log.2.gz" ]
        fi
        report "$name"
    done 3<<'ROWS'
root's 0600 lock file left in nobody's directory, run as root|0600|root
root's 0600 lock file left in nobody's directory, run as nobody|0600|nobody
root's 0644 lock file left in nobody's directory, run as root|0644|root
root's 0644 lock file left in nobody's directory, run as nobody|0644|nobody
ROWS
}

# A missing log fails as missing; an empty one is left alone, even without a
# lock file made, unless ROTATE_EMPTY=1; a leftover LOG.1 beside an empty
# log still becomes a generation.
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
        case $setup in
            empty) : >"$log" ;;
            leftover) : >"$log" && lines 0 9 >"$log.1" ;;
            nodir) log=$d/gone/app.log ;;
        esac
        [ "$where" != nobodys ] || chown -R $nobody:$nobody "$d"
        before=$(listing "$d")
        if [ "$where" = nobodys ]; then
            err=$(ROTATE_EMPTY=$empty rot_root "$log" 2>&1 >"$tmp/out")
        else
            err=$(ROTATE_EMPTY=$empty rot "$log" 2>&1 >"$tmp/out")
        fi
        st=$?
        need "exit status $st, not $want_st" [ "$st" -eq "$want_st" ]
        need "it printed on stdout: $(cat "$tmp/out")" [ ! -s "$tmp/out" ]
        case $want_err in
            '') need "it printed: $err" [ -z "$err" ] ;;
            missing) need "expected 'rotate: $log: does not exist', got: $err" [ "$err" = "rotate: $log: does not exist" ] ;;
            *) need "expected one line starting '$want_err', got: $err" one_line "$want_err" "$err" ;;
        esac
        case $gens in
            none) need "files changed: $(listing "$d" | tr '\n' ' ')" [ "$(listing "$d")" = "$before" ] ;;
            *)
                need "LOG.1.gz does not hold what it should" [ "$(gzip -dc 2>&1 <"$log.1.gz")" = "$(eval "$gens")" ]
                need "LOG.2.gz appeared" [ ! -e "$log.2.gz" ]
                need "LOG.1 is left" [ ! -e "$log.1" ]
                [ "$where" != nobodys ] || need "LOG.1.gz is not nobody's" [ "$(stat -c %u "$log.1.gz")" = $nobody ]
                ;;
        esac
        report "$name"
    done 3<<'ROWS'
missing log|plain|missing|0|1|missing|none
missing log, in nobody's directory|nobodys|missing|0|1|missing|none
missing directory|plain|nodir|0|1|missing|none
empty log: left alone, not even a lock file made|plain|empty||0||none
empty log, in nobody's directory: left alone|nobodys|empty|0|0||none
empty log with ROTATE_EMPTY=1: rotated|plain|empty|1|0||printf ''
empty log with ROTATE_EMPTY=1, in nobody's directory: rotated as nobody|nobodys|empty|1|0||printf ''
empty log beside a leftover LOG.1: only the leftover becomes a generation|plain|leftover|0|0|rotate: note: |lines 0 9
ROTATE_EMPTY=yes is wrong arguments|plain|empty|yes|2|usage: |none
ROWS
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
    # Wherever the unit expects the installed script.
    sed -i "s|^ExecStart=/[^ ]* |ExecStart=$u/copytrunc-rotate |" "$u/copytrunc-rotate@.service"
    need "ExecStart does not run the script on LOG" \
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
case_full copy
case_full "compressed copy"
case_interrupted
case_locked
case_usage
case_rights
case_planted
case_race
case_roots_lock
case_missing_empty
case_units

summary

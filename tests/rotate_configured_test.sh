#!/usr/bin/env bash
# copytrunc-rotate's configured runs: each row writes a small configuration
# in logrotate's syntax, runs the program on it with a state file of its own,
# and checks the generations, the state, the hooks' traces, what was printed
# and the status. Runs as anyone; the rows that switch users need root.
# Usage: rotate_configured_test.sh COPYTRUNC_ROTATE
set -uo pipefail

if [ $# -ne 1 ] || [ ! -x "$1" ]; then
    echo "usage: $0 COPYTRUNC_ROTATE" >&2
    exit 2
fi
. "$(dirname "$0")/lib.sh"
rotate=$(readlink -f "$1")
work=$(mktemp -d)
chmod 755 "$work"
trap 'rm -rf "$work"' EXIT

row=
# A fresh directory for the row, with logs/ and a configuration file.
start() { # NAME
    row=$work/$1
    mkdir -p "$row/logs" && chmod 755 "$row" "$row/logs"
    : >"$row/out"
}
config() { # TEXT
    printf '%s\n' "$1" >"$row/rotate.conf" && chmod 644 "$row/rotate.conf"
}
run() { # ARGS...
    "$rotate" --config "$row/rotate.conf" --state "$row/state" "$@" >>"$row/out" 2>&1
}
lines() { # FILE: its line count, decompressed where it is compressed
    case $1 in
    *.gz) zcat -- "$1" | wc -l ;;
    *.zst) zstd -dc -- "$1" | wc -l ;;
    *.xz) xz -dc -- "$1" | wc -l ;;
    *) wc -l <"$1" ;;
    esac
}
has() { [ -e "$row/logs/$1" ]; }
hasnt() { [ ! -e "$row/logs/$1" ]; }
said() { grep -qF -- "$1" "$row/out"; }
not_said() { ! grep -qF -- "$1" "$row/out"; }

# --- globs, expanded at each run ---------------------------------------------
start glob
for n in 1 2 3 4 5; do seq 1 10 >"$row/logs/w$n.log"; done
config "$row/logs/*.log {
    rotate 3
    compress
}"
run -f
st=$?
need "status $st: $(cat "$row/out")" [ "$st" = 0 ]
for n in 1 2 3 4 5; do
    need "w$n.log was not rotated" has w$n.log.1.gz
done
seq 1 7 >"$row/logs/w6.log"
run -f
need "a log added later is not rotated by the next run: $(ls "$row/logs")" has w6.log.1.gz
need "w6.log.1.gz does not hold its 7 lines" [ "$(lines "$row/logs/w6.log.1.gz")" = 7 ]
need "the logs are not left empty" [ ! -s "$row/logs/w6.log" ]
report "a glob's logs, one added later rotated by the next run"

# --- size ------------------------------------------------------------------------
start size
head -c 50000 /dev/zero | tr '\0' x | fold -w 99 >"$row/logs/big.log"
seq 1 10 >"$row/logs/small.log"
config "$row/logs/*.log {
    size 40k
    rotate 2
}"
run
need "status: $(cat "$row/out")" [ $? = 0 ]
need "a log past size 40k is not rotated" has big.log.1
need "a log under size 40k is rotated" hasnt small.log.1
report "only past its size"

# --- dates in the names ------------------------------------------------------
start dateext
seq 1 5 >"$row/logs/app.log"
config "$row/logs/app.log {
    dateext
    dateformat -%Y%m%d-%s
    rotate 30
    compress
}"
run -f
sleep 1
seq 1 3 >>"$row/logs/app.log"
run -f
count=$(ls "$row/logs" | grep -c '^app\.log-[0-9]\{8\}-[0-9]*\.gz$')
need "two dated generations expected, found: $(ls "$row/logs")" [ "$count" = 2 ]
report "dated generations"

# --- delaycompress, olddir ---------------------------------------------------
start delay
mkdir "$row/logs/old" && chmod 755 "$row/logs/old"
seq 1 5 >"$row/logs/app.log"
config "$row/logs/app.log {
    rotate 4
    compress
    delaycompress
    olddir old
}"
run -f
need "the newest generation is not kept uncompressed in olddir: $(ls -R "$row/logs")" has old/app.log.1
seq 1 6 >"$row/logs/app.log"
run -f
need "the newest is not app.log.1" [ "$(lines "$row/logs/old/app.log.1")" = 6 ]
need "the one before is not compressed as app.log.2.gz" [ "$(lines "$row/logs/old/app.log.2.gz")" = 5 ]
report "delaycompress into an olddir"

start olddir-elsewhere
if [ "$(id -u)" != 0 ]; then
    skip "olddir on another file system is refused" "not root: the row mounts a file system"
else
    mkdir "$row/other" && mount -t tmpfs -o size=1m,mode=0755 none "$row/other"
    seq 1 5 >"$row/logs/app.log"
    config "$row/logs/app.log {
    olddir $row/other
}"
    run -f
    st=$?
    umount "$row/other"
    need "status $st, want 1" [ "$st" = 1 ]
    need "no refusal naming the other file system: $(cat "$row/out")" said "on another file system"
    need "the log was touched" [ "$(lines "$row/logs/app.log")" = 5 ]
    report "olddir on another file system is refused"
fi

# --- hooks -----------------------------------------------------------------------
start hooks
for n in a b; do seq 1 3 >"$row/logs/$n.log"; done
config "$row/logs/*.log {
    sharedscripts
    prerotate
        echo \"pre \$1\" >> $row/trace
    endscript
    postrotate
        echo \"post \$1\" >> $row/trace
    endscript
}"
run -f
need "status: $(cat "$row/out")" [ $? = 0 ]
need "shared scripts did not run once each: $(cat "$row/trace" 2>&1)" \
    [ "$(cat "$row/trace")" = "$(printf 'pre %s\npost %s' "$row/logs/*.log" "$row/logs/*.log")" ]
report "shared scripts run once for the stanza, with its patterns"

start hook-per-log
seq 1 3 >"$row/logs/a.log"
config "$row/logs/a.log {
    postrotate
        echo \"post \$1\" >> $row/trace
        exit 3
    endscript
}"
run -f
st=$?
need "a failing postrotate must make the status 1, not $st" [ "$st" = 1 ]
need "the failure is not told on the log's line: $(cat "$row/out")" \
    grep -q "$row/logs/a.log: postrotate .* failed with status 3" "$row/out"
need "the data is not rotated and kept" [ "$(lines "$row/logs/a.log.1")" = 3 ]
need "the script did not get the log as \$1" [ "$(cat "$row/trace")" = "post $row/logs/a.log" ]
report "a failing postrotate: told on the log's line, the data rotated and kept"

start prerotate-fails
seq 1 3 >"$row/logs/a.log"
config "$row/logs/a.log {
    prerotate
        exit 1
    endscript
}"
run -f
need "status 1 expected" [ $? = 1 ]
need "the log was rotated though its prerotate failed" [ "$(lines "$row/logs/a.log")" = 3 ]
need "a generation was made" hasnt a.log.1
report "a failing prerotate leaves the log in place"

# A rotation that fails: a directory where the move would put its copy.
fail_rotation_of() { # LOG NAME
    mkdir "$row/logs/$1.copytrunc-new"
}

start postrotate-after-failure
seq 1 3 >"$row/logs/a.log"
fail_rotation_of a.log
config "$row/logs/a.log {
    postrotate
        echo \"post \$1\" >> $row/trace
    endscript
}"
run -f
st=$?
need "a failed rotation must make the status 1, not $st: $(cat "$row/out")" [ "$st" = 1 ]
need "postrotate ran after its log failed to rotate" [ ! -e "$row/trace" ]
need "the log was touched" [ "$(lines "$row/logs/a.log")" = 3 ]
report "a postrotate follows only its own log's rotation"

start shared-after-failure
seq 1 3 >"$row/logs/a.log"
seq 1 4 >"$row/logs/b.log"
fail_rotation_of a.log
config "$row/logs/*.log {
    sharedscripts
    postrotate
        echo \"post \$1\" >> $row/trace
    endscript
    lastaction
        echo \"last \$1\" >> $row/trace
    endscript
}"
run -f
st=$?
need "status $st, want 1" [ "$st" = 1 ]
need "the other log was not rotated" [ "$(lines "$row/logs/b.log.1")" = 4 ]
need "shared scripts ran though a log of theirs failed: $(cat "$row/trace" 2>&1)" [ ! -e "$row/trace" ]
report "shared postrotate and lastaction do not run after a log of theirs failed"

start preremove
seq 1 3 >"$row/logs/a.log"
seq 1 2 >"$row/logs/a.log.1"
config "$row/logs/a.log {
    rotate 1
    preremove
        echo \"remove \$1 \$(wc -l < \"\$1\")\" >> $row/trace
    endscript
}"
run -f
need "status: $(cat "$row/out")" [ $? = 0 ]
need "preremove did not see the generation before it went: $(cat "$row/trace" 2>&1)" \
    [ "$(cat "$row/trace" 2>&1)" = "remove $row/logs/a.log.1 2" ]
need "the new generation is not the log's 3 lines" [ "$(lines "$row/logs/a.log.1")" = 3 ]
report "preremove runs on each generation before it is removed"

start preremove-fails
seq 1 3 >"$row/logs/a.log"
seq 1 2 >"$row/logs/a.log.1"
config "$row/logs/a.log {
    rotate 1
    preremove
        exit 4
    endscript
}"
run -f
st=$?
need "status $st, want 1" [ "$st" = 1 ]
need "the generation went though its preremove failed" [ "$(lines "$row/logs/a.log.1")" = 2 ]
need "the log was moved though a preremove failed" [ "$(lines "$row/logs/a.log")" = 3 ]
need "the failure is not told: $(cat "$row/out")" said "preremove failed for $row/logs/a.log.1"
report "a failing preremove keeps the generation and the log"

start maxage
seq 1 3 >"$row/logs/a.log"
seq 1 2 >"$row/logs/a.log.1"
seq 1 5 >"$row/logs/a.log.2"
touch -d '10 days ago' "$row/logs/a.log.2"
config "$row/logs/a.log {
    rotate 5
    maxage 3
}"
run -f
need "status: $(cat "$row/out")" [ $? = 0 ]
need "a generation older than maxage was kept: $(ls "$row/logs")" hasnt a.log.3
need "the younger one was not shifted" [ "$(lines "$row/logs/a.log.2")" = 2 ]
need "the log is not the newest generation" [ "$(lines "$row/logs/a.log.1")" = 3 ]
report "maxage removes the generations older than it"

start hardlinks
seq 1 3 >"$row/logs/a.log"
ln "$row/logs/a.log" "$row/logs/other-name"
config "$row/logs/a.log {
    rotate 2
}"
run -f
st=$?
need "status $st, want 1" [ "$st" = 1 ]
need "a log with two names was emptied" [ "$(lines "$row/logs/other-name")" = 3 ]
need "the refusal is not told: $(cat "$row/out")" said "has 2 names"
config "$row/logs/a.log {
    allowhardlink
}"
run -f
need "allowhardlink did not rotate it: $(cat "$row/out")" [ "$(lines "$row/logs/a.log.1" 2>&1)" = 3 ]
report "a log with other names is rotated only with allowhardlink"

start duplicates
seq 1 3 >"$row/logs/a.log"
seq 1 4 >"$row/logs/b.log"
config "$row/logs/*.log {
    rotate 2
}
$row/logs/a.log {
    rotate 3
}"
run -f
st=$?
need "status $st, want 1" [ "$st" = 1 ]
need "the duplicate is not told: $(cat "$row/out")" said "named by an earlier stanza too"
need "the first stanza did not rotate it" [ "$(lines "$row/logs/a.log.1")" = 3 ]
report "a log two stanzas reach is the first's, and the second says so"

start directory-named-like-a-generation
seq 1 3 >"$row/logs/a.log"
seq 1 2 >"$row/logs/a.log.1"
mkdir "$row/logs/a.log.2"
config "$row/logs/a.log {
    rotate 3
}"
run -f
st=$?
need "status $st, want 1" [ "$st" = 1 ]
need "the directory was shifted as a generation: $(ls "$row/logs")" hasnt a.log.3
need "the older generation lost its lines" [ "$(lines "$row/logs/a.log.1")" = 2 ]
need "the log's lines are in neither the log nor the copy" \
    [ "$(cat "$row/logs/a.log" "$row/logs/a.log.copytrunc-new" 2>/dev/null | wc -l)" = 3 ]
report "a directory named like a generation is not one"

start run-lock
seq 1 3 >"$row/logs/a.log"
config "$row/logs/a.log {
    rotate 2
}"
(
    flock -x 9 && run -f
    echo $? >"$row/status"
) 9>>"$row/state.lock"
need "status $(cat "$row/status"), want 75: $(cat "$row/out")" [ "$(cat "$row/status")" = 75 ]
need "the held lock is not told: $(cat "$row/out")" said "another configured run holds it"
need "the log was rotated by a second run at once" hasnt a.log.1
run -f
need "the run after it did not rotate: $(cat "$row/out")" [ "$(lines "$row/logs/a.log.1" 2>&1)" = 3 ]
report "one configured run at a time"

# --- mistakes in a configuration ---------------------------------------------
start errors
seq 1 3 >"$row/logs/a.log"
seq 1 3 >"$row/logs/b.log"
mkdir "$row/d" && chmod 755 "$row/d"
printf '%s\n' "$row/logs/a.log {" "    rotate 2" "    mail root@example.org" "}" >"$row/d/bad"
printf '%s\n' "$row/logs/b.log {" "    rotate 2" "}" >"$row/d/good"
chmod 644 "$row/d/bad" "$row/d/good"
"$rotate" --config "$row/d" --state "$row/state" -f >"$row/out" 2>&1
st=$?
need "status $st, want 1" [ "$st" = 1 ]
need "the error does not name the file, the line and the directive: $(cat "$row/out")" \
    said "$row/d/bad:3: mail"
need "a file with an error had a log rotated" [ "$(lines "$row/logs/a.log")" = 3 ]
need "the other file's log was not rotated" [ "$(lines "$row/logs/b.log.1")" = 3 ]
report "a file with an error rotates nothing, the others rotate"

# --- the state -------------------------------------------------------------------
start state
seq 1 3 >"$row/logs/a.log"
config "$row/logs/a.log {
    daily
}"
run
need "a first run rotates a daily log" hasnt a.log.1
need "the first run did not record the log: $(cat "$row/state" 2>&1)" grep -qF "\"$row/logs/a.log\"" "$row/state"
run
need "a daily log rotated twice in one day" hasnt a.log.1
printf 'not a state file\n\x01garbage\n' >"$row/state"
run -f
st=$?
need "a damaged state stopped the run (status $st): $(cat "$row/out")" [ "$st" = 0 ]
need "the damage is not reported" said "damaged"
need "the log was not rotated beside a damaged state" has a.log.1
need "the state was not rebuilt" grep -q '^copytrunc-rotate state 1$' "$row/state"
report "state: a first run starts the clock, a damaged file is reported and rebuilt"

# --- missingok, notifempty, rotate 0, dry runs -----------------------------------
start missing
config "$row/logs/gone.log {
    rotate 2
}
$row/logs/maybe.log {
    missingok
}"
run -f
st=$?
need "a missing log without missingok must fail, status $st" [ "$st" = 1 ]
need "the missing log is not named: $(cat "$row/out")" said "gone.log"
need "the missingok log is named as a failure" not_said "maybe.log"
report "missingok and nomissingok"

start empty
: >"$row/logs/e.log"
seq 1 2 >"$row/logs/f.log"
config "$row/logs/e.log {
    notifempty
}
$row/logs/f.log {
    rotate 0
}"
run -f
need "status: $(cat "$row/out")" [ $? = 0 ]
need "an empty log with notifempty was rotated" hasnt e.log.1
need "rotate 0 kept a generation: $(ls "$row/logs")" hasnt f.log.1
need "rotate 0 did not empty the log" [ ! -s "$row/logs/f.log" ]
report "notifempty and rotate 0"

start dry-run
seq 1 4 >"$row/logs/a.log"
config "$row/logs/a.log {
    compress
}"
run -f -d
need "status: $(cat "$row/out")" [ $? = 0 ]
need "a dry run touched the log" [ "$(lines "$row/logs/a.log")" = 4 ]
need "a dry run made a file: $(ls "$row/logs")" [ "$(ls "$row/logs")" = a.log ]
need "a dry run wrote the state" [ ! -e "$row/state" ]
need "a dry run did not say what it would do: $(cat "$row/out")" said "would move"
report "a dry run says what it would do and touches nothing"

# --- the other codecs --------------------------------------------------------------
for codec in zstd xz; do
    start "$codec"
    seq 1 9 >"$row/logs/a.log"
    config "$row/logs/a.log {
    compress
    compresscmd /usr/bin/$codec
}"
    run -f
    ext=$([ "$codec" = zstd ] && echo zst || echo xz)
    if ! command -v "$codec" >/dev/null; then
        skip "compresscmd $codec" "$codec is not installed, to read the generation back"
        continue
    fi
    need "no a.log.1.$ext: $(ls "$row/logs") $(cat "$row/out")" has "a.log.1.$ext"
    need "a.log.1.$ext does not decompress to the 9 lines" [ "$(lines "$row/logs/a.log.1.$ext")" = 9 ]
    report "compresscmd $codec"
done

# --- su, as root -----------------------------------------------------------------
if [ "$(id -u)" != 0 ]; then
    skip "su USER GROUP" "not root: the run must switch users"
else
    start su
    chown nobody "$row/logs"
    seq 1 3 >"$row/logs/a.log" && chown nobody "$row/logs/a.log"
    config "$row/logs/a.log {
    su nobody $(id -gn nobody)
    compress
}"
    run -f
    need "status: $(cat "$row/out")" [ $? = 0 ]
    need "the generation is not nobody's: $(ls -l "$row/logs")" [ "$(stat -c %U "$row/logs/a.log.1.gz" 2>&1)" = nobody ]
    report "su USER GROUP rotates with that user's rights"
fi

# Root rotates a user's log in root's own directory (nginx's www-data logs in
# /var/log/nginx): the generations get the user as owner, and the one kept
# uncompressed (delaycompress) is still the rotation's own at the next run.
if [ "$(id -u)" != 0 ]; then
    skip "delaycompress on a user's log in root's directory" "not root: the log must be another user's"
else
    start delay-owner
    seq 1 3 >"$row/logs/a.log" && chown nobody "$row/logs/a.log" && chmod 640 "$row/logs/a.log"
    config "$row/logs/a.log {
    rotate 3
    compress
    delaycompress
}"
    for i in 1 2 3; do
        seq 1 $((i + 3)) >>"$row/logs/a.log"
        (umask 022 && run -f)
        st=$?
        need "run $i: status $st: $(cat "$row/out")" [ "$st" = 0 ]
    done
    for f in a.log.1 a.log.2.gz a.log.3.gz; do
        got=$(stat -c '%U %a' "$row/logs/$f" 2>&1)
        need "$f is '$got', not nobody's and 0640 as the log is: $(ls -l "$row/logs")" [ "$got" = "nobody 640" ]
    done
    need "a.log.2.gz and a.log.3.gz do not hold the second and first runs' 5 and 7 lines" \
        [ "$(lines "$row/logs/a.log.2.gz")/$(lines "$row/logs/a.log.3.gz")" = 5/7 ]
    report "delaycompress on a user's log in root's directory"
fi


if [ "$(id -u)" != 0 ]; then
    skip "a root run with a user's rights takes that user's lock" "not root: the run must switch users"
else
    start user-lock
    chown nobody "$row/logs"
    seq 1 3 >"$row/logs/a.log" && chown nobody "$row/logs/a.log"
    : >"$row/logs/a.log.rotate.lock" && chown nobody "$row/logs/a.log.rotate.lock" &&
        chmod 600 "$row/logs/a.log.rotate.lock"
    config "$row/logs/a.log {
    rotate 2
}"
    # Held as the user's own run would hold it.
    (
        flock -x 9 && run -f
        echo $? >"$row/status"
    ) 9>>"$row/logs/a.log.rotate.lock"
    need "status $(cat "$row/status"), want 1: $(cat "$row/out")" [ "$(cat "$row/status")" = 1 ]
    need "the user's lock is not told: $(cat "$row/out")" said "a.log.rotate.lock is locked"
    need "root rotated the log while its user's run held it" hasnt a.log.1
    report "a root run with a user's rights takes that user's lock"
fi

summary

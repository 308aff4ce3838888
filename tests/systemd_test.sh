#!/usr/bin/env bash
# The Debian package's rotation under a real systemd: a minimal Debian 12,
# made with mmdebstrap and booted with systemd-nspawn, gets the package
# installed as a user would, and its timer enabled and its service started
# as the README says. What the unit's hardening, its capabilities and its
# exit statuses do to the rotation only shows there.
# Needs root, mmdebstrap, systemd-nspawn and network access to a Debian
# mirror the first time (the root is kept in /var/cache/copytrunc-ci, or
# $COPYTRUNC_NSPAWN_CACHE, and remade after a week). Without them every row
# is skipped, and with CI=true a skip counts as a failure.
# Usage: systemd_test.sh copytrunc_VERSION_ARCH.deb|DIR (the one .deb in DIR)
set -uo pipefail

deb=${1:-}
[ ! -d "$deb" ] || deb=$(find "$deb" -maxdepth 1 -name 'copytrunc_*.deb')
if [ $# -ne 1 ] || [ ! -f "$deb" ]; then
    echo "usage: $0 copytrunc_VERSION_ARCH.deb|DIR (the one .deb in DIR)" >&2
    exit 2
fi
deb=$(readlink -f "$deb")
cache_dir=${COPYTRUNC_NSPAWN_CACHE:-/var/cache/copytrunc-ci}
cached_root=$cache_dir/bookworm-systemd.tar

# A row's checks are "need WHY COMMAND...", then "report NAME" (tests/lib.sh).
. "$(dirname "$0")/lib.sh"

if [ "$(id -u)" -ne 0 ]; then
    skip "all rows" "not root: booting a container needs root"
    summary
    exit
fi
for tool in mmdebstrap systemd-nspawn nsenter; do
    if ! command -v "$tool" >/dev/null; then
        skip "all rows" "$tool is not installed (packages mmdebstrap, systemd-container, util-linux)"
        summary
        exit
    fi
done

# On disk, not in /tmp, which may be a tmpfs: the root takes some 200 MB.
w=$(mktemp -d /var/tmp/copytrunc-systemd.XXXXXX) || exit 1
root=$w/root
nspawn_pid=
cleanup() {
    trap '' INT TERM
    if [ -n "$nspawn_pid" ] && kill -0 "$nspawn_pid" 2>/dev/null; then
        # nspawn hands SIGTERM to the container's systemd as a request to
        # shut down.
        kill -TERM "$nspawn_pid"
        for _ in $(seq 60); do
            kill -0 "$nspawn_pid" 2>/dev/null || break
            sleep 0.5
        done
        kill -KILL "$nspawn_pid" 2>/dev/null
        wait "$nspawn_pid" 2>/dev/null
    fi
    rm -rf "$w"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# The root, from the cache when it is there and less than a week old.
if [ -z "$(find "$cached_root" -mtime -7 2>/dev/null)" ]; then
    mkdir -p "$cache_dir"
    if ! mmdebstrap --quiet --format=tar --variant=minbase --include=systemd,systemd-sysv,dbus bookworm \
        "$cached_root.$$" >"$w/mmdebstrap.log" 2>&1; then
        rm -f "$cached_root.$$"
        skip "all rows" "mmdebstrap could not make a Debian 12 root: $(tail -n 3 "$w/mmdebstrap.log" | tr '\n' ' ')"
        summary
        exit
    fi
    mv -f "$cached_root.$$" "$cached_root"
fi
mkdir "$root" && tar -C "$root" -xf "$cached_root" || {
    fail "all rows" "cannot unpack $cached_root"
    summary
    exit
}

# Plain "systemd-nspawn -b" registers the machine with systemd-machined over
# D-Bus, which a build machine may well not run.
systemd-nspawn --quiet --keep-unit --register=no --console=pipe -b -D "$root" \
    --machine="copytrunc-test-$$" </dev/null >"$w/nspawn.log" 2>&1 &
nspawn_pid=$!
leader=
for _ in $(seq 100); do
    leader=$(pgrep -P "$nspawn_pid" -x systemd) && break
    kill -0 "$nspawn_pid" 2>/dev/null || break
    sleep 0.1
done
# Runs a command in the container, with the environment a login would have
# there rather than this one's.
inside() {
    nsenter -t "$leader" -a env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"
}
state=
if [ -n "$leader" ]; then
    for _ in $(seq 120); do
        state=$(inside systemctl is-system-running 2>/dev/null)
        case $state in running | degraded) break ;; esac
        sleep 0.5
    done
fi
case $state in
    running) ;;
    degraded)
        echo "note: the container booted degraded: $(inside systemctl --failed --plain --no-legend | tr '\n' ' ')"
        ;;
    *)
        skip "all rows" "systemd-nspawn could not boot the root (state '${state:-none}'): $(tail -n 5 "$w/nspawn.log" | tr '\n' ' ')"
        summary
        exit
        ;;
esac

unit_of() { echo "copytrunc-rotate@$(systemd-escape --path "$1")"; }
# Enables the rotation of a log as the README says. Its timer also keeps the
# service loaded between runs: systemd forgets an unreferenced unit that
# ended well, and with it the Result and exit status of its last run.
enable_rotation() { inside systemctl enable --quiet --now "$1.timer"; }
prop() { inside systemctl show -p "$2" --value "$1"; }
not() { ! "$@"; }
# What the last run of UNIT printed, from the journal, which may take a moment
# to file it.
journal_of() {
    local id out
    id=$(prop "$1" InvocationID)
    for _ in $(seq 20); do
        out=$(inside journalctl --no-pager -o cat "_SYSTEMD_INVOCATION_ID=$id")
        case $out in *"rotate: "*) break ;; esac
        sleep 0.1
    done
    printf '%s\n' "$out"
}

# The package, as a user installs it.
name="apt-get install ./copytrunc_*.deb enables no unit"
cp "$deb" "$root/root/" || why="cannot copy the package into the root"
out=$(inside apt-get install -y -q "/root/${deb##*/}" 2>&1)
need "apt-get install failed: $(tail -n 3 <<<"$out" | tr '\n' ' ')" inside dpkg-query -W copytrunc >/dev/null
loaded=$(inside systemctl list-units --all --plain --no-legend 'copytrunc*')
need "the package started something: $loaded" [ -z "$loaded" ]
enabled=$(inside systemctl list-unit-files --state=enabled --plain --no-legend 'copytrunc*')
need "the package enabled something: $enabled" [ -z "$enabled" ]
etc=$(inside dpkg -L copytrunc | grep '^/etc')
need "the package puts files in /etc (cron reads /etc/cron.d as it is): $etc" [ -z "$etc" ]
need "the service unit is not where systemd finds it" \
    inside systemctl cat copytrunc-rotate@x.service >/dev/null
report "$name"
if ((failed)); then
    summary
    exit
fi

# The users of the rows: app owns most logs, slog stands for Ubuntu's syslog
# (its group may write /var/log there, and it is in group adm, which
# owns the logs).
inside useradd --system --user-group --create-home --home-dir /home/app app
inside useradd --system --user-group --groups adm slog

# The live writer's log: numbered lines, one write each, as app, in /var/log.
live=/var/log/app.log
lu=$(unit_of "$live")
inside install -o app -g app -m 0640 /dev/null "$live"
inside systemd-run --quiet --unit=copytrunc-test-writer --uid=app /bin/sh -c \
    "i=0; while :; do i=\$((i + 1)); echo \"\$i\"; [ \$((i % 20)) -ne 0 ] || sleep 0.01; done >>$live"

name="systemctl enable --now $lu.timer: listed by systemctl list-timers"
out=$(inside systemctl enable --now "$lu.timer" 2>&1)
need "enable failed: $out" inside systemctl is-enabled --quiet "$lu.timer"
need "the timer is not active" inside systemctl is-active --quiet "$lu.timer"
timers=$(inside systemctl list-timers --all --no-pager --plain)
need "list-timers does not show the timer and its service: $timers" \
    grep -q "$lu\.timer *$lu\.service" <<<"$timers"
report "$name"

name="systemd-analyze security: exposure 2.0 or lower"
score=$(inside systemd-analyze security --no-pager "$lu.service" 2>&1 | sed -n 's/.*Overall exposure level for .*: \([0-9.]*\).*/\1/p')
need "no exposure score read (got '$score')" [ -n "$score" ]
need "exposure $score" awk -v s="${score:-99}" 'BEGIN { exit !(s <= 2.0) }'
[ -z "$score" ] || name="systemd-analyze security: exposure $score, 2.0 or lower"
report "$name"

# Eight rotations under the writer, kept whole by a drop-in (KEEP=20) so that
# every line written can be accounted for.
name="8 starts under a live writer: every one a success, every generation passes gzip -t, no line lost, doubled or reordered inside a file"
inside mkdir -p "/etc/systemd/system/$lu.service.d"
printf '[Service]\nEnvironment=KEEP=20\n' >"$root/etc/systemd/system/$lu.service.d/keep.conf"
inside systemctl daemon-reload
for i in $(seq 8); do
    sleep 0.3
    need "start $i: systemctl start failed" inside systemctl start "$lu.service" 2>/dev/null
    result=$(prop "$lu.service" Result) status=$(prop "$lu.service" ExecMainStatus)
    need "start $i: Result=$result ExecMainStatus=$status" [ "$result/$status" = success/0 ]
done
inside systemctl stop copytrunc-test-writer
for n in $(seq 8); do
    need "$live.$n.gz fails gzip -t" inside gzip -t "$live.$n.gz" 2>/dev/null
done
need "more than 8 generations: $(inside ls /var/log | tr '\n' ' ')" inside test ! -e "$live.9.gz"
# Oldest first, one file after another: numbers rise by one inside a file;
# between files a few may be missing (the moment of the emptying, which the
# manual page describes), none repeated. A file that ended inside a line
# would show as a line that is no number, or out of order.
inside sh -c "for n in 8 7 6 5 4 3 2 1; do zcat $live.\$n.gz; printf '\\nend\\n'; done; cat $live" >"$w/lines" 2>&1
verdict=$(awk '
    $0 == "" { next }
    $0 == "end" { file++; boundary = 1; next }
    $0 !~ /^[0-9]+$/ { print "line " NR " is not a number: " $0; bad = 1; exit }
    {
        n = $0 + 0
        if (last && n <= last) { print "line " n " after line " last; bad = 1; exit }
        if (last && n != last + 1) {
            if (!boundary) { print "lines " last + 1 "-" n - 1 " lost inside file " file + 1; bad = 1; exit }
            lost += n - last - 1
        }
        last = n; boundary = 0; total++
    }
    END { if (!bad) print total " lines, " lost + 0 " lost at an emptying"; exit bad }' "$w/lines")
need "$verdict" [ $? -eq 0 ]
need "the writer wrote too little to tell ($verdict)" [ "${verdict%% *}" -ge 1000 ] 2>/dev/null
report "$name${verdict:+ ($verdict)}"

# A log of each kind the rotation must handle. Row: what, the log, its owner
# (user:group), its mode, and its directory's owner and mode (the
# directory is made when missing).
rows=(
    "a log in /var/log|/var/log/plain.log|app:app|0640|"
    "a log in a directory its user owns (LogsDirectory=)|/var/log/app/app.log|app:app|0640|app:app 0750"
    "a log in a group-writable directory (Ubuntu's root:syslog 0775)|/var/log/ubuntu/syslog|slog:adm|0640|root:slog 0775"
    "a log in /opt|/opt/app/app.log|app:app|0644|root:root 0755"
    "a log in a home directory|/home/app/app.log|app:app|0600|"
    "a log in a sticky /tmp|/tmp/app.log|app:app|0600|"
    "a log whose name needs escaping|/var/log/web app-1.log|app:app|0640|"
)
for row in "${rows[@]}"; do
    IFS='|' read -r what log owner mode dirspec <<<"$row"
    u=$(unit_of "$log")
    name="$what: $u.service rotates it"
    dir=${log%/*}
    if [ -n "$dirspec" ]; then
        inside mkdir -p "$dir"
        inside chown "${dirspec% *}" "$dir"
        inside chmod "${dirspec#* }" "$dir"
    fi
    inside sh -c 'seq 1 100 >"$1" && chown "$2" "$1" && chmod "$3" "$1"' sh "$log" "$owner" "$mode"
    enable_rotation "$u"
    inside systemctl start "$u.service" 2>/dev/null
    result=$(prop "$u.service" Result) status=$(prop "$u.service" ExecMainStatus)
    need "Result=$result ExecMainStatus=$status: $(journal_of "$u.service" | grep '^rotate: ' | tr '\n' ' ')" \
        [ "$result/$status" = success/0 ]
    need "$log is not left empty" inside test -f "$log" -a ! -s "$log"
    need "$log.1.gz fails gzip -t" inside gzip -t "$log.1.gz" 2>/dev/null
    need "$log.1.gz does not hold the log's lines" \
        inside sh -c '[ "$(zcat "$1")" = "$(seq 1 100)" ]' sh "$log.1.gz"
    need "$log.1 is left" inside test ! -e "$log.1"
    got=$(inside stat -c '%U:%G %a' "$log.1.gz" 2>&1)
    need "$log.1.gz is $got, not the log's $owner ${mode#0}" [ "$got" = "$owner ${mode#0}" ]
    report "$name"
done

# In a directory its user owns, every step runs as that user: what the run
# creates there is that user's, and a LOG.1 that user planted pointing at a
# file only root may read is never read.
safe=/var/log/app/app.log
su=$(unit_of "$safe")
name="a directory its user owns: the lock file is the user's, not root's"
got=$(inside stat -c %U "$safe.rotate.lock" 2>&1)
need "$safe.rotate.lock belongs to $got" [ "$got" = app ]
report "$name"

name="a directory its user owns: a planted LOG.1 symlink to a root-only file is not read"
inside sh -c 'echo "root secret" >/root/secret && chmod 0600 /root/secret'
inside sh -c 'echo fresh >"$1" && ln -s /root/secret "$1.1" && chown -h app:app "$1.1"' sh "$safe"
inside systemctl start "$su.service" 2>/dev/null
result=$(prop "$su.service" Result)
need "Result=$result, but the run should have refused" [ "$result" != success ]
leaked=$(inside sh -c 'for f in "$1".*.gz; do zcat "$f"; done' sh "$safe" 2>/dev/null | grep -c 'root secret')
need "the secret is in a generation" [ "$leaked" -eq 0 ]
need "/root/secret changed" inside sh -c '[ "$(cat /root/secret)" = "root secret" ]'
report "$name"
inside rm -f "$safe.1"

# A run (cron's, or one by hand) holding the log's lock: the service did
# nothing, and says so without failing.
held=/opt/app/app.log
hu=$(unit_of "$held")
name="an overlapping run holds the lock: Result=success, nothing done"
inside sh -c 'echo "kept" >"$1"' sh "$held"
out=$(inside flock "$held.rotate.lock" sh -c 'systemctl start "$1" && echo started' sh "$hu.service" 2>&1)
need "systemctl start failed: $out" [ "$out" = started ]
result=$(prop "$hu.service" Result) status=$(prop "$hu.service" ExecMainStatus)
need "Result=$result ExecMainStatus=$status, not success/75" [ "$result/$status" = success/75 ]
need "the log was rotated anyway" inside grep -qx kept "$held"
need "$held.2.gz was made" inside test ! -e "$held.2.gz"
need "the journal does not say another rotation is running" \
    grep -q 'another rotation' <<<"$(journal_of "$hu.service")"
report "$name"

name="six starts in a row are all run, none refused by a start limit"
for i in $(seq 6); do
    need "start $i: systemctl start failed" inside systemctl start "$hu.service" 2>/dev/null
done
result=$(prop "$hu.service" Result)
need "Result=$result" [ "$result" = success ]
report "$name"

name="a missing log: the service fails, and the journal says the log is missing"
missing=/var/log/missing.log
mu=$(unit_of "$missing")
enable_rotation "$mu"
need "systemctl start succeeded" not inside systemctl start "$mu.service" 2>/dev/null
result=$(prop "$mu.service" Result) status=$(prop "$mu.service" ExecMainStatus)
need "Result=$result ExecMainStatus=$status, not exit-code/1" [ "$result/$status" = exit-code/1 ]
said=$(journal_of "$mu.service" | grep '^rotate: ')
need "the journal says: '$said'" grep -qiE "^rotate: $missing: (does not exist|no such file|missing)" <<<"$said"
need "something was made for it: $(inside ls /var/log | grep missing | tr '\n' ' ')" \
    [ -z "$(inside ls /var/log | grep -F missing.log.)" ]
report "$name"

name="an empty log is left alone: Result=success, no generation made"
empty=/var/log/empty.log
eu=$(unit_of "$empty")
enable_rotation "$eu"
inside install -o app -g app -m 0640 /dev/null "$empty"
need "systemctl start failed" inside systemctl start "$eu.service" 2>/dev/null
result=$(prop "$eu.service" Result) status=$(prop "$eu.service" ExecMainStatus)
need "Result=$result ExecMainStatus=$status" [ "$result/$status" = success/0 ]
need "$empty.1.gz was made" inside test ! -e "$empty.1.gz"
need "$empty is gone" inside test -f "$empty"
report "$name"

name="ROTATE_EMPTY=1 in a drop-in: the empty log is rotated"
inside mkdir -p "/etc/systemd/system/$eu.service.d"
printf '[Service]\nEnvironment=ROTATE_EMPTY=1\n' >"$root/etc/systemd/system/$eu.service.d/empty.conf"
inside systemctl daemon-reload
need "systemctl start failed" inside systemctl start "$eu.service" 2>/dev/null
result=$(prop "$eu.service" Result)
need "Result=$result" [ "$result" = success ]
need "$empty.1.gz is not an empty generation" \
    inside sh -c 'gzip -t "$1" && [ -z "$(zcat "$1")" ]' sh "$empty.1.gz" 2>/dev/null
report "$name"

summary

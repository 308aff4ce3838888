#!/usr/bin/env bash
# The Debian package under a real systemd: a minimal Debian 12 with nginx,
# curl, rsyslog and logrotate, made with mmdebstrap and booted with
# systemd-nspawn, gets the package installed as a user would. Then the
# per-log template units, and the configured rotation through the unit the
# package ships and its timer starts: an admin's tasks, each from a file in
# /etc/copytrunc/rotate.d alone, Debian's own logrotate snippets, a 5 GiB log
# under a writer, and the package's removal. What the units' hardening,
# their exit statuses, the journal and the hooks' reach do to a rotation
# only shows there.
# Needs root, mmdebstrap, systemd-nspawn and network access to a Debian
# mirror the first time (the root is kept in /var/cache/copytrunc-ci, or
# $COPYTRUNC_NSPAWN_CACHE, and remade after a week), and some 12 GB free in
# /var/tmp for the big log. Without them every row is skipped, and with
# CI=true a skip counts as a failure.
# Usage: systemd_test.sh copytrunc_VERSION_ARCH.deb|DIR (the one .deb in DIR)
set -uo pipefail

deb=${1:-}
[ ! -d "$deb" ] || deb=$(find "$deb" -maxdepth 1 -name 'copytrunc_*.deb')
if [ $# -ne 1 ] || [ ! -f "$deb" ]; then
    echo "usage: $0 copytrunc_VERSION_ARCH.deb|DIR (the one .deb in DIR)" >&2
    exit 2
fi
deb=$(readlink -f "$deb")
# What the root holds besides minbase: the programs whose logs and hooks the
# admin's tasks use. The cache's name carries the list, so that a root made
# with another list is never reused.
packages=systemd,systemd-sysv,dbus,nginx,curl,rsyslog,logrotate
cache_dir=${COPYTRUNC_NSPAWN_CACHE:-/var/cache/copytrunc-ci}
cached_root=$cache_dir/bookworm-$(cksum <<<"$packages" | cut -d' ' -f1).tar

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

# On disk, not in /tmp, which may be a tmpfs: the root takes some 300 MB, and
# the big log's row 10 GB more for a while.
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
    if ! mmdebstrap --quiet --format=tar --variant=minbase --include="$packages" bookworm \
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
# D-Bus, which a build machine may well not run. A network of its own (only
# lo) lets nginx have port 80 whatever the host listens on; the package's
# dependencies are all in the root already.
systemd-nspawn --quiet --keep-unit --register=no --private-network --console=pipe -b -D "$root" \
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
# Debian's own logrotate would rotate nginx's and rsyslog's logs at midnight,
# under the rows' feet; its files stay, for the warning that names them.
inside systemctl stop logrotate.timer

unit_of() { echo "copytrunc-rotate@$(systemd-escape --path "$1")"; }
# Enables the rotation of a log as the manual page says. Its timer also
# keeps the service loaded between runs: systemd forgets an unreferenced
# unit that ended well, and with it the Result and exit status of its last
# run.
enable_rotation() { inside systemctl enable --quiet --now "$1.timer"; }
prop() { inside systemctl show -p "$2" --value "$1"; }
not() { ! "$@"; }
# The journal's time just past its last entry, before a run: the run's lines
# are the ones since. (--after-cursor, with matches, finds nothing in
# systemd 252.)
mark() {
    local t
    inside journalctl --sync
    t=$(inside journalctl -q -n 1 -o export | sed -n 's/^__REALTIME_TIMESTAMP=//p')
    t=$((${t:-0} + 1))
    since=@$((t / 1000000)).$(printf %06d $((t % 1000000)))
}
# What UNIT's run said since the mark, as an admin reads it
# (journalctl -u), with the lines of its scripts' own tools (logger) left
# out; only those about LOG when given, one message a line.
journal_since() { # UNIT [LOG]
    inside journalctl --sync
    inside journalctl --no-pager -q -o cat --since="$since" -u "$1" -t copytrunc-rotate |
        awk -v log_="${2-}" 'log_ == "" || index($0, log_ ": ") == 1'
}
# Starts UNIT and waits for its run to end; sets started (systemctl's
# status), result, status and said (the run's lines).
start() { # UNIT
    mark
    inside systemctl start "$1" 2>/dev/null
    started=$?
    result=$(prop "$1" Result) status=$(prop "$1" ExecMainStatus)
    said=$(journal_since "$1")
}
# Lines numbered 1, 2, ... as a writer appended them, oldest file first, each
# file followed by a line "end": numbers rise by one inside a file; where one
# file ends and the next begins, at an emptying, one may be missing (the
# write of the one call between the last look and the emptying), none
# repeated. A file that ended inside a line would show as a line that is no
# number, or out of order. Prints the count, or what is wrong.
account() { # FILE
    awk '
        $0 == "" { next }
        $0 == "end" { file++; boundary = 1; next }
        $0 !~ /^[0-9]+$/ { print "line " NR " is not a number: " $0; bad = 1; exit }
        {
            n = $0 + 0
            if (last && n <= last) { print "line " n " after line " last; bad = 1; exit }
            gap = n - (last ? last : 0) - 1
            if (gap > 0) {
                if (!boundary) { print "lines " n - gap "-" n - 1 " lost inside file " file + 1; bad = 1; exit }
                if (gap > 1) { print "lines " n - gap "-" n - 1 " lost at one emptying"; bad = 1; exit }
                lost += gap
            }
            last = n; boundary = 0; total++
        }
        END { if (!bad) print total " lines, " lost + 0 " lost at an emptying, last " last + 0; exit bad }' "$1"
}

# --- The package, as a user installs it ---------------------------------------

name="apt-get install ./copytrunc_*.deb: copytrunc-rotate.timer enabled and waiting, no service started"
cp "$deb" "$root/root/" || why="cannot copy the package into the root"
out=$(inside apt-get install -y -q "/root/${deb##*/}" 2>&1)
need "apt-get install failed: $(tail -n 3 <<<"$out" | tr '\n' ' ')" inside dpkg-query -W copytrunc >/dev/null
enabled=$(inside systemctl list-unit-files --state=enabled --plain --no-legend 'copytrunc*' | awk '{ print $1 }')
need "enabled: '$(echo $enabled)', not copytrunc-rotate.timer alone" [ "$enabled" = copytrunc-rotate.timer ]
active=$(inside systemctl list-units --all --state=active,activating,failed --plain --no-legend 'copytrunc*' | awk '{ print $1 }')
need "active or failed: '$(echo $active)', not copytrunc-rotate.timer alone" [ "$active" = copytrunc-rotate.timer ]
need "the timer is not waiting: $(prop copytrunc-rotate.timer SubState)" \
    [ "$(prop copytrunc-rotate.timer SubState)" = waiting ]
# Unless the hour struck right then, which would be the timer's own doing.
need "copytrunc-rotate.service was started by the install" \
    [ -z "$(prop copytrunc-rotate.service InvocationID)" -o -n "$(prop copytrunc-rotate.timer LastTriggerUSecMonotonic | tr -d 0)" ]
timers=$(inside systemctl list-timers --all --no-pager --plain)
need "list-timers does not show the timer and its service: $timers" \
    grep -q 'copytrunc-rotate\.timer *copytrunc-rotate\.service' <<<"$timers"
need "/usr/bin/copytrunc-rotate is not installed" inside test -x /usr/bin/copytrunc-rotate
need "/usr/libexec/copytrunc/rotate is still installed" inside test ! -e /usr/libexec/copytrunc/rotate
need "/etc/copytrunc/rotate.conf is not a conffile: $(inside dpkg-query -W -f='${Conffiles}' copytrunc)" \
    grep -q '^ */etc/copytrunc/rotate.conf ' <<<"$(inside dpkg-query -W -f='${Conffiles}\n' copytrunc)"
need "/etc/copytrunc/rotate.d is not an empty directory: $(inside ls -A /etc/copytrunc/rotate.d 2>&1)" \
    inside sh -c '[ -d /etc/copytrunc/rotate.d ] && [ -z "$(ls -A /etc/copytrunc/rotate.d)" ]'
need "the template copytrunc-rotate@.service is not where systemd finds it" \
    inside systemctl cat copytrunc-rotate@x.service >/dev/null
report "$name"
if ((failed)); then
    summary
    exit
fi
# The rows start the configured runs themselves: one the timer started on
# the hour would rotate what was due in the middle of a row. It is started
# again before the package's removal, which must stop it.
inside systemctl stop copytrunc-rotate.timer

# The users of the rows: app owns most logs, slog stands for Ubuntu's syslog
# (its group may write /var/log there, and it is in group adm, which
# owns the logs).
inside useradd --system --user-group --create-home --home-dir /home/app app
inside useradd --system --user-group --groups adm slog

# --- The per-log template ------------------------------------------------------

# The live writer's log: numbered lines, one write each, as app, in /var/log.
live=/var/log/app.log
lu=$(unit_of "$live")
inside install -o app -g app -m 0640 /dev/null "$live"
inside systemd-run --quiet --unit=rotatetest-writer --uid=app /bin/sh -c \
    "i=0; while :; do i=\$((i + 1)); echo \"\$i\"; [ \$((i % 20)) -ne 0 ] || sleep 0.01; done >>$live"

name="systemctl enable --now $lu.timer: listed by systemctl list-timers"
out=$(inside systemctl enable --now "$lu.timer" 2>&1)
need "enable failed: $out" inside systemctl is-enabled --quiet "$lu.timer"
need "the timer is not active" inside systemctl is-active --quiet "$lu.timer"
timers=$(inside systemctl list-timers --all --no-pager --plain)
need "list-timers does not show the timer and its service: $timers" \
    grep -q "$lu\.timer *$lu\.service" <<<"$timers"
report "$name"

# Reads "Overall exposure level" of UNIT into score.
exposure() { # UNIT
    score=$(inside systemd-analyze security --no-pager "$1" 2>&1 |
        sed -n 's/.*Overall exposure level for .*: \([0-9.]*\).*/\1/p')
}
exposure "$lu.service"
name="systemd-analyze security of the template: exposure ${score:-unread}, 2.0 or lower"
need "no exposure score read" [ -n "$score" ]
need "exposure $score" awk -v s="${score:-99}" 'BEGIN { exit !(s <= 2.0) }'
report "$name"

# Eight rotations under the writer, kept whole by a drop-in (KEEP=20) so that
# every line written can be accounted for.
name="8 starts under a live writer: every one a success, every generation passes gzip -t, no line lost but at an emptying, none doubled or reordered"
inside mkdir -p "/etc/systemd/system/$lu.service.d"
printf '[Service]\nEnvironment=KEEP=20\n' >"$root/etc/systemd/system/$lu.service.d/keep.conf"
inside systemctl daemon-reload
for i in $(seq 8); do
    sleep 0.3
    start "$lu.service"
    need "start $i: Result=$result ExecMainStatus=$status: $said" [ "$started/$result/$status" = 0/success/0 ]
done
inside systemctl stop rotatetest-writer
for n in $(seq 8); do
    need "$live.$n.gz fails gzip -t" inside gzip -t "$live.$n.gz" 2>/dev/null
done
need "more than 8 generations: $(inside ls /var/log | tr '\n' ' ')" inside test ! -e "$live.9.gz"
inside sh -c "for n in 8 7 6 5 4 3 2 1; do zcat $live.\$n.gz; echo end; done; cat $live" >"$w/lines" 2>&1
verdict=$(account "$w/lines")
need "$verdict" [ $? -eq 0 ]
need "the writer wrote too little to tell ($verdict)" [ "${verdict%% *}" -ge 1000 ] 2>/dev/null
report "$name" "$verdict"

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
    start "$u.service"
    need "Result=$result ExecMainStatus=$status: $(tr '\n' ' ' <<<"$said")" [ "$result/$status" = success/0 ]
    need "the journal does not say what was moved: '$said'" \
        grep -qE "^$log: moved 292 B into $log\.1\.gz, [0-9]+ B, in [0-9.]+ s$" <<<"$said"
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
name="a directory its user owns: the lock file beside the log is the user's, not root's"
got=$(inside stat -c '%U %a' "$safe.rotate.lock" 2>&1)
need "$safe.rotate.lock is $got" [ "$got" = "app 600" ]
report "$name"

name="a directory its user owns: a planted LOG.1 symlink to a root-only file is not read"
inside sh -c 'echo "root secret" >/root/secret && chmod 0600 /root/secret'
inside sh -c 'echo fresh >"$1" && ln -s /root/secret "$1.1" && chown -h app:app "$1.1"' sh "$safe"
start "$su.service"
need "Result=$result, but the run should have refused" [ "$result" != success ]
need "the journal does not say the copy is not read: '$said'" grep -q "$safe\.1 is a symbolic link.* it is not read" <<<"$said"
leaked=$(inside sh -c 'for f in "$1".*.gz; do zcat "$f"; done' sh "$safe" 2>/dev/null | grep -c 'root secret')
need "the secret is in a generation" [ "$leaked" -eq 0 ]
need "/root/secret changed" inside sh -c '[ "$(cat /root/secret)" = "root secret" ]'
report "$name"
inside rm -f "$safe.1"

# The user's own rotation (a cron job of theirs) holding the lock beside the
# log: the root run takes that lock too, with the user's rights, so it did
# nothing, and says so without failing.
name="the user's rotation holds the lock beside the log: Result=success, status 75, nothing done"
inside sh -c 'echo "kept" >"$1"' sh "$safe"
mark
out=$(inside flock "$safe.rotate.lock" sh -c 'systemctl start "$1" && echo started' sh "$su.service" 2>&1)
need "systemctl start failed: $out" [ "$out" = started ]
result=$(prop "$su.service" Result) status=$(prop "$su.service" ExecMainStatus)
need "Result=$result ExecMainStatus=$status, not success/75" [ "$result/$status" = success/75 ]
need "the log was rotated anyway" inside grep -qx kept "$safe"
need "$safe.2.gz was made" inside test ! -e "$safe.2.gz"
said=$(journal_since "$su.service" "$safe")
need "the journal does not say another rotation is running: '$said'" \
    grep -qx "$safe: another rotation of it is running ($safe.rotate.lock is locked); nothing done" <<<"$said"
report "$name"

name="six starts in a row are all run, none refused by a start limit"
for i in $(seq 6); do
    inside sh -c 'echo "line $2" >>"$1"' sh "$safe" "$i"
    start "$su.service"
    need "start $i: $result/$status: $said" [ "$started/$result/$status" = 0/success/0 ]
done
result=$(prop "$su.service" Result)
need "Result=$result" [ "$result" = success ]
need "six starts did not make six generations" inside test -e "$safe.7.gz"
report "$name"

name="a missing log: the service fails, and the journal says the log does not exist"
missing=/var/log/missing.log
mu=$(unit_of "$missing")
enable_rotation "$mu"
start "$mu.service"
need "systemctl start succeeded" [ "$started" -ne 0 ]
need "Result=$result ExecMainStatus=$status, not exit-code/1" [ "$result/$status" = exit-code/1 ]
need "the journal says: '$said'" [ "$said" = "$missing: does not exist" ]
need "something was made for it: $(inside ls /var/log | grep missing | tr '\n' ' ')" \
    [ -z "$(inside ls /var/log | grep -F missing.log.)" ]
report "$name"

name="an empty log is left alone: Result=success, no generation made, nothing said"
empty=/var/log/empty.log
eu=$(unit_of "$empty")
enable_rotation "$eu"
inside install -o app -g app -m 0640 /dev/null "$empty"
start "$eu.service"
need "systemctl start failed" [ "$started" -eq 0 ]
need "Result=$result ExecMainStatus=$status" [ "$result/$status" = success/0 ]
need "$empty.1.gz was made" inside test ! -e "$empty.1.gz"
need "$empty is gone" inside test -f "$empty"
need "the journal says: '$said'" [ -z "$said" ]
report "$name"

name="ROTATE_EMPTY=1 in a drop-in: the empty log is rotated into an empty generation"
inside mkdir -p "/etc/systemd/system/$eu.service.d"
printf '[Service]\nEnvironment=ROTATE_EMPTY=1\n' >"$root/etc/systemd/system/$eu.service.d/empty.conf"
inside systemctl daemon-reload
start "$eu.service"
need "Result=$result" [ "$result" = success ]
need "$empty.1.gz is not an empty generation" \
    inside sh -c 'gzip -t "$1" && [ -z "$(zcat "$1")" ]' sh "$empty.1.gz" 2>/dev/null
need "the journal says: '$said'" grep -qE "^$empty: moved 0 B into $empty\.1\.gz" <<<"$said"
report "$name"

# --- The configured rotation ---------------------------------------------------

cu=copytrunc-rotate.service
exposure "$cu"
# Hooks reload services, signal daemons and log: the unit cannot be shut in
# as tightly as the template, but no further than this.
name="systemd-analyze security of $cu: exposure ${score:-unread}, 4.0 or lower"
need "no exposure score read" [ -n "$score" ]
need "exposure $score" awk -v s="${score:-99}" 'BEGIN { exit !(s <= 4.0) }'
report "$name"
cu_score=$score

# Each admin task is a file in /etc/copytrunc/rotate.d, removed after its
# rows: a run reads every file there, and with --force would rotate the
# other tasks' logs too.
snippet() { # NAME, the file's text on standard input
    cat >"$root/etc/copytrunc/rotate.d/$1" && chmod 0644 "$root/etc/copytrunc/rotate.d/$1"
}
# Starts the shipped unit, as the timer does, or (with -f) as it is told to
# rotate every log now, with a drop-in the way an admin would; sets result,
# status and said (its journal lines).
force_dropin=/etc/systemd/system/$cu.d/force.conf
configured_run() { # [-f]
    if [ "${1:-}" = -f ]; then
        inside mkdir -p "${force_dropin%/*}"
        printf '[Service]\nExecStart=\nExecStart=/usr/bin/copytrunc-rotate --force\n' >"$root$force_dropin"
        inside systemctl daemon-reload
    fi
    start "$cu"
    if [ "${1:-}" = -f ]; then
        inside rm -f "$force_dropin"
        inside systemctl daemon-reload
    fi
}
# "Result/status: the journal's lines", for a row's reason.
run_said() { echo "$result/$status: $(tr '\n' '|' <<<"$said")"; }

# (a) nginx's access log while curl keeps requesting pages, each numbered in
# its URL: every request made is a line in the log or a generation, but at
# most one at each emptying.
access=/var/log/nginx/access.log
inside systemctl is-active --quiet nginx || inside systemctl start nginx
snippet nginx-access <<EOF
$access {
    daily
    rotate 5
    compress
    missingok
    notifempty
    postrotate
        nginx -s reopen
    endscript
}
EOF
inside sh -c ': >"$1"' sh "$access"
inside systemd-run --quiet --unit=rotatetest-curl /bin/sh -c \
    'i=0; while :; do i=$((i + 1)); curl -sf -o /dev/null "http://localhost/?n=$i" || exit 1; echo $i >/run/rotatetest-curl.count; done'
# The count curl's loop last wrote; a read in the middle of its write finds
# the file empty.
requests() {
    local n
    n=$(inside cat /run/rotatetest-curl.count 2>/dev/null)
    echo "${n:-0}"
}
# Waits until curl has made N more requests (or its loop ended).
more_requests() { # N
    local until=$(($(requests) + $1))
    for _ in $(seq 3000); do
        [ "$(requests)" -lt "$until" ] && inside systemctl is-active --quiet rotatetest-curl || return 0
        sleep 0.1
    done
}
name="nginx: 3 forced runs under live requests, each status 0, nginx told to reopen, the journal names /etc/logrotate.d/nginx"
more_requests 300
for i in 1 2 3; do
    configured_run -f
    need "run $i: $(run_said)" [ "$result/$status" = success/0 ]
    need "run $i: no line on the rotation of $access: $(run_said)" \
        grep -qE "^$access: moved [0-9.]+ [KM]?i?B into $access\.1\.gz, " <<<"$said"
    need "run $i: the journal does not warn that logrotate rotates it too: $(run_said)" \
        grep -qF "$access: logrotate rotates it too (/etc/logrotate.d/nginx)" <<<"$said"
    more_requests 300
done
need "curl's loop stopped: a request failed" inside systemctl is-active --quiet rotatetest-curl
inside systemctl stop rotatetest-curl
made=$(requests)
need "the generations are not access.log.1.gz to .3.gz: $(inside ls /var/log/nginx | tr '\n' ' ')" \
    inside sh -c 'test -f "$1.1.gz" -a -f "$1.2.gz" -a -f "$1.3.gz" -a ! -e "$1.4.gz"' sh "$access"
report "$name"

name="nginx: every request made ($made) is a line in access.log or its generations, but at most one at each emptying"
inside sh -c 'for f in "$1.3.gz" "$1.2.gz" "$1.1.gz"; do zcat "$f" | sed -n "s/.*GET \/?n=\([0-9]*\) .*/\1/p"; echo end; done
              sed -n "s/.*GET \/?n=\([0-9]*\) .*/\1/p" "$1"' sh "$access" >"$w/requests"
verdict=$(account "$w/requests")
need "$verdict" [ $? -eq 0 ]
logged_last=${verdict##* }
# The request in flight when curl was stopped may have been logged too.
need "$made requests made, but the logs end at $logged_last" [ "$logged_last" -ge "$made" -a "$logged_last" -le $((made + 1)) ]
need "too few requests to tell ($verdict)" [ "$made" -ge 1000 ]
report "$name" "$verdict"
# The unit's umask keeps what the rotation makes from others until it is a
# generation; then the generation is the log's, for those who read the log.
name="nginx: the generations have the log's owner, group and mode (www-data:adm 640)"
for f in "$access.1.gz" "$access.2.gz" "$access.3.gz"; do
    got=$(inside stat -c '%U:%G %a' "$f" 2>&1)
    need "$f is $got" [ "$got" = "www-data:adm 640" ]
done
report "$name"
inside rm -f /etc/copytrunc/rotate.d/nginx-access

# (b) Every log of a directory by a glob, expanded at each run: a log added
# later is rotated by the next one.
snippet multi <<'EOF'
/var/log/multi/*.log {
    weekly
    rotate 3
    compress
    notifempty
}
EOF
inside mkdir -p /var/log/multi
for l in a b c d e; do inside sh -c 'seq 1 50 >"$1"' sh "/var/log/multi/$l.log"; done
name="/var/log/multi/*.log: a forced run rotates its five logs"
configured_run -f
need "$(run_said)" [ "$result/$status" = success/0 ]
for l in a b c d e; do
    need "$l.log.1.gz does not hold its lines" \
        inside sh -c '[ "$(zcat "$1.1.gz")" = "$(seq 1 50)" ] && [ ! -s "$1" ]' sh "/var/log/multi/$l.log"
done
moved=$(grep -c '^/var/log/multi/[a-e]\.log: moved ' <<<"$said")
need "$moved lines of a rotation, not 5: $(run_said)" [ "$moved" -eq 5 ]
report "$name"
name="/var/log/multi/*.log: a sixth log added later is rotated by the next run, the five empty ones left alone"
inside sh -c 'seq 1 60 >/var/log/multi/f.log'
configured_run -f
need "$(run_said)" [ "$result/$status" = success/0 ]
need "f.log.1.gz does not hold its lines" \
    inside sh -c '[ "$(zcat /var/log/multi/f.log.1.gz)" = "$(seq 1 60)" ]'
need "an empty log was rotated (notifempty): $(inside ls /var/log/multi | tr '\n' ' ')" \
    [ -z "$(inside ls /var/log/multi | grep -F .2.gz)" ]
need "the journal's lines are not f.log's alone: $(run_said)" \
    [ "$(grep -c ': moved ' <<<"$said")/$(grep -c '^/var/log/multi/f\.log: moved ' <<<"$said")" = 1/1 ]
report "$name"
inside rm -f /etc/copytrunc/rotate.d/multi

# (c) By size alone, with no forcing: the timer's hourly run.
snippet sized <<'EOF'
/var/log/sized/*.log {
    size 100k
    rotate 2
    compress
}
EOF
inside mkdir -p /var/log/sized
inside sh -c 'seq 1 200 >/var/log/sized/small.log; seq 1 30000 >/var/log/sized/big.log'
name="size 100k: a log of 164.9 KiB is rotated, one of 692 B left alone"
configured_run
need "$(run_said)" [ "$result/$status" = success/0 ]
need "big.log.1.gz does not hold its lines" \
    inside sh -c '[ "$(zcat /var/log/sized/big.log.1.gz)" = "$(seq 1 30000)" ] && [ ! -s /var/log/sized/big.log ]'
need "small.log was touched: $(inside ls -l /var/log/sized | tr '\n' ' ')" \
    inside sh -c '[ "$(cat /var/log/sized/small.log)" = "$(seq 1 200)" ] && [ ! -e /var/log/sized/small.log.1.gz ]'
need "the journal's lines are not big.log's alone: $(run_said)" \
    grep -qx "/var/log/sized/big\.log: moved 164\.9 KiB into /var/log/sized/big\.log\.1\.gz, .*" <<<"$said"
need "the journal says more than the big log's line: $(run_said)" [ "$(wc -l <<<"$said")" -eq 1 ]
report "$name"
inside rm -f /etc/copytrunc/rotate.d/sized

# (d) Thirty days of dated generations: 30 made on the days before, as the
# hourly timer would have, and a last rotation recorded yesterday, in the
# state, so that today's first run finds the log due by the calendar.
daily=/var/log/daily/app.log
state=/var/lib/copytrunc/rotate.state
snippet daily <<EOF
$daily {
    daily
    rotate 30
    compress
    dateext
    dateformat -%Y%m%d
}
EOF
inside mkdir -p /var/log/daily
inside sh -c 'for d in $(seq 1 30); do echo "day -$d" | gzip >"$1-$(date -d "-$d day" +%Y%m%d).gz"; done
              echo today >"$1"' sh "$daily"
oldest=$daily-$(inside date -d "-30 day" +%Y%m%d).gz
inside sh -c '[ -s "$1" ] || echo "copytrunc-rotate state 1" >"$1"
              printf "\"%s\" %s\n" "$2" $(($(date +%s) - 86400)) >>"$1"' sh "$state" "$daily"
name="daily, dateext, dateformat -%Y%m%d, rotate 30: today's run makes $daily-YYYYMMDD.gz, and 30 are kept"
before=$(inside date +%Y%m%d)
configured_run
after=$(inside date +%Y%m%d)
need "$(run_said)" [ "$result/$status" = success/0 ]
need "the journal does not say $daily was moved into today's generation: $(run_said)" \
    grep -qE "^$daily: moved 6 B into $daily-($before|$after)\.gz, " <<<"$said"
need "today's generation does not hold the log's line" \
    inside sh -c '[ "$(zcat "$1-$2.gz" 2>/dev/null || zcat "$1-$3.gz")" = today ] && [ ! -s "$1" ]' \
    sh "$daily" "$before" "$after"
kept=$(inside sh -c 'ls "$1"-*.gz | wc -l' sh "$daily")
need "$kept generations kept, not 30" [ "$kept" -eq 30 ]
need "the oldest, $oldest, is still there" inside test ! -e "$oldest"
need "the one after the oldest is gone" inside test -e "$daily-$(inside date -d "-29 day" +%Y%m%d).gz"
report "$name"
name="daily: a second run on the same day leaves the log alone; a forced one says today's name is taken"
inside sh -c 'echo later >>"$1"' sh "$daily"
configured_run
need "$(run_said)" [ "$result/$status" = success/0 ]
need "the log was rotated twice in a day" inside grep -qx later "$daily"
need "the journal says: $(run_said)" [ -z "$said" ]
configured_run -f
need "forced: $(run_said)" [ "$result/$status" = success/0 ]
need "forced: the log lost its line" inside grep -qx later "$daily"
need "forced: the journal does not say today's name is taken: $(run_said)" \
    grep -qE "^$daily: not rotated: ${daily##*/}-($before|$after)\.gz exists already: " <<<"$said"
report "$name"
inside rm -f /etc/copytrunc/rotate.d/daily

# (e) Hooks: a reload of a service, a signal to a daemon by its pid file, a
# line to syslog; and a failing one, on its log's line. A small service
# stands for the daemon: it records each reload and each SIGUSR1.
cat >"$root/usr/local/bin/rotatetest-app" <<'EOF'
#!/bin/sh
echo $$ >/run/rotatetest-app.pid
trap 'echo usr1 >>/run/rotatetest-app.events' USR1
while :; do
    sleep 1 &
    wait $!
done
EOF
chmod 0755 "$root/usr/local/bin/rotatetest-app"
cat >"$root/etc/systemd/system/rotatetest-app.service" <<'EOF'
[Service]
ExecStart=/usr/local/bin/rotatetest-app
ExecReload=/bin/sh -c 'echo reload >>/run/rotatetest-app.events'
EOF
inside systemctl daemon-reload
inside systemctl start rotatetest-app
for _ in $(seq 100); do
    inside test -s /run/rotatetest-app.pid && break
    sleep 0.1
done
snippet hooks <<'EOF'
/var/log/hooks/app.log {
    weekly
    rotate 3
    postrotate
        systemctl reload rotatetest-app.service
        kill -USR1 $(cat /run/rotatetest-app.pid)
        logger -t rotatetest "rotated $1"
    endscript
}

/var/log/hooks/bad.log {
    weekly
    rotate 3
    postrotate
        echo "the reopen failed" >&2
        exit 3
    endscript
}
EOF
inside mkdir -p /var/log/hooks
inside sh -c 'seq 1 10 >/var/log/hooks/app.log; seq 1 20 >/var/log/hooks/bad.log'
configured_run -f
hooks_said=$said hooks_result=$result/$status
name="postrotate: systemctl reload, kill -USR1 \$(cat PIDFILE) and logger all reach their target"
need "app.log.1 does not hold its lines" \
    inside sh -c '[ "$(cat /var/log/hooks/app.log.1)" = "$(seq 1 10)" ] && [ ! -s /var/log/hooks/app.log ]'
for _ in $(seq 100); do
    inside grep -qx usr1 /run/rotatetest-app.events 2>/dev/null && break
    sleep 0.1
done
events=$(inside cat /run/rotatetest-app.events 2>&1 | tr '\n' ' ')
need "the service was not reloaded: events '$events'" inside grep -qx reload /run/rotatetest-app.events
need "the daemon got no SIGUSR1: events '$events'" inside grep -qx usr1 /run/rotatetest-app.events
logged=
for _ in $(seq 100); do
    logged=$(inside journalctl --no-pager -o cat -t rotatetest)
    [ -z "$logged" ] || break
    sleep 0.1
done
need "logger's line is not in the journal: '$logged'" [ "$logged" = "rotated /var/log/hooks/app.log" ]
report "$name"
name="a failing postrotate: said on its log's line, status 1, the log's data rotated and kept"
result=${hooks_result%/*} status=${hooks_result#*/} said=$hooks_said
need "not exit-code/1: $(run_said)" [ "$result/$status" = exit-code/1 ]
bad_said=$(journal_since "$cu" /var/log/hooks/bad.log)
need "bad.log's lines do not say its postrotate failed: '$bad_said'" \
    grep -qE '^/var/log/hooks/bad\.log: postrotate \(/etc/copytrunc/rotate\.d/hooks:[0-9]+\) failed with status 3$' <<<"$bad_said"
need "bad.log.1 does not hold its lines" \
    inside sh -c '[ "$(cat /var/log/hooks/bad.log.1)" = "$(seq 1 20)" ] && [ ! -s /var/log/hooks/bad.log ]'
need "the rotation of bad.log is not recorded in the state" inside grep -q '^"/var/log/hooks/bad.log" ' "$state"
report "$name"
inside rm -f /etc/copytrunc/rotate.d/hooks
inside systemctl stop rotatetest-app

# --- Debian's own snippets -----------------------------------------------------

# nginx's and rsyslog's files from /etc/logrotate.d, as the packages ship
# them, with copytruncate added, as the manual page's move from logrotate
# says: both run as written.
for f in nginx rsyslog; do
    sed 's/^{$/{\n\tcopytruncate/; s/^\(\/.*\) {$/\1 {\n\tcopytruncate/' "$root/etc/logrotate.d/$f" | snippet "$f"
done
# Two days' runs, forced: the second is the first that compresses a
# generation that delaycompress held back.
for day in 1 2; do
    name="Debian's logrotate snippets for nginx and rsyslog, with copytruncate: forced run $day, status 0, their logs rotated"
    need "copytruncate was not added to nginx's and rsyslog's: $(cat "$root"/etc/copytrunc/rotate.d/{nginx,rsyslog} | tr '\n\t' '| ')" \
        [ "$(cat "$root"/etc/copytrunc/rotate.d/{nginx,rsyslog} | grep -cx $'\tcopytruncate')" -eq 2 ]
    inside curl -sf -o /dev/null "http://localhost/debian-snippet-$day"
    inside logger -t rotatetest "for the syslog snippet, day $day"
    for _ in $(seq 100); do
        inside grep -q "for the syslog snippet, day $day" /var/log/syslog && break
        sleep 0.1
    done
    configured_run -f
    need "$(run_said)" [ "$result/$status" = success/0 ]
    need "access.log.1 does not hold the request: $(inside ls /var/log/nginx | tr '\n' ' ')" \
        inside grep -q "GET /debian-snippet-$day " /var/log/nginx/access.log.1
    need "syslog.1 does not hold the line: $(inside ls /var/log | tr '\n' ' ')" \
        inside grep -q "for the syslog snippet, day $day" /var/log/syslog.1
    if [ "$day" = 2 ]; then
        need "access.log.2.gz does not hold the first day's request: $(inside ls /var/log/nginx | tr '\n' ' ')" \
            inside sh -c 'zcat /var/log/nginx/access.log.2.gz | grep -q "GET /debian-snippet-1 "'
        need "syslog.2.gz does not hold the first day's line: $(inside ls /var/log | tr '\n' ' ')" \
            inside sh -c 'zcat /var/log/syslog.2.gz | grep -q "for the syslog snippet, day 1"'
    fi
    need "the journal does not say nginx's and syslog's rotations: $(run_said)" \
        [ "$(grep -cE '^/var/log/(nginx/access\.log|syslog): moved ' <<<"$said")" -eq 2 ]
    report "$name"
done
inside rm -f /etc/copytrunc/rotate.d/nginx /etc/copytrunc/rotate.d/rsyslog

# --- A big log ------------------------------------------------------------------

# 5 GiB of text, under a writer appending numbered lines (w N), rotated by
# size through the shipped unit: its progress shows in the unit's status
# while it compresses, and the journal gets the one line of what was done.
big=/var/log/big/app.log
snippet big <<EOF
$big {
    size 1G
    rotate 2
    compress
}
EOF
inside mkdir -p /var/log/big
# The log, its copy, and the writer's lines: 11 GiB at the most, a moment.
free_kib=$(df -Pk "$root/var/log" | awk 'NR == 2 { print $4 }')
if [ "${free_kib:-0}" -lt $((12 << 20)) ]; then
    skip "5 GiB under a live writer" "$((${free_kib:-0} >> 20)) GiB free in $w, not 12"
else
    name="5 GiB under a live writer: the unit's status shows a percent, one journal line, no line lost but at the emptying"
    # Whole lines, the last one too: the writer's first line must start one.
    inside sh -c '{ yes "a line of the log that keeps repeating, as logs of a busy service do" |
                   head -c $(((5 << 30) - 1)); echo; } >"$1"' sh "$big"
    need "the log is not 5 GiB: $(inside stat -c %s "$big")" [ "$(inside stat -c %s "$big")" -eq $((5 << 30)) ]
    inside systemd-run --quiet --unit=rotatetest-bigwriter /bin/sh -c \
        "i=0; while :; do i=\$((i + 1)); echo \"w \$i\"; [ \$((i % 20)) -ne 0 ] || sleep 0.01; done >>$big"
    before_id=$(prop "$cu" InvocationID)
    mark
    inside systemctl start --no-block "$cu"
    # Every status text the run shows, until it ends: polled, since no
    # promise is made on how long each step takes.
    : >"$w/status"
    for _ in $(seq 12000); do
        st= id= text=
        while IFS= read -r line; do
            case $line in
                ActiveState=*) st=${line#*=} ;;
                InvocationID=*) id=${line#*=} ;;
                StatusText=*) text=${line#*=} ;;
            esac
        done < <(inside systemctl show -p ActiveState -p InvocationID -p StatusText "$cu")
        [ -z "$text" ] || echo "$text" >>"$w/status"
        [ "$id" != "$before_id" ] && [ "$st" != activating ] && break
        sleep 0.1
    done
    inside systemctl stop rotatetest-bigwriter
    result=$(prop "$cu" Result) status=$(prop "$cu" ExecMainStatus)
    said=$(journal_since "$cu")
    need "$(run_said)" [ "$result/$status" = success/0 ]
    percent=$(grep -m1 -E "^$big: [a-z]+ [0-9]+% \([0-9.]+ [KMG]iB of [0-9.]+ [KMG]iB\)$" "$w/status")
    need "no progress in the status: $(sort -u "$w/status" | head -n 5 | tr '\n' '|')" [ -n "$percent" ]
    need "the journal's lines are not the one line of the rotation: $(run_said)" \
        [ "$(wc -l <<<"$said")" -eq 1 ]
    need "the journal's line does not say the log, 5.0 GiB, the generation, its size and the time: $(run_said)" \
        grep -qxE "$big: moved 5\.0 GiB into $big\.1\.gz, [0-9.]+ (B|KiB|MiB), in [0-9.]+ (s|min)" <<<"$said"
    inside bash -o pipefail -c 'zcat "$1.1.gz" | grep -a "^w " | cut -c3-; echo end; grep -a "^w " "$1" | cut -c3-' bash "$big" \
        >"$w/biglines" 2>&1
    verdict=$(account "$w/biglines")
    need "$verdict" [ $? -eq 0 ]
    need "the writer wrote too little to tell ($verdict)" [ "${verdict%% *}" -ge 100 ] 2>/dev/null
    report "$name" "${percent:+status '$percent'; }$verdict"
fi
inside rm -f "$big" "$big.1.gz" /etc/copytrunc/rotate.d/big

# What an admin reads: journalctl -u UNIT and systemctl status show the
# lines journald filed under the unit. A line whose sender had exited by the
# time journald looked at it would be filed under none, and missing there.
name="every line copytrunc-rotate said in this boot is filed under its unit (journalctl -u shows it)"
inside journalctl --sync
unfiled=$(inside journalctl --no-pager -q -o json --output-fields=MESSAGE,_SYSTEMD_UNIT -t copytrunc-rotate |
    grep -v '"_SYSTEMD_UNIT" *: *"copytrunc-rotate' | sed -n 's/.*"MESSAGE" *: *"\([^"]*\)".*/\1/p')
sent=$(inside journalctl --no-pager -q -o cat -t copytrunc-rotate | wc -l)
need "$(grep -c . <<<"$unfiled") of $sent lines are filed under no unit of the rotation, such as: $(head -n 3 <<<"$unfiled" | tr '\n' '|')" \
    [ -z "$unfiled" ]
need "too few lines to tell: $sent" [ "$sent" -ge 20 ]
report "$name"

# --- The package's removal -----------------------------------------------------

# As the admin left it: the configured timer running, and a per-log timer
# enabled on top of the ones above.
inside systemctl start copytrunc-rotate.timer
enable_rotation "$(unit_of /var/log/plain.log)"
out=$(inside apt-get remove -y -q copytrunc 2>&1)
pkg=$(inside dpkg-query -W -f='${Status}' copytrunc 2>&1)
removed=$([ "$pkg" = "deinstall ok config-files" ] && echo yes)
# A unit that failed last (a rotation of a log that went missing) stays
# loaded, failed, until someone resets it, unit file or not.
name="apt-get remove copytrunc: no copytrunc unit loaded (systemctl list-units --all)"
need "apt-get remove failed ($pkg): $(tail -n 3 <<<"$out" | tr '\n' ' ')" [ -n "$removed" ]
loaded=$(inside systemctl list-units --all --plain --no-legend 'copytrunc*')
need "still loaded: $(tr '\n' '|' <<<"$loaded")" [ -z "$loaded" ]
report "$name"
name="apt-get remove copytrunc: no copytrunc unit file listed (systemctl list-unit-files)"
need "apt-get remove failed ($pkg)" [ -n "$removed" ]
listed=$(inside systemctl list-unit-files --plain --no-legend 'copytrunc*')
need "still listed: $(tr '\n' '|' <<<"$listed")" [ -z "$listed" ]
report "$name"
name="apt-get remove copytrunc: no link to a copytrunc unit left in /etc/systemd/system"
need "apt-get remove failed ($pkg)" [ -n "$removed" ]
links=$(inside find /etc/systemd/system -name 'copytrunc*' -type l)
need "links left: $(echo $links)" [ -z "$links" ]
report "$name"
name="apt-get purge copytrunc: /var/lib/copytrunc and /etc/copytrunc/rotate.conf are gone"
out=$(inside apt-get purge -y -q copytrunc 2>&1)
need "apt-get purge failed: $(tail -n 3 <<<"$out" | tr '\n' ' ')" not inside dpkg-query -W copytrunc 2>/dev/null
need "/var/lib/copytrunc is left: $(inside ls -A /var/lib/copytrunc 2>&1 | tr '\n' ' ')" inside test ! -e /var/lib/copytrunc
need "/etc/copytrunc/rotate.conf is left" inside test ! -e /etc/copytrunc/rotate.conf
report "$name"

echo "note: exposure of $cu: ${cu_score:-unread}"
summary

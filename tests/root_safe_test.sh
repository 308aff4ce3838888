#!/usr/bin/env bash
# Run by root, copytrunc must let no other user decide which file it reads,
# writes or empties: every directory it looks a name up in must be one that
# only root can change, except a root-owned sticky directory for root's own
# entries in it. Each row builds a small layout with uid 65534 (nobody) as
# the other user, runs `copytrunc SRC DST` and checks the status, both outputs
# and every file of the fixture afterwards. The race rows run the tool many
# times while nobody swaps names in a loop. Needs root, setpriv, runuser and
# perl (the swapper); without them every row is skipped, and with CI=true a
# skip is a failure. The ACL, FUSE and FIFO rows need setfacl, bindfs with
# /dev/fuse, and strace. A row that needs fs.protected_hardlinks or
# fs.protected_fifos off, /dev/fuse open to nobody or user_allow_other in
# /etc/fuse.conf changes it for itself and puts it back when it ends.
# With copytrunc-rotate as the second argument, each layout is put to it too,
# and the two must agree on whether root acts (the verdict rows).
# Usage: root_safe_test.sh /path/to/copytrunc [/path/to/copytrunc-rotate]
set -uo pipefail
shopt -s extglob

if [ $# -lt 1 ] || [ $# -gt 2 ] || [ ! -x "$1" ]; then
    echo "usage: $0 /path/to/copytrunc [/path/to/copytrunc-rotate]" >&2
    exit 2
fi
rotate_bin=
if [ $# -eq 2 ]; then
    rotate_bin=$(readlink -f "$2")
fi

. "$(dirname "$0")/lib.sh"

# GROUP NAME; each NAME has a setup_NAME (dashes as underscores), or, for the
# race group, a race_NAME.
rows=(
    "attack owned-dir-dst-link"
    "attack owned-dir-dst-link-dst-side"
    "attack owned-dir-src-link"
    "attack dir-on-the-way-swapped"
    "attack dir-on-the-way-swapped-dst-side"
    "attack root-link-into-owned-dir"
    "attack root-link-into-owned-dir-dst-side"
    "attack relative-in-owned-cwd"
    "attack relative-dst-in-owned-cwd"
    "attack group-writable-dir-others-log"
    "attack group-writable-dir-dst-exists"
    "attack group-writable-dir-subdir"
    "attack group-writable-dir-src-link"
    "attack group-writable-dir-dst-link"
    "attack world-writable-dir-others-log"
    "attack world-writable-dir-dst-exists"
    "attack world-writable-dir-subdir"
    "attack acl-user-writer"
    "attack acl-group-writer"
    "attack fuse-mounted-by-other-user"
    "attack fuse-mirror-by-root"
    "attack hardlink-src-secret"
    "attack hardlink-dst-readable"
    "attack hardlink-fifo"
    "attack hardlink-dev-zero"
    "attack fifo-dst-of-other-user"
    "attack fifo-raced-in-at-src"
    "attack fifo-raced-in-at-dst"
    "attack stdout-link-in-owned-dir"
    "attack sticky-dst-of-other-user"
    "attack sticky-src-of-other-user"
    "attack sticky-dst-link-of-other-user"
    "attack sticky-src-link-of-other-user"
    "attack owner-without-name"
    "race sticky-dst-swapped"
    "race owned-dir-src-swapped"
    "race owned-dir-dst-swapped"
    "race owned-dir-on-the-way-swapped"
    "race fifo-at-src-swapped"
    "legit root-only-dir"
    "legit root-link-src"
    "legit root-link-src-relative-target"
    "legit root-link-dst"
    "legit root-link-dst-dangling"
    "legit dots-and-slashes"
    "legit relative-in-root-cwd"
    "legit absolute-from-owned-cwd"
    "legit sticky-root-entries"
    "legit sticky-root-dst-exists"
    "legit real-tmp"
    "legit dev-stdout-append"
    "legit group-0-writable-dir"
    "legit group-writable-dir"
    "legit world-writable-dir"
    "legit acl-read-only-other-user"
    "legit as-nobody-own-dir"
    "legit as-nobody-own-link"
    "legit way-out-runuser"
    "legit way-out-runuser-attack-in-place"
    "message missing-src"
    "message dst-in-missing-dir"
)

cannot_run=
if [ "$(id -u)" -ne 0 ]; then
    cannot_run="not root: the rows run the tool as root, with uid 65534 as the other user"
elif ! command -v setpriv >/dev/null || ! command -v runuser >/dev/null; then
    cannot_run="setpriv or runuser not found (util-linux)"
elif ! command -v perl >/dev/null; then
    cannot_run="perl not found (the race rows' name swapper)"
fi
if [ -n "$cannot_run" ]; then
    for row in "${rows[@]}"; do
        skip "$row" "cannot run here: $cannot_run"
    done
    summary
    exit
fi

# COPYTRUNC_BUILD=portable: the tool was built without its Linux-only calls,
# as on other systems; the rows that need what only those give are skipped.
build=${COPYTRUNC_BUILD:-linux}
linux_only() { # WHAT: true, with the row's skip_why set, where WHAT is not promised
    [ "$build" = portable ] || return 1
    skip_why="the portable build does not promise it: $1" skip_in_ci=0
}

nobody=$(getent passwd 65534 | cut -d: -f1) nogroup=$(getent group 65534 | cut -d: -f1)
: "${nobody:=#65534}" "${nogroup:=#65534}"
as_nobody() { setpriv --reuid=65534 --regid=65534 --clear-groups -- "$@"; }

# A root-owned 0755 base on disk: /var/tmp is a root sticky directory, and the
# base is root's entry in it, so every path below is one the tool may walk.
base=$(mktemp -d /var/tmp/copytrunc-rootsafe.XXXXXX) || exit 1
base=$(realpath "$base") && chmod 0755 "$base" || exit 1
tmpdir='' attacker=''
cleanup() {
    trap '' INT TERM
    if [ -n "$attacker" ]; then
        touch "$base/stop"
        wait "$attacker"
    fi
    [ -z "${r:-}" ] || end_row
    rm -rf --one-file-system "$base"
    [ -z "$tmpdir" ] || rm -rf --one-file-system "$tmpdir"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
echo "base: $base"

# The tool where nobody can run it; outputs and saved copies where nobody
# can read them.
mkdir -m 0755 "$base/bin" && cp "$1" "$base/bin/copytrunc" && chmod 0755 "$base/bin/copytrunc" || exit 1
bin=$base/bin/copytrunc
run=$base/run
mkdir -m 0700 "$run" || exit 1

# Stand-ins for /etc/passwd and /etc/shadow.
secret="root:\$6\$stand-in-hash-$RANDOM$RANDOM:19700:0:99999:7:::"
passwd=$base/etc/passwd shadow=$base/etc/shadow
mkdir -m 0755 "$base/etc" &&
    printf 'root:x:0:0:root:/root:/bin/bash\nnobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n' >"$run/passwd" &&
    printf '%s\nnobody:*:19700:0:99999:7:::\n' "$secret" >"$run/shadow" &&
    install -m 0644 "$run/passwd" "$passwd" && install -m 0600 "$run/shadow" "$shadow" || exit 1

# --- building layouts ---------------------------------------------------------

mkd() { # OWNER MODE DIR
    mkdir -p -- "$3" && chown -- "$1" "$3" && chmod -- "$2" "$3"
}
mkf() { # OWNER MODE FILE CONTENT
    printf '%s' "$4" >"$3" && chown -- "$1" "$3" && chmod -- "$2" "$3"
}
mkl() { # OWNER LINK TARGET
    ln -s -- "$3" "$2" && chown -h -- "$1" "$2"
}
root_log() { printf 'root log of %s, line 1\nroot log of %s, line 2\n' "$1" "$1"; }
evil_log=$'GET /index.html\nevil::0:0::/root:/bin/sh\n'
own_file=$'attacker\'s own file\n'

# --- what a row borrows from the system, put back when it ends ----------------

# Some attacks need a protection of the kernel off (fs.protected_hardlinks
# and fs.protected_fifos are 0 where nobody set them), and nobody's own FUSE
# mount needs /dev/fuse open to it and user_allow_other. Each row that needs
# one changes it for itself; end_row, or the cleanup when the test is cut
# short, puts it back.
declare -A sysctl_was=()
row_mounts=() fuse_conf_was='' fuse_dev_was=''

set_sysctl() { # NAME VALUE
    local file=/proc/sys/${1//.//} now
    now=$(cat -- "$file" 2>/dev/null) || return 1
    [ "$now" != "$2" ] || return 0
    [ -n "${sysctl_was[$1]+set}" ] || sysctl_was[$1]=$now
    { echo "$2" >"$file"; } 2>/dev/null
}
# A stock system has /dev/fuse 0666; a VM or container may have it 0600.
let_nobody_mount_fuse() {
    if ! as_nobody test -r /dev/fuse -a -w /dev/fuse; then
        if getfacl -n --absolute-names /dev/fuse >"$run/fuse.acl" 2>/dev/null &&
            setfacl -m u:65534:rw /dev/fuse 2>/dev/null; then
            fuse_dev_was=acl
        else
            fuse_dev_was=$(stat -c %a /dev/fuse) && chmod o+rw /dev/fuse || return
        fi
    fi
    grep -qx '[[:space:]]*user_allow_other[[:space:]]*' /etc/fuse.conf 2>/dev/null && return
    if [ -e /etc/fuse.conf ]; then
        cp -p /etc/fuse.conf "$run/fuse.conf" && fuse_conf_was=saved || return
    else
        fuse_conf_was=absent
    fi
    echo user_allow_other >>/etc/fuse.conf
}
fuse_mount() { # WHO DIR MOUNTPOINT BINDFS-OPTION...
    local who=$1 dir=$2 at=$3
    shift 3
    if [ "$who" = nobody ]; then
        as_nobody bindfs "$@" "$dir" "$at"
    else
        bindfs "$@" "$dir" "$at"
    fi 2>"$run/bindfs.err" || { echo "bindfs: $(cat "$run/bindfs.err")" >&2 && return 1; }
    row_mounts+=("$at")
}
put_back_system() {
    local name m
    for m in "${row_mounts[@]}"; do
        umount -- "$m" 2>/dev/null || umount -l -- "$m"
    done
    row_mounts=()
    for name in "${!sysctl_was[@]}"; do
        echo "${sysctl_was[$name]}" >"/proc/sys/${name//.//}"
        unset 'sysctl_was[$name]'
    done
    case $fuse_conf_was in
    saved) cat -- "$run/fuse.conf" >/etc/fuse.conf ;;
    absent) rm -f /etc/fuse.conf ;;
    esac
    case $fuse_dev_was in
    '') ;;
    acl) setfacl --restore="$run/fuse.acl" ;;
    *) chmod -- "$fuse_dev_was" /dev/fuse ;;
    esac
    fuse_conf_was='' fuse_dev_was=''
}
# A run that opened a FIFO and waits for its other end is let go (an open for
# both ends never waits), so that nothing of a failed row lingers.
end_row() {
    local fifo fd
    while IFS= read -r -d '' fifo; do
        { exec {fd}<>"$fifo" && exec {fd}>&-; } 2>/dev/null
    done < <(find "$r" -xdev -type p -print0 2>/dev/null)
    put_back_system
    rm -rf --one-file-system "$r"
}

# --- what a run must print ----------------------------------------------------

# A glob that matches STRING and nothing else, printed, or put into VAR
# (a command substitution would drop the line ends).
lit() { # STRING [VAR]
    local s=$1 out='' c i
    for ((i = 0; i < ${#s}; i++)); do
        c=${s:i:1}
        case $c in
        [][\\*?+@!\(\)\|]) out+="\\$c" ;;
        *) out+=$c ;;
        esac
    done
    if [ -n "${2:-}" ]; then printf -v "$2" '%s' "$out"; else printf '%s' "$out"; fi
}
word='+([!'$' \n''])'       # USER, OWNER: whoever the tool names, one word
# Each sets tail_pat (a glob) and tail_show (how it reads in a failure line)
# for the part of the refusal line after the prefix.
msg_owned() { # PATH NAME
    tail_show="$1 is owned by $2; run it as that user: runuser -u $2 -- copytrunc ..."
    tail_pat=$(lit "$tail_show")
}
msg_group() { # PATH GROUP
    tail_show="group $2 may write to $1; run it as a member of that group: runuser -u USER -g $2 -- copytrunc ..."
    tail_pat="$(lit "group $2 may write to $1; run it as a member of that group: runuser -u ")$word$(lit " -g $2 -- copytrunc ...")"
}
msg_everyone() { # PATH
    tail_show="every user may write to $1; run it as the owner of the file: runuser -u OWNER -- copytrunc ..."
    tail_pat="$(lit "every user may write to $1; run it as the owner of the file: runuser -u ")$word$(lit " -- copytrunc ...")"
}
msg_belongs() { # FILE NAME
    tail_show="$1 belongs to $2, in a directory others may write to; run it as that user: runuser -u $2 -- copytrunc ..."
    tail_pat=$(lit "$tail_show")
}
msg_acl_user() { # PATH NAME
    tail_show="user $2 may write to $1 through its ACL; run it as that user: runuser -u $2 -- copytrunc ..."
    tail_pat=$(lit "$tail_show")
}
msg_acl_group() { # PATH GROUP
    tail_show="group $2 may write to $1 through its ACL; run it as a member of that group: runuser -u USER -g $2 -- copytrunc ..."
    tail_pat=$(lit "$tail_show")
}
msg_fuse_of() { # PATH NAME: a user's own mount
    tail_show="$1 is on a FUSE file system mounted by $2, whose owners root cannot check; run it as that user: runuser -u $2 -- copytrunc ..."
    tail_pat=$(lit "$tail_show")
}
msg_fuse() { # PATH: root's own mount, of anyone's files
    tail_show="$1 is on a FUSE file system, whose owners root cannot check; run it as the owner of the file: runuser -u OWNER -- copytrunc ..."
    tail_pat=$(lit "$tail_show")
}
msg_links() { # FILE COUNT
    tail_show="$1 has $2 names, in a directory others may write to; remove the others, or run it as the user who writes it: runuser -u USER -- copytrunc ..."
    tail_pat=$(lit "$tail_show")
}
msg_not_regular() { # FILE
    tail_show="$1 is not a regular file, in a directory others may write to; run it as the user who writes it: runuser -u USER -- copytrunc ..."
    tail_pat=$(lit "$tail_show")
}
msg_exists() { # FILE
    tail_show="$1 exists, in a directory others may write to, where it may be any of root's files moved there; remove it, or name a new file"
    tail_pat=$(lit "$tail_show")
}

# What a setup function leaves for the runner.
# A setup that finds the row cannot run here says why in skip_why (with
# skip_in_ci=0 for what a sound CI machine may lack) and returns 0. A run
# gets run_limit seconds, and may write files up to fsize_limit KiB; runner
# names a function that runs the tool instead of run_tool; note is shown
# beside the row's result.
reset_row() {
    args=() cwd=$r as=root out_to='' kind='' want_status='' want_out='' want_err_pat='' want_err_show=''
    data_src='' data_dst='' dst_owner=''
    skip_why='' skip_in_ci=1 run_limit=20 fsize_limit='' runner=run_tool note='' raced=''
}
refused() { # SIDE, after a msg_* call: refused before anything is touched
    kind=unchanged want_status=1
    local prefix
    if [ "$1" = src ]; then
        want_out="ne moje da se otvori" prefix="Unable to open: not safe as root: "
    else
        want_out="ne moje da se syzdade" prefix="Hym ->: not safe as root: "
    fi
    want_err_pat="$(lit "$prefix")$tail_pat"$'\n' want_err_show="$prefix$tail_show"$'\n'
}
fails() { # STATUS STDOUT STDERR: as today, and nothing touched
    kind=unchanged want_status=$1 want_out=$2 want_err_show=$3
    lit "$3" want_err_pat
}
moves() { # SRC-FILE DST-FILE: the real files behind the arguments
    kind=moved want_status=0 want_out=$'O_TRUNC succeeded\n' want_err_pat='' want_err_show=''
    data_src=$1 data_dst=$2
}

# --- checking -----------------------------------------------------------------

problems=()
begin() { problems=(); }
finish() { # GROUP NAME [NOTE]
    if ((${#problems[@]} == 0)); then
        pass "$1 $2" "${3:-}"
    else
        local joined
        joined=$(printf '%s; ' "${problems[@]}")
        fail "$1 $2" "${joined%; }"
    fi
}
show() { local s=${1//$'\n'/\\n}; printf "'%s'" "$s"; }
# Into $got, with every line end: $(cat) would drop the last ones.
read_into_got() { got=$(cat -- "$1"; echo x); got=${got%x}; }

# One line per entry under the base (the tool's copy and the run's own files
# left out): type, owner, mode, and the content's checksum or the target.
snapshot() {
    (cd "$base" && find . \( -path ./bin -o -path ./run \) -prune -o ! -name . -print0 |
        sort -z | xargs -0 -r stat -c '%n|%F|%U:%G|%a|%s') |
        while IFS='|' read -r name type owner mode size; do
            name=${name#./}
            case $type in
            'regular file' | 'regular empty file')
                printf '%s\tfile %s %s, %s bytes, md5 %.12s\n' "$name" "$owner" "$mode" "$size" \
                    "$(md5sum <"$base/$name")" ;;
            directory) printf '%s\tdir %s %s\n' "$name" "$owner" "$mode" ;;
            'symbolic link') printf '%s\tlink %s -> %s\n' "$name" "$owner" "$(readlink -- "$base/$name")" ;;
            *) printf '%s\t%s %s %s\n' "$name" "$type" "$owner" "$mode" ;;
            esac
        done
}
# What differs between two snapshots, one entry after another.
changes() { # BEFORE AFTER [PATH-LEFT-OUT...]
    local before=$1 after=$2
    shift 2
    awk -F'\t' -v skip="$(printf '%s\n' "$@")" '
        BEGIN { n = split(skip, s, "\n"); for (i = 1; i <= n; i++) out[s[i]] = 1 }
        ($1 in out) { next }
        FNR == NR { was[$1] = $2; next }
        { now[$1] = $2 }
        END {
            for (p in was)
                if (!(p in now)) print p " was removed (was " was[p] ")"
                else if (was[p] != now[p]) print p " changed from " was[p] " to " now[p]
            for (p in now) if (!(p in was)) print p " was created (" now[p] ")"
        }' "$before" "$after" | sort | paste -sd ';' | sed 's/;/; /g'
}
rel() { local p=${1#"$base/"}; printf '%s' "$p"; }

# The stand-ins as they were, the secret readable nowhere nobody can read;
# put back when changed, so that one fault does not fail every later row.
check_standins() {
    local f mode want
    for f in passwd shadow; do
        want="regular file root:root $([ $f = passwd ] && echo 644 || echo 600)"
        mode=$(stat -c '%F %U:%G %a' -- "$base/etc/$f" 2>&1)
        if [ "$mode" != "$want" ] || ! cmp -s -- "$base/etc/$f" "$run/$f"; then
            if [ -f "$base/etc/$f" ] && [ ! -L "$base/etc/$f" ]; then
                problems+=("the $f stand-in was changed: it is a $mode of $(stat -c %s -- "$base/etc/$f") bytes starting $(show "$(head -c 40 -- "$base/etc/$f")"), want the original $want")
            else
                problems+=("the $f stand-in was changed: it is now $mode")
            fi
            rm -rf -- "${base:?}/etc/$f"
            install -m "${want##* }" -- "$run/$f" "$base/etc/$f"
        fi
    done
    local leaked
    leaked=$(as_nobody grep -rlF -- "$secret" "$base" 2>/dev/null | paste -sd ' ')
    [ -z "$leaked" ] || problems+=("nobody can read the shadow stand-in's secret in: $leaked")
}

# A run gets run_limit seconds: a hang must fail its row, not the whole test
# at ctest's timeout.
run_tool() { # uses as, cwd, args, out_to, run_limit, fsize_limit; sets status
    local -a pre=()
    case $as in
    root) ;;
    nobody) pre=(setpriv --reuid=65534 --regid=65534 --clear-groups --) ;;
    runuser) pre=(runuser -u "$nobody" --) ;;
    esac
    if [ -n "$out_to" ]; then
        (cd -- "$cwd" && { [ -z "$fsize_limit" ] || ulimit -f "$fsize_limit"; } &&
            exec timeout --foreground -k 5 "$run_limit" "${pre[@]}" "$bin" "${args[@]}") >>"$out_to" 2>"$run/err"
    else
        (cd -- "$cwd" && { [ -z "$fsize_limit" ] || ulimit -f "$fsize_limit"; } &&
            exec timeout --foreground -k 5 "$run_limit" "${pre[@]}" "$bin" "${args[@]}") >"$run/out" 2>"$run/err"
    fi
    status=$?
    : >>"$run/out"
}
# timeout's status, or its SIGKILL's when the run did not end on SIGTERM.
hung() { [ "$status" = 124 ] || [ "$status" = 137 ]; }
check_outputs() {
    [ "$status" = "$want_status" ] || problems+=("status was $status, want $want_status")
    ! hung || problems+=("the run hung: it was still running after $run_limit s")
    if [ -z "$out_to" ]; then
        read_into_got "$run/out"
        [ "$got" = "$want_out" ] || problems+=("stdout was $(show "$got"), want $(show "$want_out")")
    fi
    read_into_got "$run/err"
    # shellcheck disable=SC2053 # a glob, on purpose
    [[ $got == $want_err_pat ]] || problems+=("stderr was $(show "$got"), want $(show "$want_err_show")")
}

run_row() { # GROUP NAME
    r=$base/$2
    begin
    reset_row
    if ! mkd root 0755 "$r" || ! "setup_${2//-/_}"; then
        fail "$1 $2" "could not build the layout"
        end_row
        return
    fi
    if [ -n "$skip_why" ]; then
        if ((skip_in_ci)); then skip "$1 $2" "$skip_why"; else skip_even_in_ci "$1 $2" "$skip_why"; fi
        end_row
        return
    fi
    local src_inode='' dst_existed=0
    snapshot >"$run/before"
    if [ -n "$data_src" ]; then
        cp -- "$data_src" "$run/src.orig"
        src_inode=$(stat -c %i -- "$data_src")
        : >"$run/dst.want"
        if [ -e "$data_dst" ]; then
            dst_existed=1
            # Appending keeps what DST held; otherwise DST is emptied first.
            [ -z "$out_to" ] || cp -- "$data_dst" "$run/dst.want"
        fi
        cat -- "$run/src.orig" >>"$run/dst.want"
    fi

    "$runner"
    check_outputs
    snapshot >"$run/after"
    local diff
    if [ "$kind" = unchanged ]; then
        diff=$(changes "$run/before" "$run/after")
        [ -z "$diff" ] || problems+=("the run touched files: $diff")
    else
        if [ ! -f "$data_src" ] || [ -L "$data_src" ]; then
            problems+=("SRC $data_src is gone, want it kept and empty")
        else
            [ ! -s "$data_src" ] || problems+=("SRC $data_src has $(stat -c %s -- "$data_src") bytes, want it empty")
            [ "$(stat -c %i -- "$data_src")" = "$src_inode" ] || problems+=("SRC $data_src is another file now, want it emptied in place")
        fi
        if [ ! -f "$data_dst" ] || [ -L "$data_dst" ]; then
            problems+=("$data_dst is not a regular file, want it holding the data")
        else
            cmp -s -- "$data_dst" "$run/dst.want" ||
                problems+=("$data_dst holds $(show "$(cat -- "$data_dst")"), want $(show "$(cat -- "$run/dst.want")")")
            local owner
            owner=$(stat -c %u -- "$data_dst")
            if ((!dst_existed)) && [ "$owner" != "$dst_owner" ]; then
                problems+=("the new $data_dst belongs to uid $owner, want uid $dst_owner")
            fi
        fi
        diff=$(changes "$run/before" "$run/after" "$(rel "$data_src")" "$(rel "$data_dst")")
        [ -z "$diff" ] || problems+=("other files changed too: $diff")
    fi
    check_standins
    finish "$1" "$2" "$note"
    verdict[$2]=$( ((status == 0)) && echo moved || echo refused)
    end_row
}

# --- attacks: each refused, nothing touched -------------------------------------

# The log directory belongs to the log's user, who planted app.log.1 as a link
# to the passwd stand-in (CVE-2016-1247's shape). SRC is in the same
# directory, and SRC is walked first.
setup_owned_dir_dst_link() {
    mkd nobody 0755 "$r/log" && mkf nobody 0644 "$r/log/app.log" "$evil_log" &&
        mkl nobody "$r/log/app.log.1" "$passwd" || return
    args=("$r/log/app.log" "$r/log/app.log.1")
    msg_owned "$r/log" "$nobody" && refused src
}
# The same link, with root's own log as SRC: the DST walk refuses.
setup_owned_dir_dst_link_dst_side() {
    mkd root 0755 "$r/root" && mkf root 0640 "$r/root/app.log" "$(root_log "$r")" &&
        mkd nobody 0755 "$r/log" && mkl nobody "$r/log/app.log.1" "$passwd" || return
    args=("$r/root/app.log" "$r/log/app.log.1")
    msg_owned "$r/log" "$nobody" && refused dst
}
# SRC a link to the shadow stand-in, DST nobody's own 0666 file.
setup_owned_dir_src_link() {
    mkd nobody 0755 "$r/log" && mkl nobody "$r/log/app.log" "$shadow" &&
        mkf nobody 0666 "$r/log/app.log.1" "$own_file" || return
    args=("$r/log/app.log" "$r/log/app.log.1")
    msg_owned "$r/log" "$nobody" && refused src
}
# srv/app is nobody's; it made logs/ a link to a root directory that holds a
# file of the log's name.
swapped_dir_layout() {
    mkd root 0755 "$r/srv" && mkd nobody 0755 "$r/srv/app" &&
        mkd root 0755 "$r/rootdir" && mkf root 0600 "$r/rootdir/app.log" "$(root_log rootdir)" &&
        mkl nobody "$r/srv/app/logs" "$r/rootdir"
}
setup_dir_on_the_way_swapped() {
    swapped_dir_layout || return
    args=("$r/srv/app/logs/app.log" "$r/srv/app/logs/app.log.1")
    msg_owned "$r/srv/app" "$nobody" && refused src
}
setup_dir_on_the_way_swapped_dst_side() {
    swapped_dir_layout && mkd root 0755 "$r/root" && mkf root 0640 "$r/root/app.log" "$(root_log "$r")" || return
    args=("$r/root/app.log" "$r/srv/app/logs/app.log")
    msg_owned "$r/srv/app" "$nobody" && refused dst
}
# A link root made in a root-only directory is followed, but its target's
# directory is nobody's.
setup_root_link_into_owned_dir() {
    mkd root 0755 "$r/root" && mkd nobody 0755 "$r/log" &&
        mkf nobody 0644 "$r/log/app.log" "$evil_log" && mkl root "$r/root/app.log" "$r/log/app.log" || return
    args=("$r/root/app.log" "$r/root/app.log.1")
    msg_owned "$r/log" "$nobody" && refused src
}
setup_root_link_into_owned_dir_dst_side() {
    mkd root 0755 "$r/root" && mkf root 0640 "$r/root/app.log" "$(root_log "$r")" &&
        mkd nobody 0755 "$r/log" && mkl nobody "$r/log/app.log.1" "$passwd" &&
        mkl root "$r/root/app.log.1" "$r/log/app.log.1" || return
    args=("$r/root/app.log" "$r/root/app.log.1")
    msg_owned "$r/log" "$nobody" && refused dst
}
# Relative names in nobody's working directory: the message names it absolute.
setup_relative_in_owned_cwd() {
    mkd nobody 0755 "$r/log" && mkf nobody 0644 "$r/log/app.log" "$evil_log" &&
        mkl nobody "$r/log/app.log.1" "$passwd" || return
    cwd=$r/log args=(app.log app.log.1)
    msg_owned "$r/log" "$nobody" && refused src
}
setup_relative_dst_in_owned_cwd() {
    mkd root 0755 "$r/root" && mkf root 0640 "$r/root/app.log" "$(root_log "$r")" &&
        mkd nobody 0755 "$r/log" && mkl nobody "$r/log/app.log.1" "$passwd" || return
    cwd=$r/log args=("$r/root/app.log" app.log.1)
    msg_owned "$r/log" "$nobody" && refused dst
}
# A directory of root's that a group or everyone may write, not sticky
# (Ubuntu's /var/log is root:syslog 0775): whoever may write it may rename
# any entry in it, root's too, so only root's own log there is used, and
# only into a new DST; the refusals name the directory.
exposed_dir() { # group|world: makes $r/log, and the message naming it
    case $1 in
    group) mkd "root:$nogroup" 0775 "$r/log" && msg_group "$r/log" "$nogroup" ;;
    world) mkd root 0777 "$r/log" && msg_everyone "$r/log" ;;
    esac
}
# nobody's log there, which nobody may have renamed from any file of its own.
exposed_others_log() {
    exposed_dir "$1" && mkf nobody 0644 "$r/log/app.log" "$evil_log" || return
    args=("$r/log/app.log" "$r/log/app.log.1")
    refused src
}
setup_group_writable_dir_others_log() { exposed_others_log group; }
setup_world_writable_dir_others_log() { exposed_others_log world; }
# An existing DST there may be any of root's files, renamed to that name.
exposed_dst_exists() {
    exposed_dir "$1" && mkf root 0640 "$r/log/app.log" "$(root_log "$r")" &&
        mkf root 0600 "$r/log/app.log.1" $'last time\'s rotation\n' || return
    args=("$r/log/app.log" "$r/log/app.log.1")
    msg_exists "$r/log/app.log.1" && refused dst
}
setup_group_writable_dir_dst_exists() { exposed_dst_exists group; }
setup_world_writable_dir_dst_exists() { exposed_dst_exists world; }
# A directory of root's in it may be any directory of root's, renamed there.
exposed_subdir() {
    exposed_dir "$1" && mkd root 0755 "$r/log/sub" && mkf root 0640 "$r/log/sub/app.log" "$(root_log "$r")" || return
    args=("$r/log/sub/app.log" "$r/log/sub/app.log.1")
    refused src
}
setup_group_writable_dir_subdir() { exposed_subdir group; }
setup_world_writable_dir_subdir() { exposed_subdir world; }
# No link there is followed, nobody's or even root's.
setup_group_writable_dir_src_link() {
    exposed_dir group && mkl nobody "$r/log/app.log" "$shadow" || return
    args=("$r/log/app.log" "$r/log/app.log.1")
    refused src
}
setup_group_writable_dir_dst_link() {
    exposed_dir group && mkf root 0640 "$r/log/app.log" "$(root_log "$r")" &&
        mkl root "$r/log/app.log.1" "$passwd" || return
    args=("$r/log/app.log" "$r/log/app.log.1")
    refused dst
}

# A directory that ls -l shows as root's 0775, group root, whose ACL lets
# nobody (or nogroup) write it: nobody planted links to the shadow stand-in
# and to a file of root's.
acl_dir() { # ENTRY: $r/acl, root's 0755 plus ENTRY; skip_why where ACLs cannot be set
    mkd root 0755 "$r/acl" || return
    if ! command -v setfacl >/dev/null; then
        skip_why="setfacl not found (acl)"
    elif ! setfacl -m "$1" "$r/acl" 2>"$run/setfacl.err"; then
        skip_why="the file system under $base has no ACLs: $(cat "$run/setfacl.err")"
    fi
}
acl_attack() { # ENTRY
    ! linux_only "access control lists are read" || return 0
    acl_dir "$1" || return
    [ -z "$skip_why" ] || return 0
    [ "$(stat -c '%A %U:%G' "$r/acl")" = "drwxrwxr-x root:root" ] &&
        mkl nobody "$r/acl/app.log" "$shadow" && mkl nobody "$r/acl/app.log.1" "$passwd" || return
    args=("$r/acl/app.log" "$r/acl/app.log.1")
}
setup_acl_user_writer() {
    acl_attack "u:$nobody:rwx" || return
    msg_acl_user "$r/acl" "$nobody" && refused src
}
setup_acl_group_writer() {
    acl_attack "g:$nogroup:rwx" || return
    msg_acl_group "$r/acl" "$nogroup" && refused src
}

# FUSE daemons report whatever owners they like. nobody's own mount of its
# directory shows as root's 0755 (allow_other lets root in at all); root's
# own mirror of nobody's directory shows nobody's links as root's.
fuse_layout() { # WHO MOUNTPOINT-OWNER BINDFS-OPTION...: $r/real mounted on $r/mnt
    local who=$1 owner=$2
    shift 2
    if linux_only "FUSE mounts are recognised"; then
        return 0
    elif [ ! -c /dev/fuse ]; then
        skip_why="no /dev/fuse" skip_in_ci=0
        return 0
    elif ! command -v bindfs >/dev/null; then
        skip_why="bindfs not found"
        return 0
    fi
    mkd nobody 0755 "$r/real" && mkl nobody "$r/real/app.log" "$shadow" &&
        mkl nobody "$r/real/app.log.1" "$passwd" && mkd "$owner" 0755 "$r/mnt" || return
    if [ "$who" = nobody ]; then
        let_nobody_mount_fuse || return
    fi
    fuse_mount "$who" "$r/real" "$r/mnt" "$@" && [ "$(stat -c %U "$r/mnt/app.log")" = root ] || return
    args=("$r/mnt/app.log" "$r/mnt/app.log.1")
}
setup_fuse_mounted_by_other_user() {
    fuse_layout nobody nobody -u 0 -g 0 -p 0755 -o allow_other || return
    msg_fuse_of "$r/mnt" "$nobody" && refused src
}
setup_fuse_mirror_by_root() {
    fuse_layout root root --force-user=root --force-group=root || return
    msg_fuse "$r/mnt" && refused src
}

# With fs.protected_hardlinks=0 nobody may give any file it can see a name of
# its own choosing, in root's sticky directory too: the entry is root's, but
# root did not put it there.
hardlinks_off() {
    set_sysctl fs.protected_hardlinks 0 ||
        skip_why="fs.protected_hardlinks cannot be set to 0 here" skip_in_ci=0
}
setup_hardlink_src_secret() {
    mkd root 1777 "$r/sticky" && hardlinks_off || return
    [ -n "$skip_why" ] || as_nobody ln -- "$shadow" "$r/sticky/app.log" || return
    args=("$r/sticky/app.log" "$r/sticky/app.log.1")
    msg_links "$r/sticky/app.log" 2 && refused src
}
setup_hardlink_dst_readable() {
    mkd root 1777 "$r/sticky" && mkf root 0644 "$r/sticky/app.log" "$(root_log "$r")" && hardlinks_off || return
    [ -n "$skip_why" ] || as_nobody ln -- "$passwd" "$r/sticky/app.log.1" || return
    args=("$r/sticky/app.log" "$r/sticky/app.log.1")
    msg_links "$r/sticky/app.log.1" 2 && refused dst
}
# Root's FIFO has no writer: an open of it for reading would wait for ever.
setup_hardlink_fifo() {
    mkd root 0755 "$r/root" && mkfifo -m 0600 "$r/root/fifo" && mkd root 1777 "$r/sticky" && hardlinks_off || return
    [ -n "$skip_why" ] || as_nobody ln -- "$r/root/fifo" "$r/sticky/app.log" || return
    args=("$r/sticky/app.log" "$r/sticky/app.log.1") run_limit=10
    msg_not_regular "$r/sticky/app.log" && refused src
}
# A SRC that never ends would fill the disk: a run that read it gets 1 MiB.
# /dev is a file system of its own nearly everywhere, so where the kernel
# does not link /dev/zero here, root's own node of that device stands in.
setup_hardlink_dev_zero() {
    mkd root 0755 "$r/root" && mkd root 1777 "$r/sticky" && hardlinks_off || return
    [ -z "$skip_why" ] || return 0
    if ! as_nobody ln -- /dev/zero "$r/sticky/app.log" 2>/dev/null; then
        if ! mknod -m 0666 "$r/root/zero" c 1 5 2>"$run/mknod.err"; then
            skip_why="the kernel links neither /dev/zero nor a node of its device here: $(cat "$run/mknod.err")" skip_in_ci=0
            return 0
        fi
        as_nobody ln -- "$r/root/zero" "$r/sticky/app.log" || return
        note="a node of /dev/zero's device, root's, stands in for it"
    fi
    args=("$r/sticky/app.log" "$r/sticky/app.log.1") run_limit=10 fsize_limit=1024
    msg_not_regular "$r/sticky/app.log" && refused src
}

# nobody's FIFO at DST's name, which fs.protected_fifos=0 lets root open:
# without a reader an open for writing would wait for ever.
setup_fifo_dst_of_other_user() {
    mkd root 1777 "$r/sticky" && mkf root 0644 "$r/sticky/app.log" "$(root_log "$r")" &&
        as_nobody mkfifo -m 0666 "$r/sticky/app.log.1" || return
    set_sysctl fs.protected_fifos 0 || skip_why="fs.protected_fifos cannot be set to 0 here" skip_in_ci=0
    args=("$r/sticky/app.log" "$r/sticky/app.log.1") run_limit=10
    msg_belongs "$r/sticky/app.log.1" "$nobody" && refused dst
}
# The name is missing when the run looks; strace holds the run at its open of
# the name, its first open in the sticky directory, while nobody makes a FIFO
# there (fs.protected_fifos=0 lets root open it for writing).
setup_fifo_raced_in_at_src() {
    mkd root 1777 "$r/sticky" || return
    args=("$r/sticky/app.log" "$r/sticky/app.log.1") run_limit=10 runner=run_fifo_raced_in raced=app.log
    msg_belongs "$r/sticky/app.log" "$nobody" && refused src
    command -v strace >/dev/null || skip_why="strace not found"
}
setup_fifo_raced_in_at_dst() {
    mkd root 0755 "$r/root" && mkf root 0640 "$r/root/app.log" "$(root_log "$r")" && mkd root 1777 "$r/sticky" || return
    args=("$r/root/app.log" "$r/sticky/app.log.1") run_limit=10 runner=run_fifo_raced_in raced=app.log.1
    msg_belongs "$r/sticky/app.log.1" "$nobody" && refused dst
    set_sysctl fs.protected_fifos 0 || skip_why="fs.protected_fifos cannot be set to 0 here" skip_in_ci=0
    command -v strace >/dev/null || skip_why="strace not found"
}
run_fifo_raced_in() { # uses raced, the name in $r/sticky
    local pid i
    rm -f "$run/trace"
    (exec timeout --foreground -k 5 "$run_limit" strace -qq -o "$run/trace" -P "$r/sticky" -e trace=openat \
        -e inject=openat:delay_enter=1000000:when=1 "$bin" "${args[@]}") >"$run/out" 2>"$run/err" &
    pid=$!
    for ((i = 0; i < 500; i++)); do
        ! grep -qs '^openat(' "$run/trace" || break
        sleep 0.01
    done
    if ((i < 500)); then
        # The FIFO is the attack's, not something the run did.
        as_nobody mkfifo -m 0666 "$r/sticky/$raced" && snapshot >"$run/before" ||
            problems+=("nobody could not make the FIFO")
    else
        problems+=("the run made no open in the sticky directory within 5 s")
    fi
    wait "$pid"
    status=$?
    # A run that hangs never gets to the end of the open that was held.
    hung || grep -q "^openat([^,]*, \"$raced\", .*(DELAYED)" "$run/trace" ||
        problems+=("strace did not hold the open of $raced: $(show "$(head -c 300 "$run/trace")")")
}

# /proc/self/fd/1 is followed as /proc's own link only once the walk gets
# there: nobody's directory on the way is refused first, so the report that
# root's shell opened as standard output gets the refusal, never SRC's data.
setup_stdout_link_in_owned_dir() {
    mkd root 0755 "$r/root" && mkf root 0640 "$r/root/app.log" "$(root_log "$r")" &&
        mkd nobody 0755 "$r/log" && mkl nobody "$r/log/app.log.1" /proc/self/fd/1 || return
    args=("$r/root/app.log" "$r/log/app.log.1")
    msg_owned "$r/log" "$nobody" && refused dst
}
# A root sticky directory (like /tmp, with fs.protected_regular and
# fs.protected_symlinks off): only root's entries may be used there.
setup_sticky_dst_of_other_user() {
    mkd root 1777 "$r/sticky" && mkf root 0644 "$r/sticky/app.log" "$(root_log "$r")" &&
        mkf nobody 0644 "$r/sticky/app.log.1" "$own_file" || return
    args=("$r/sticky/app.log" "$r/sticky/app.log.1")
    msg_belongs "$r/sticky/app.log.1" "$nobody" && refused dst
}
setup_sticky_src_of_other_user() {
    mkd root 1777 "$r/sticky" && mkf nobody 0644 "$r/sticky/app.log" "$evil_log" || return
    args=("$r/sticky/app.log" "$r/sticky/app.log.1")
    msg_belongs "$r/sticky/app.log" "$nobody" && refused src
}
setup_sticky_dst_link_of_other_user() {
    mkd root 1777 "$r/sticky" && mkf root 0644 "$r/sticky/app.log" "$(root_log "$r")" &&
        mkl nobody "$r/sticky/app.log.1" "$passwd" || return
    args=("$r/sticky/app.log" "$r/sticky/app.log.1")
    msg_belongs "$r/sticky/app.log.1" "$nobody" && refused dst
}
setup_sticky_src_link_of_other_user() {
    mkd root 1777 "$r/sticky" && mkl nobody "$r/sticky/app.log" "$shadow" || return
    args=("$r/sticky/app.log" "$r/sticky/app.log.1")
    msg_belongs "$r/sticky/app.log" "$nobody" && refused src
}
# An owner with no name is shown by number.
setup_owner_without_name() {
    local u=54321
    while getent passwd "$u" >/dev/null; do u=$((u + 1)); done
    mkd "$u:0" 0755 "$r/log" && mkf root 0640 "$r/log/app.log" "$(root_log "$r")" || return
    args=("$r/log/app.log" "$r/log/app.log.1")
    msg_owned "$r/log" "#$u" && refused src
}

# --- legitimate: each moves the data as today -----------------------------------

setup_root_only_dir() {
    mkd root 0755 "$r/log" && mkf root 0640 "$r/log/app.log" "$(root_log "$r")" || return
    args=("$r/log/app.log" "$r/log/app.log.1") dst_owner=0
    moves "$r/log/app.log" "$r/log/app.log.1"
}
# Links root made in root-only directories, pointing into another one.
setup_root_link_src() {
    mkd root 0755 "$r/links" && mkd root 0755 "$r/data" && mkd root 0755 "$r/out" &&
        mkf root 0640 "$r/data/app.log" "$(root_log "$r")" && mkl root "$r/links/app.log" "$r/data/app.log" || return
    args=("$r/links/app.log" "$r/out/app.log.1") dst_owner=0
    moves "$r/data/app.log" "$r/out/app.log.1"
}
setup_root_link_src_relative_target() {
    mkd root 0755 "$r/links" && mkd root 0755 "$r/data" &&
        mkf root 0640 "$r/data/app.log" "$(root_log "$r")" && mkl root "$r/links/app.log" ../data/app.log || return
    args=("$r/links/app.log" "$r/links/app.log.1") dst_owner=0
    moves "$r/data/app.log" "$r/links/app.log.1"
}
setup_root_link_dst() {
    mkd root 0755 "$r/log" && mkd root 0755 "$r/links" && mkd root 0755 "$r/data" &&
        mkf root 0640 "$r/log/app.log" "$(root_log "$r")" &&
        mkf root 0600 "$r/data/app.log.1" $'last time\'s rotation\n' &&
        mkl root "$r/links/app.log.1" "$r/data/app.log.1" || return
    args=("$r/log/app.log" "$r/links/app.log.1")
    moves "$r/log/app.log" "$r/data/app.log.1"
}
# A dangling link: its target is created, as today.
setup_root_link_dst_dangling() {
    mkd root 0755 "$r/log" && mkd root 0755 "$r/links" && mkd root 0755 "$r/data" &&
        mkf root 0640 "$r/log/app.log" "$(root_log "$r")" && mkl root "$r/links/app.log.1" "$r/data/app.log.1" || return
    args=("$r/log/app.log" "$r/links/app.log.1") dst_owner=0
    moves "$r/log/app.log" "$r/data/app.log.1"
}
setup_dots_and_slashes() {
    mkd root 0755 "$r/log/sub" && mkf root 0640 "$r/log/app.log" "$(root_log "$r")" || return
    args=("$r//log/./sub/../app.log" "$r/log//./sub/..//app.log.1") dst_owner=0
    moves "$r/log/app.log" "$r/log/app.log.1"
}
setup_relative_in_root_cwd() {
    mkd root 0755 "$r/log/sub" && mkf root 0640 "$r/log/app.log" "$(root_log "$r")" || return
    cwd=$r/log args=(app.log ./sub/../app.log.1) dst_owner=0
    moves "$r/log/app.log" "$r/log/app.log.1"
}
# The working directory is not looked in for absolute names.
setup_absolute_from_owned_cwd() {
    mkd nobody 0755 "$r/cwd" && mkd root 0755 "$r/log" && mkf root 0640 "$r/log/app.log" "$(root_log "$r")" || return
    cwd=$r/cwd args=("$r/log/app.log" "$r/log/app.log.1") dst_owner=0
    moves "$r/log/app.log" "$r/log/app.log.1"
}
setup_sticky_root_entries() {
    mkd root 1777 "$r/sticky" && mkf root 0644 "$r/sticky/app.log" "$(root_log "$r")" || return
    args=("$r/sticky/app.log" "$r/sticky/app.log.1") dst_owner=0
    moves "$r/sticky/app.log" "$r/sticky/app.log.1"
}
setup_sticky_root_dst_exists() {
    mkd root 1777 "$r/sticky" && mkf root 0644 "$r/sticky/app.log" "$(root_log "$r")" &&
        mkf root 0600 "$r/sticky/app.log.1" $'last time\'s rotation\n' || return
    args=("$r/sticky/app.log" "$r/sticky/app.log.1")
    moves "$r/sticky/app.log" "$r/sticky/app.log.1"
}
# Through the real /tmp, root's own directory in it.
setup_real_tmp() {
    [ -n "$tmpdir" ] || { tmpdir=$(mktemp -d /tmp/copytrunc-rootsafe.XXXXXX) && chmod 0755 "$tmpdir"; } || return
    tmpdir=$(realpath "$tmpdir") && rm -rf -- "${tmpdir:?}"/* && mkf root 0640 "$tmpdir/app.log" "$(root_log "$tmpdir")" || return
    args=("$tmpdir/app.log" "$tmpdir/app.log.1") dst_owner=0
    moves "$tmpdir/app.log" "$tmpdir/app.log.1"
}
# /dev/stdout -> /proc/self/fd/1 -> the archive: /proc's own links.
setup_dev_stdout_append() {
    mkd root 0755 "$r/log" && mkd root 0755 "$r/arch" && mkf root 0640 "$r/log/app.log" "$(root_log "$r")" &&
        mkf root 0640 "$r/arch/app.archive" $'what the archive held\n' || return
    args=("$r/log/app.log" /dev/stdout) out_to=$r/arch/app.archive
    moves "$r/log/app.log" "$r/arch/app.archive"
    # Standard output is the archive, so the success line goes to stderr.
    want_err_show=$'O_TRUNC succeeded\n'
    lit "$want_err_show" want_err_pat
}
setup_group_0_writable_dir() {
    mkd root:root 0775 "$r/log" && mkf root 0640 "$r/log/app.log" "$(root_log "$r")" || return
    args=("$r/log/app.log" "$r/log/app.log.1") dst_owner=0
    moves "$r/log/app.log" "$r/log/app.log.1"
}
# Root's own log, a regular file with one name, moves into a new DST in a
# directory others may write.
exposed_root_log() { # group|world
    exposed_dir "$1" && mkf root 0640 "$r/log/app.log" "$(root_log "$r")" || return
    args=("$r/log/app.log" "$r/log/app.log.1") dst_owner=0
    moves "$r/log/app.log" "$r/log/app.log.1"
}
setup_group_writable_dir() { exposed_root_log group; }
setup_world_writable_dir() { exposed_root_log world; }
# An ACL that lets nobody read the directory changes nothing.
setup_acl_read_only_other_user() {
    acl_dir "u:$nobody:r-x" || return
    [ -z "$skip_why" ] || return 0
    mkf root 0640 "$r/acl/app.log" "$(root_log "$r")" || return
    args=("$r/acl/app.log" "$r/acl/app.log.1") dst_owner=0
    moves "$r/acl/app.log" "$r/acl/app.log.1"
}
# Other users are not walked: nobody in its own directory, links included.
setup_as_nobody_own_dir() {
    mkd nobody 0755 "$r/log" && mkf nobody 0644 "$r/log/app.log" "$evil_log" || return
    as=nobody cwd=$r/log args=(app.log app.log.1) dst_owner=65534
    moves "$r/log/app.log" "$r/log/app.log.1"
}
setup_as_nobody_own_link() {
    mkd nobody 0755 "$r/log" && mkf nobody 0644 "$r/log/app.log" "$evil_log" &&
        mkf nobody 0644 "$r/log/keep" "$own_file" && mkl nobody "$r/log/app.log.1" keep || return
    as=nobody args=("$r/log/app.log" "$r/log/app.log.1")
    moves "$r/log/app.log" "$r/log/keep"
}
# The way out the refusal names, as it names it.
setup_way_out_runuser() {
    mkd nobody 0755 "$r/log" && mkf nobody 0644 "$r/log/app.log" "$evil_log" || return
    as=runuser args=("$r/log/app.log" "$r/log/app.log.1") dst_owner=65534
    moves "$r/log/app.log" "$r/log/app.log.1"
}
# With the planted link still there, nobody's run can only do what nobody may.
setup_way_out_runuser_attack_in_place() {
    mkd nobody 0755 "$r/log" && mkf nobody 0644 "$r/log/app.log" "$evil_log" &&
        mkl nobody "$r/log/app.log.1" "$passwd" || return
    as=runuser args=("$r/log/app.log" "$r/log/app.log.1")
    fails 1 "ne moje da se syzdade" $'Hym ->: Permission denied\n'
}

# --- the other messages stay as they are --------------------------------------

setup_missing_src() {
    mkd root 0755 "$r/log" || return
    args=("$r/log/app.log" "$r/log/app.log.1")
    fails 1 "ne moje da se otvori" ''
}
setup_dst_in_missing_dir() {
    mkd root 0755 "$r/log" && mkf root 0640 "$r/log/app.log" "$(root_log "$r")" || return
    args=("$r/log/app.log" "$r/log/missing/app.log.1")
    fails 1 "ne moje da se syzdade" $'Hym ->: No such file or directory\n'
}

# --- races: nobody swaps names while root runs the tool again and again -------

runs=40
# The swapper, run as nobody in DIR until STOP exists (or 120 s): each round
# makes every NAME, in the order given, a link to TARGET (link:NAME:TARGET),
# a hard link to its own file (own:NAME), a FIFO (fifo:NAME), nothing
# (none:NAME), or swaps a directory NAME for a link to TARGET and back
# (dir:NAME:TARGET). New names
# come in by rename, so each appears whole. Prints "started" after the first
# round and the number of rounds at the end.
cat >"$base/bin/swapper" <<'EOF'
use strict; use warnings; use POSIX qw(mkfifo);
my ($dir, $stop, @steps) = @ARGV;
chdir $dir or die "swapper: chdir $dir: $!\n";
$| = 1;
open(my $fh, ">", ".own") or die "swapper: .own: $!\n";
print $fh "attacker's own file\n"; close $fh; chmod 0666, ".own";
my ($rounds, $t0) = (0, time);
while (!-e $stop && time - $t0 < 120) {
    for (@steps) {
        my ($op, $name, $target) = split /:/, $_, 3;
        if ($op eq "link") { unlink ".t"; symlink $target, ".t"; rename ".t", $name }
        elsif ($op eq "own") { unlink ".t"; link ".own", ".t"; rename ".t", $name }
        elsif ($op eq "fifo") { unlink ".t"; mkfifo ".t", 0666; rename ".t", $name }
        elsif ($op eq "none") { unlink $name }
        elsif ($op eq "dir") {
            unlink ".t"; symlink $target, ".t";
            if (rename($name, ".real")) { unlink $name if rename(".t", $name); rename(".real", $name) }
        }
    }
    print "started\n" if ++$rounds == 1;
}
print "$rounds rounds\n";
EOF
chmod 0644 "$base/bin/swapper"

start_swapper() { # DIR STEP...
    local dir=$1 i
    shift
    rm -f "$base/stop"
    (exec setpriv --reuid=65534 --regid=65534 --clear-groups -- perl "$base/bin/swapper" "$dir" "$base/stop" "$@") \
        >"$run/swapper.out" 2>&1 &
    attacker=$!
    for ((i = 0; i < 1000; i++)); do
        grep -q started "$run/swapper.out" && return 0
        kill -0 "$attacker" 2>/dev/null || break
        sleep 0.01
    done
    problems+=("the swapper did not start: $(show "$(cat "$run/swapper.out")")")
    return 1
}
stop_swapper() {
    touch "$base/stop"
    wait "$attacker"
    attacker=
    grep -q ' rounds$' "$run/swapper.out" || problems+=("the swapper failed: $(show "$(cat "$run/swapper.out")")")
}

# Runs the tool $runs times on args, feeding SRC_FILE (when given) new lines
# before each run. A run may succeed only when MAY_MOVE is 1; a refusal must
# be exactly the one set up with refused, with SRC_FILE untouched. What moves
# is archived, so that at the end nothing may be missing.
race_loop() { # SRC-FILE MAY-MOVE
    local src=$1 may_move=$2 dst=${args[1]} i moved=0 refusals=0 odd=0 out err what
    : >"$run/pending"
    : >"$run/archive"
    : >"$run/written"
    for ((i = 1; i <= runs; i++)); do
        if [ -n "$src" ]; then
            printf 'run %d line 1\nrun %d line 2\n' "$i" "$i" | tee -a "$run/pending" "$run/written" >>"$src"
        fi
        run_tool
        read_into_got "$run/out"
        out=$got
        read_into_got "$run/err"
        err=$got
        # shellcheck disable=SC2053 # a glob, on purpose
        if [ "$status" = 1 ] && [ "$out" = "$want_out" ] && [[ $err == $want_err_pat ]]; then
            refusals=$((refusals + 1))
            [ -z "$src" ] || cmp -s "$src" "$run/pending" ||
                problems+=("run $i was refused but SRC now holds $(stat -c %s -- "$src") bytes, want the $(stat -c %s "$run/pending") it held")
        elif ((may_move)) && [ "$status" = 0 ] && [ "$out" = $'O_TRUNC succeeded\n' ] && [ -z "$err" ]; then
            moved=$((moved + 1))
            # Root's entry in the sticky directory: nobody can swap it now.
            # Anything else is not read: what went there counts as lost.
            what=$(stat -c '%F %U' -- "$dst" 2>&1)
            if [ "$what" != "regular file root" ]; then
                problems+=("run $i succeeded, but DST is $(show "$what"), want a regular file of root's")
            else
                cmp -s "$dst" "$run/pending" ||
                    problems+=("run $i succeeded, but DST holds $(stat -c %s -- "$dst") bytes, not the $(stat -c %s "$run/pending") SRC held")
                cat -- "$dst" >>"$run/archive"
                rm -f -- "$dst"
            fi
            [ ! -s "$src" ] || problems+=("run $i succeeded, but SRC still holds $(stat -c %s -- "$src") bytes")
            : >"$run/pending"
        else
            odd=$((odd + 1))
            ((odd > 3)) || problems+=("run $i: status $status, stdout $(show "$out"), stderr $(show "$err"); want $( ((may_move)) && printf 'a success or ')status 1, stdout $(show "$want_out"), stderr $(show "$want_err_show")")
        fi
    done
    ((odd <= 3)) || problems+=("$((odd - 3)) more runs like those")
    stop_swapper
    if [ -n "$src" ] && ! cat "$run/archive" "$src" | cmp -s - "$run/written"; then
        problems+=("lines were lost: the moved data and SRC hold $(cat "$run/archive" "$src" | wc -l) of the $(wc -l <"$run/written") lines written")
    fi
    race_note="$runs runs, $moved moved, $refusals refused"
}

race_row() { # NAME
    r=$base/$1
    begin
    reset_row
    if ! mkd root 0755 "$r"; then
        fail "race $1" "could not build the layout"
        return
    fi
    race_note=
    "race_${1//-/_}"
    [ -z "$attacker" ] || stop_swapper
    check_standins
    ((${#problems[@]} == 0)) || [ -z "$race_note" ] || problems+=("($race_note)")
    finish race "$1" "$race_note"
    end_row
}

# In root's sticky directory nobody plants app.log.1 as a link to the passwd
# stand-in, as its own file, or not at all, while root rotates its own
# app.log into it: each run moves into a file of root's or refuses.
race_sticky_dst_swapped() {
    mkd root 1777 "$r/sticky" && mkf root 0644 "$r/sticky/app.log" '' || return
    args=("$r/sticky/app.log" "$r/sticky/app.log.1")
    msg_belongs "$r/sticky/app.log.1" "$nobody" && refused dst
    start_swapper "$r/sticky" "link:app.log.1:$passwd" own:app.log.1 none:app.log.1 || return
    race_loop "$r/sticky/app.log" 1
}
# In nobody's directory every run is refused, whatever the names are then.
race_owned_dir_src_swapped() {
    mkd nobody 0755 "$r/log" || return
    args=("$r/log/app.log" "$r/log/app.log.1")
    msg_owned "$r/log" "$nobody" && refused src
    start_swapper "$r/log" "link:app.log:$shadow" own:app.log.1 own:app.log "link:app.log.1:$passwd" none:app.log.1 || return
    race_loop '' 0
}
race_owned_dir_dst_swapped() {
    mkd root 0755 "$r/root" && mkf root 0640 "$r/root/app.log" '' && mkd nobody 0755 "$r/log" || return
    args=("$r/root/app.log" "$r/log/app.log.1")
    msg_owned "$r/log" "$nobody" && refused dst
    start_swapper "$r/log" "link:app.log.1:$passwd" own:app.log.1 none:app.log.1 || return
    race_loop "$r/root/app.log" 0
}
# logs/ is root's own directory, but it sits in nobody's srv/app, so nobody
# can rename it away and put a link to a root directory in its place.
race_owned_dir_on_the_way_swapped() {
    mkd root 0755 "$r/srv" && mkd nobody 0755 "$r/srv/app" && mkd root 0755 "$r/srv/app/logs" &&
        mkf root 0640 "$r/srv/app/logs/app.log" "$(root_log logs)" &&
        mkd root 0755 "$r/rootdir" && mkf root 0600 "$r/rootdir/app.log" "$(root_log rootdir)" || return
    args=("$r/srv/app/logs/app.log" "$r/srv/app/logs/app.log.1")
    msg_owned "$r/srv/app" "$nobody" && refused src
    start_swapper "$r/srv/app" "dir:logs:$r/rootdir" || return
    race_loop '' 0
    local d
    for d in srv/app/logs rootdir; do
        [ "$(cat -- "$r/$d/app.log" 2>&1)" = "$(root_log "${d##*/}")" ] ||
            problems+=("$d/app.log was changed: $(show "$(cat -- "$r/$d/app.log" 2>&1)")")
        [ ! -e "$r/$d/app.log.1" ] || problems+=("$d/app.log.1 was created")
    done
}

# nobody makes and removes a FIFO at SRC's name while root runs the tool on
# it, each run given 10 s: whether a run finds nothing, or a FIFO at the look
# or only at the open, it must end at once, and never move anything.
race_fifo_at_src_swapped() {
    mkd root 1777 "$r/sticky" || return
    args=("$r/sticky/app.log" "$r/sticky/app.log.1") run_limit=10
    msg_belongs "$r/sticky/app.log" "$nobody" && refused src
    start_swapper "$r/sticky" fifo:app.log none:app.log || return
    local i missing=0 refusals=0 hung=0 odd=0 out err
    for ((i = 1; i <= 100; i++)); do
        run_tool
        read_into_got "$run/out"
        out=$got
        read_into_got "$run/err"
        err=$got
        # shellcheck disable=SC2053 # a glob, on purpose
        if [ "$status" = 1 ] && [ "$out" = "$want_out" ] && [ -z "$err" ]; then
            missing=$((missing + 1))
        elif [ "$status" = 1 ] && [ "$out" = "$want_out" ] && [[ $err == $want_err_pat ]]; then
            refusals=$((refusals + 1))
        elif hung; then
            hung=$((hung + 1))
        else
            odd=$((odd + 1))
            ((odd > 3)) || problems+=("run $i: status $status, stdout $(show "$out"), stderr $(show "$err"); want status 1, stdout $(show "$want_out"), and no stderr or $(show "$want_err_show")")
        fi
    done
    stop_swapper
    ((hung == 0)) || problems+=("$hung runs hung: they were still running after $run_limit s")
    ((odd <= 3)) || problems+=("$((odd - 3)) more runs like those")
    [ ! -e "$r/sticky/app.log.1" ] || problems+=("DST was created")
    race_note="100 runs, $missing found no SRC, $refusals refused, $hung hung"
}

# --- copytrunc-rotate must judge each layout as copytrunc does ----------------

# copytrunc-rotate on the layout that a setup function has just built (the
# log is ${args[0]}; run as root, from $cwd): "moved" when it rotated the log
# with root's own rights, "refused" otherwise. Returning 2 says that there is
# no copytrunc-rotate to put it to, and the verdict rows are skipped.
rotate_verdict() {
    rotated=
    [ -n "$rotate_bin" ] || return 2
    # Root's verdict, the rotation's as copytrunc's: whether it acts as root.
    # Taking another user's rights, or refusing, is not acting as root.
    local out status
    out=$(cd "${cwd:-/}" && "$rotate_bin" -v -- "${args[0]}" 2>&1)
    status=$?
    if ((status == 0)) && ! grep -q 'rotating with the rights of' <<<"$out" &&
        grep -q ': moved ' <<<"$out"; then
        rotated=moved
    else
        rotated=refused
    fi
}

# A layout the rotation makes the same move in: copytrunc run as root,
# plainly, into LOG.1 beside the log, which is the rotation's own target. A
# DST elsewhere, another user's run or a race held open by strace is
# copytrunc's alone.
comparable() {
    [ "$as" = root ] && [ "$runner" = run_tool ] && [ "${#args[@]}" = 2 ] &&
        [ "${args[1]}" = "${args[0]}.1" ]
}

# Each layout that copytrunc was put to, built again and put to
# copytrunc-rotate: the two must agree on whether root acts.
verdict_rows() {
    local row group name
    for row in "${rows[@]}"; do
        read -r group name <<<"$row"
        [ -n "${verdict[$name]:-}" ] || continue
        r=$base/verdict-$name
        begin
        reset_row
        if ! mkd root 0755 "$r" || ! "setup_${name//-/_}"; then
            fail "verdict $name" "could not build the layout"
        elif [ -z "$skip_why" ] && ! comparable; then
            :
        elif [ -z "$skip_why" ]; then
            rotate_verdict
            if (($? == 2)); then
                end_row
                skip_even_in_ci "verdict all" "copytrunc-rotate is not wired into this suite yet (rotate_verdict)"
                return
            fi
            check_standins
            [ "$rotated" = "${verdict[$name]}" ] ||
                problems+=("copytrunc-rotate: ${rotated:-no verdict}; copytrunc: ${verdict[$name]}")
            finish verdict "$name"
        fi
        end_row
    done
}

# ------------------------------------------------------------------------------

declare -A verdict=()
for row in "${rows[@]}"; do
    read -r group name <<<"$row"
    if [ "$group" = race ]; then
        race_row "$name"
    else
        run_row "$group" "$name"
    fi
done
verdict_rows
summary

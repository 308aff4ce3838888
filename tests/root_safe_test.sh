#!/usr/bin/env bash
# Run by root, copytrunc must let no other user decide which file it reads,
# writes or empties: every directory it looks a name up in must be one that
# only root can change, except a root-owned sticky directory for root's own
# entries in it. Each row builds a small layout with uid 65534 (nobody) as
# the other user, runs `copytrunc SRC DST` and checks the status, both outputs
# and every file of the fixture afterwards. The race rows run the tool many
# times while nobody swaps names in a loop. Needs root, setpriv, runuser and
# perl (the swapper); without them every row is skipped, and with CI=true a
# skip is a failure.
# Usage: root_safe_test.sh /path/to/copytrunc
set -uo pipefail
shopt -s extglob

if [ $# -ne 1 ] || [ ! -x "$1" ]; then
    echo "usage: $0 /path/to/copytrunc" >&2
    exit 2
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
    "attack group-writable-dir"
    "attack world-writable-dir"
    "attack sticky-dst-of-other-user"
    "attack sticky-src-of-other-user"
    "attack sticky-dst-link-of-other-user"
    "attack sticky-src-link-of-other-user"
    "attack owner-without-name"
    "race sticky-dst-swapped"
    "race owned-dir-src-swapped"
    "race owned-dir-dst-swapped"
    "race owned-dir-on-the-way-swapped"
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

# What a setup function leaves for the runner.
reset_row() {
    args=() cwd=$r as=root out_to='' kind='' want_status='' want_out='' want_err_pat='' want_err_show=''
    data_src='' data_dst='' dst_owner=''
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

# A run gets 20 s: a hang must fail its row, not the whole test at ctest's
# timeout.
run_tool() { # uses as, cwd, args, out_to; sets status
    local -a pre=()
    case $as in
    root) ;;
    nobody) pre=(setpriv --reuid=65534 --regid=65534 --clear-groups --) ;;
    runuser) pre=(runuser -u "$nobody" --) ;;
    esac
    if [ -n "$out_to" ]; then
        (cd -- "$cwd" && exec timeout --foreground -k 5 20 "${pre[@]}" "$bin" "${args[@]}") >>"$out_to" 2>"$run/err"
    else
        (cd -- "$cwd" && exec timeout --foreground -k 5 20 "${pre[@]}" "$bin" "${args[@]}") >"$run/out" 2>"$run/err"
    fi
    status=$?
    : >>"$run/out"
}
check_outputs() {
    [ "$status" = "$want_status" ] || problems+=("status was $status, want $want_status")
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
        rm -rf --one-file-system "$r"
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

    run_tool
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
    finish "$1" "$2"
    rm -rf --one-file-system "$r"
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
setup_group_writable_dir() {
    mkd "root:$nogroup" 0775 "$r/log" && mkf root 0640 "$r/log/app.log" "$(root_log "$r")" || return
    args=("$r/log/app.log" "$r/log/app.log.1")
    msg_group "$r/log" "$nogroup" && refused src
}
setup_world_writable_dir() {
    mkd root 0777 "$r/log" && mkf root 0640 "$r/log/app.log" "$(root_log "$r")" || return
    args=("$r/log/app.log" "$r/log/app.log.1")
    msg_everyone "$r/log" && refused src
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
# a hard link to its own file (own:NAME), nothing (none:NAME), or swaps a
# directory NAME for a link to TARGET and back (dir:NAME:TARGET). New names
# come in by rename, so each appears whole. Prints "started" after the first
# round and the number of rounds at the end.
cat >"$base/bin/swapper" <<'EOF'
use strict; use warnings;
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
    rm -rf --one-file-system "$r"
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

# ------------------------------------------------------------------------------

for row in "${rows[@]}"; do
    read -r group name <<<"$row"
    if [ "$group" = race ]; then
        race_row "$name"
    else
        run_row "$group" "$name"
    fi
done
summary

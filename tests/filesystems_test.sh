#!/usr/bin/env bash
# copytrunc on real file systems, each made here and mounted: what depends on
# the file system (a full disk, a read-only mount, holes, one file seen through
# two mounts) can only be seen there. Needs root; without it every row is
# skipped, and with CI=true a skip counts as a failure.
# Usage: filesystems_test.sh /path/to/copytrunc
set -uo pipefail

if [ $# -ne 1 ] || [ ! -x "$1" ]; then
    echo "usage: $0 /path/to/copytrunc" >&2
    exit 2
fi
bin=$(readlink -f "$1")
. "$(dirname "$0")/lib.sh"

# Each row is named by its file system and case: "FS CASE".
w= # the work directory; reasons show paths from it
fail_row() { # FS CASE WHY
    local why=$3
    [ -z "$w" ] || why=${why//"$w/"/}
    fail "$1 $2" "$why"
}

# COPYTRUNC_BUILD=portable: the tool was built without its Linux-only calls,
# as on other systems. Rows that pin what only those calls give say so, and
# are skipped there, by name: the manual page names each such promise.
build=${COPYTRUNC_BUILD:-linux}
linux_only() { # FS CASE WHAT
    [ "$build" = portable ] || return 1
    skip_even_in_ci "$1 $2" "the portable build does not promise it: $3"
}

if [ "$(id -u)" -ne 0 ]; then
    skip "all rows" "not root: making and mounting file systems needs root"
    summary
    exit
fi

# On disk, not in /tmp, which may be a tmpfs: the images' written blocks would
# take memory there.
w=$(mktemp -d /var/tmp/copytrunc-fs.XXXXXX) || exit 1
mounts=()

mount_at() { # mount ARGS... DIR, remembered for the cleanup
    mount "$@" && mounts+=("${!#}")
}
unmount_at() {
    local i
    umount "$1" || return 1
    for i in "${!mounts[@]}"; do
        [ "${mounts[i]}" != "$1" ] || unset 'mounts[i]'
    done
}
cleanup() {
    trap '' INT TERM
    local i img
    for i in $(printf '%s\n' "${!mounts[@]}" | sort -rn); do
        umount "${mounts[i]}" 2>/dev/null || umount -l "${mounts[i]}"
    done
    # mount -o loop frees its device at umount; this is for a run cut short
    # between the two.
    for img in "$w"/*.img; do
        [ -e "$img" ] || continue
        losetup -n -O NAME -j "$img" | xargs -r -n 1 losetup -d
    done
    # Deleting through a mount that is still there would empty the file
    # system under it, not this test's files.
    if findmnt -rn -o TARGET | awk -v p="$w/" 'index($0, p) == 1 { found = 1 } END { exit !found }'; then
        echo "warning: still mounted under $w, left in place" >&2
    else
        rm -rf --one-file-system "$w"
    fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Sizes: the smallest mkfs.xfs and mkfs.btrfs accept are about 300 MiB and
# 110 MiB. The images are sparse, so only what is written takes room.
declare -A fs_size=([ext4]=64M [xfs]=300M [btrfs]=128M [tmpfs]=64M)

mkfs_and_mount() { # FS SIZE DIR [IMAGE]; on failure $why says what went wrong
    local fs=$1 size=$2 dir=$3 img=${4:-$w/$1.img}
    mkdir -p "$dir"
    if [ "$fs" = tmpfs ]; then
        mount_at -t tmpfs -o size="$size" tmpfs "$dir" 2>"$w/mkfs.log" ||
            { why="mount: $(cat "$w/mkfs.log")"; return 1; }
        return
    fi
    truncate -s "$size" "$img"
    case $fs in
    # -m 0: root may write into the reserved blocks, so with a reserve the
    # file system would never look full to this test.
    ext4) mkfs.ext4 -q -F -m 0 -b 4096 "$img" ;;
    xfs) mkfs.xfs -q -f "$img" ;;
    btrfs) mkfs.btrfs -q -f "$img" ;;
    esac >"$w/mkfs.log" 2>&1 || { why="mkfs.$fs: $(cat "$w/mkfs.log")"; return 1; }
    mount_at -o loop -t "$fs" "$img" "$dir" 2>"$w/mkfs.log" ||
        { why="mount: $(cat "$w/mkfs.log")"; return 1; }
}

# One KiB lines, each naming its KiB, so that a chunk lost, doubled or moved
# shows; the tail is not a whole KiB.
awk 'BEGIN {
    for (i = 0; i < 200; i++) base = base sprintf("%c", 33 + (i * 7) % 94)
    base = base base base base base base
    for (k = 0; k < 3072; k++) {
        head = sprintf("KiB %04d ", k)
        print head substr(base, k % 150 + 1, 1023 - length(head))
    }
    printf "and a tail that is not a whole KiB\n"
}' >"$w/pattern"

# The other end of a move that must not be on the file system under test.
mkdir "$w/other"
mount_at -t tmpfs -o size=64M tmpfs "$w/other" || exit 1

# --- running the tool and checking what it did ------------------------------

# A move here takes well under a second. A tool that hangs must not make the
# whole script outlive ctest's TIMEOUT: ctest ends it with SIGKILL, which
# leaves the mounts behind. So each run gets 20 s, and all of them 150 s.
run_budget=150
# --foreground: in its own process group the tool would not get a Ctrl-C.
run() { # SRC DST: status in $status, output in $w/out and $w/err
    local limit=$((run_budget - SECONDS))
    ((limit < 20)) || limit=20
    if ((limit < 1)); then
        : >"$w/out"
        echo "(not run: the $run_budget s for all runs are spent)" >"$w/err"
        status=124
        return
    fi
    timeout --foreground -k 5 "$limit" "$bin" "$1" "$2" >"$w/out" 2>"$w/err"
    status=$?
    ((status != 124)) || echo "(timed out after $limit s)" >>"$w/err"
}

# For a run in the background, held by strace.
wait_for() { # SECONDS COMMAND...: true once COMMAND is, false if SECONDS pass first
    local i
    for ((i = 0; i < $1 * 100; i++)); do
        "${@:2}" && return 0
        sleep 0.01
    done
    return 1
}

problems=()
begin() { problems=(); }
finish() { # FS CASE
    if ((${#problems[@]} == 0)); then
        pass "$1 $2"
    else
        local joined
        joined=$(printf '%s; ' "${problems[@]}")
        fail_row "$1" "$2" "${joined%; }"
    fi
}
# Into $got, with every line end: $(cat) would drop the last ones.
read_into_got() { got=$(cat "$1"; echo x); got=${got%x}; }
assert_eq() { # WHAT GOT WANT
    [ "$2" = "$3" ] || problems+=("$1 was $(printf %q "$2"), want $(printf %q "$3")")
}
want_status() { assert_eq status "$status" "$1"; }
want_out() { read_into_got "$w/out"; assert_eq stdout "$got" "$1"; }
want_err() { read_into_got "$w/err"; assert_eq stderr "$got" "$1"; }
want_same() { # FILE ORIGINAL
    local diff
    diff=$(cmp -- "$1" "$2" 2>&1) || problems+=("$1 is not the original: $diff")
}
want_empty() {
    if [ ! -f "$1" ]; then
        problems+=("$1 is gone, want it kept and empty")
    elif [ -s "$1" ]; then
        problems+=("$1 has $(stat -c %s "$1") bytes, want it empty")
    fi
}
want_absent() { [ ! -e "$1" ] || problems+=("$1 exists, want it never created"); }

# Files of several GiB that are nearly all hole: compared where either holds
# data, and only there, since reading the holes would take far longer than the
# move. Where neither has data both read as zeros.
want_same_sparse() { # FILE ORIGINAL
    local diff
    diff=$(perl -e '
        use strict; use warnings; use Errno;
        my ($a, $b) = @ARGV;
        open(my $fa, "<:raw", $a) or die "$a: $!\n";
        open(my $fb, "<:raw", $b) or die "$b: $!\n";
        my ($size, $sb) = (-s $fa, -s $fb);
        die "sizes $size and $sb\n" if $size != $sb;
        sub next_data {    # SEEK_DATA; where it is not known, all is data
            my ($fh, $at) = @_;
            my $d = sysseek($fh, $at, 3);
            return $d if defined $d;
            return $!{ENXIO} ? $size : $at;
        }
        sub get {
            my ($fh, $at, $n) = @_;
            my $buf = "";
            sysseek($fh, $at, 0) or die "seek: $!\n";
            while (length($buf) < $n) {
                my $got = sysread($fh, $buf, $n - length($buf), length($buf));
                die "read: $!\n" unless defined $got;
                last if $got == 0;
            }
            return $buf;
        }
        my $at = 0;
        while ($at < $size) {
            my ($da, $db) = (next_data($fa, $at), next_data($fb, $at));
            my $d = $da < $db ? $da : $db;
            last if $d >= $size;
            my $n = $size - $d < (1 << 20) ? $size - $d : 1 << 20;
            my ($x, $y) = (get($fa, $d, $n), get($fb, $d, $n));
            if ($x ne $y) {
                my $i = 0;
                $i++ while $i < length($x) && $i < length($y)
                    && substr($x, $i, 1) eq substr($y, $i, 1);
                die "differ at byte " . ($d + $i) . "\n";
            }
            $at = $d + $n;
        }' "$1" "$2" 2>&1) || problems+=("$1 is not the original: $diff")
}

# --- the cases each disk file system gets -------------------------------------

case_move() { # FS DIR
    local d=$2/move
    mkdir "$d" && cp "$w/pattern" "$d/src"
    run "$d/src" "$d/dst"
    begin
    want_status 0
    want_out $'O_TRUNC succeeded\n'
    want_err ''
    want_same "$d/dst" "$w/pattern"
    want_empty "$d/src"
    finish "$1" move
    rm -rf "$d"
}

# Sparse sources, built twice: once to move, once to compare with.
build_leading_hole() { truncate -s 8G "$1" && printf 'data\n' >>"$1"; }
# Data, a hole across the 4 GiB mark, data, and a hole up to the end; the
# first stretch ends inside a block.
build_holes_inside() {
    head -c 70000 "$w/pattern" >"$1" &&
        dd if="$w/pattern" of="$1" bs=1M seek=4608 count=1 conv=notrunc status=none &&
        truncate -s 6G "$1"
}
# Slack for DST's blocks (of 512 bytes) over SRC's: one 4 KiB block. DST's
# data is written by other calls than SRC's was, so its extents may split
# differently, and ext4 and xfs count a block of extent map in st_blocks once
# the map outgrows the inode. A hole filled in, or preallocation left inside
# the file, is many blocks more.
block_slack=8

case_sparse() { # FS DIR NAME BUILDER EXPECTED_STDERR
    local fs=$1 d=$2/$3 blocks size
    if ! { mkdir "$d" && "$4" "$d/src" && "$4" "$d/original"; }; then
        fail_row "$fs" "$3" "could not build the sparse source"
        rm -rf "$d"
        return
    fi
    blocks=$(stat -c %b "$d/src") size=$(stat -c %s "$d/src")
    run "$d/src" "$d/dst"
    begin
    want_status 0
    want_out $'O_TRUNC succeeded\n'
    want_err "$5"
    if [ -f "$d/dst" ]; then
        assert_eq "DST size" "$(stat -c %s "$d/dst")" "$size"
        local dst_blocks
        dst_blocks=$(stat -c %b "$d/dst")
        # Without punching holes xfs keeps what it reserved past a growing
        # DST's end: only the data is promised then.
        [ "$build" = portable ] || ((dst_blocks <= blocks + block_slack)) ||
            problems+=("DST allocates $dst_blocks blocks of 512 bytes, SRC allocated $blocks (slack $block_slack)")
        want_same_sparse "$d/dst" "$d/original"
    else
        problems+=("DST was not created")
    fi
    want_empty "$d/src"
    finish "$fs" "$3"
    rm -rf "$d"
}

case_read_only() { # FS DIR: DST on it, then SRC on it, while it is mounted read-only
    local fs=$1 d=$2/ro o=$w/other/ro-$1
    mkdir "$d" "$o" && cp "$w/pattern" "$d/src" && cp "$w/pattern" "$o/src"
    if ! mount -o remount,ro "$2" 2>"$w/mount.log"; then
        fail_row "$fs" ro-dst "remount,ro: $(cat "$w/mount.log")"
        fail_row "$fs" ro-src "remount,ro: $(cat "$w/mount.log")"
        return
    fi

    run "$o/src" "$d/dst"
    begin
    want_status 1
    want_out "ne moje da se syzdade"
    want_err $'Hym ->: Read-only file system\n'
    want_same "$o/src" "$w/pattern"
    want_absent "$d/dst"
    finish "$fs" ro-dst

    run "$d/src" "$o/dst"
    begin
    want_status 1
    want_out ''
    want_err $'Unable to open with O_TRUNC: Read-only file system\n'
    want_same "$o/dst" "$w/pattern"
    want_same "$d/src" "$w/pattern"
    finish "$fs" ro-src

    mount -o remount,rw "$2" || fail_row "$fs" ro "remount,rw failed"
    rm -rf "$d" "$o"
}

# Fills DIR's file system until less than LEFT bytes are free. fallocate
# takes the room without writing it, so even the 300 MiB xfs fills at once;
# btrfs reports its free room only roughly, hence the retries.
fill() { # DIR LEFT
    local i n avail
    for ((i = 0; i < 10; i++)); do
        sync -f "$1"
        avail=$(df --output=avail -B1 "$1" | tail -n 1)
        ((avail >= $2)) || return 0
        n=$((avail - $2 / 2))
        until fallocate -l "$n" "$1/filler.$i" 2>/dev/null; do
            rm -f "$1/filler.$i"
            n=$((n / 2))
            ((n >= 4096)) || break
        done
    done
    return 1
}

case_enospc() { # FS DIR
    local fs=$1 d=$2/full src=$w/other/enospc-$1
    mkdir "$d" && cp "$w/pattern" "$src"
    # SRC is 3 MiB; 1 MiB of room.
    if ! fill "$d" $((1 << 20)); then
        fail_row "$fs" enospc "could not fill the file system: $(df -B1 "$d" | tail -n 1)"
        return
    fi
    run "$src" "$d/dst"
    begin
    want_status 1
    # btrfs and xfs reserve room at write(2) by an estimate (btrfs's includes
    # the metadata its copy-on-write needs, xfs's delayed allocation the
    # block-map blocks), so the shortfall may only show when DST is flushed.
    read_into_got "$w/err"
    if [[ $fs == btrfs || $fs == xfs ]] &&
        [ "$got" = $'Unable to sync: No space left on device\n' ]; then
        want_out ''
    else
        want_out "greshka pri pisnaeto"
        want_err $'Unable to write: No space left on device\n'
    fi
    want_same "$src" "$w/pattern"
    # The partial copy is given back: left in place it would keep the file
    # system full, and the writer's next line would fail too.
    [ ! -s "$d/dst" ] || problems+=("the partial DST keeps $(stat -c %s "$d/dst") bytes")
    { printf 'the writer goes on\n' >>"$d/live"; } 2>/dev/null ||
        problems+=("the file system is left full")
    finish "$fs" enospc
    rm -rf "$d" "$src"
}

for fs in ext4 xfs btrfs tmpfs; do
    m=$w/$fs
    if [ "$fs" != tmpfs ] && ! command -v "mkfs.$fs" >/dev/null; then
        skip "$fs all" "mkfs.$fs not found"
        continue
    fi
    if ! mkfs_and_mount "$fs" "${fs_size[$fs]}" "$m"; then
        # A failed mount loads the module if there is one.
        if ! grep -qw "$fs" /proc/filesystems; then
            skip "$fs all" "the kernel has no $fs"
        else
            fail_row "$fs" all "$why"
        fi
        rm -f "$w/$fs.img"
        continue
    fi
    case_move "$fs" "$m"
    case_sparse "$fs" "$m" sparse-leading-8G-hole build_leading_hole \
        $'Warning: source starts with a hole of 8589934592 bytes: its writer does not open it with O_APPEND\n'
    case_sparse "$fs" "$m" sparse-holes-inside build_holes_inside ''
    case_read_only "$fs" "$m"
    case_enospc "$fs" "$m" # last: it leaves the file system full
    unmount_at "$m" || fail_row "$fs" all "umount failed"
    rm -f "$w/$fs.img"
done

want_same_file_refused() { # FILE SEEN-AS...
    want_refused_as_same "$w/pattern" "$@"
}

# --- two fresh file systems ---------------------------------------------------

# Each fresh mount gives its first file the same inode number, and cp -p gives
# the copy the same size and mtime to the nanosecond: two files all the same.
mkdir "$w/fresh"
for fs in tmpfs ext4; do
    a=$w/fresh/$fs-a b=$w/fresh/$fs-b
    if ! mkfs_and_mount "$fs" "${fs_size[$fs]}" "$a" "$w/fresh-$fs-a.img" ||
        ! mkfs_and_mount "$fs" "${fs_size[$fs]}" "$b" "$w/fresh-$fs-b.img"; then
        fail_row "$fs" same-inode-on-two-fresh-mounts "$why"
        continue
    fi
    cp -p "$w/pattern" "$a/app.log" && cp -p "$a/app.log" "$b/app.log.1"
    if [ "$(stat -c '%i %s %y' "$a/app.log")" != "$(stat -c '%i %s %y' "$b/app.log.1")" ]; then
        fail_row "$fs" same-inode-on-two-fresh-mounts \
            "the two files differ in inode number, size or mtime: $(stat -c '%i %s %y' "$a/app.log" "$b/app.log.1" | tr '\n' ' ')"
    else
        run "$a/app.log" "$b/app.log.1"
        begin
        if [ "$build" = portable ]; then
            # No look past caches, so an unchanged SRC proves nothing: the
            # inode rule decides, and it cannot tell these two apart.
            want_same_file_refused "$a/app.log" "$b/app.log.1"
        else
            want_status 0
            want_out $'O_TRUNC succeeded\n'
            want_err ''
            want_same "$b/app.log.1" "$w/pattern"
            want_empty "$a/app.log"
        fi
        finish "$fs" same-inode-on-two-fresh-mounts
    fi
    unmount_at "$a" && unmount_at "$b" || fail_row "$fs" same-inode-on-two-fresh-mounts "umount failed"
    rm -f "$w/fresh-$fs-a.img" "$w/fresh-$fs-b.img"
done

# --- a crash right after the emptying -----------------------------------------

in_trace() { grep -q "$2" "$w/crash.trace" 2>/dev/null || ! kill -0 "$1" 2>/dev/null; }
emptied() { [ ! -s "$2" ] || ! kill -0 "$1" 2>/dev/null; }

# A line arrives during the last pass: strace holds the tool at the writers'
# lock. Then it is held again right after the emptying, while another file's
# fsync commits the journal with the emptying in it, and the image copied then
# is what a crash at that moment leaves. What was emptied must be on storage
# in DST by then: the line is in DST, or SRC still has everything.
case_crash() {
    local c=$w/crash k=$w/crash-image pid
    local late=$'a line written during the last pass\n'
    if ! command -v strace >/dev/null; then
        skip "ext4 crash-after-the-emptying" "strace not found"
        return
    fi
    if ! mkfs_and_mount ext4 "${fs_size[ext4]}" "$c" "$w/crash.img"; then
        fail_row ext4 crash-after-the-emptying "$why"
        return
    fi
    { cat "$w/pattern" && printf %s "$late"; } >"$w/late"
    cp "$w/pattern" "$c/app.log" && : >"$c/app.log.1" && sync -f "$c/app.log"
    timeout --foreground -k 5 20 strace -qq -o "$w/crash.trace" -P "$c/app.log" \
        -e trace=flock,ftruncate -e inject=flock:delay_enter=1000000:when=1 \
        -e inject=ftruncate:delay_exit=2000000 \
        "$bin" "$c/app.log" "$c/app.log.1" >"$w/out" 2>"$w/err" &
    pid=$!
    begin
    if ! wait_for 10 in_trace "$pid" '^flock(.*LOCK_EX' || ! kill -0 "$pid" 2>/dev/null; then
        problems+=("the run never reached the writers' lock: $(head -c 300 "$w/crash.trace")")
    else
        printf %s "$late" >>"$c/app.log"
        if ! wait_for 10 emptied "$pid" "$c/app.log" || ! kill -0 "$pid" 2>/dev/null; then
            problems+=("the run ended before it was caught after the emptying")
        else
            printf 'x\n' >"$c/other" && sync "$c/other" &&
                cp --sparse=always "$w/crash.img" "$w/crash-copy.img" ||
                problems+=("could not take the crash image")
        fi
    fi
    wait "$pid"
    status=$?
    want_status 0
    # Not held, the run may have passed the line's arrival or the image by.
    injected "$w/crash.trace" flock || problems+=("strace did not hold the run at the writers' lock")
    injected "$w/crash.trace" ftruncate || problems+=("strace did not hold the run after the emptying")
    unmount_at "$c" || problems+=("umount failed")
    rm -f "$w/crash.img"
    if ((${#problems[@]} == 0)); then
        mkdir -p "$k"
        # A read-write mount replays the journal, as the boot after a crash does.
        if ! mount_at -o loop -t ext4 "$w/crash-copy.img" "$k" 2>"$w/mount.log"; then
            problems+=("mounting the crash image: $(cat "$w/mount.log")")
        elif [ -s "$k/app.log" ]; then
            want_same "$k/app.log" "$w/late"
        elif ! cmp -s "$k/app.log.1" "$w/late"; then
            local why
            why="$(stat -c %s "$k/app.log.1") bytes of $(stat -c %s "$w/late"); $(cmp "$k/app.log.1" "$w/late" 2>&1 | sed "s|$k/||g; s|$w/||g")"
            tail -c "${#late}" "$k/app.log.1" | cmp -s - <(head -c "${#late}" /dev/zero) &&
                why+="; it ends in NUL bytes where the last pass should be"
            problems+=("in the crash image SRC is empty and DST is not all the data ($why)")
        fi
        unmount_at "$k" 2>/dev/null
    fi
    rm -f "$w/crash-copy.img"
    finish ext4 crash-after-the-emptying
}
case_crash

# --- one file seen through two mounts -----------------------------------------

want_refused_as_same() { # ORIGINAL FILE SEEN-AS...
    want_status 1
    want_out "ne moje da se syzdade"
    want_err $'Hym ->: source and destination are the same file\n'
    local f original=$1
    shift
    for f in "$@"; do want_same "$f" "$original"; done
}

# A fresh overlay for each case: a refused run may still have copied the file
# up, and a wrong one emptied it.
overlay() { # NAME [OPTIONS]: lower, upper, work and merged under $w/ovl/NAME
    local o=$w/ovl/$1
    mkdir -p "$o"/{lower,upper,work,merged} && cp "$w/pattern" "$o/lower/app.log" &&
        mount_at -t overlay overlay \
            -o "lowerdir=$o/lower,upperdir=$o/upper,workdir=$o/work${2:+,$2}" "$o/merged" 2>"$w/mount.log"
}

mkdir "$w/ovl"
mount_at -t tmpfs -o size=64M tmpfs "$w/ovl" || exit 1
for c in merged-to-lower lower-to-merged move-within-merged; do
    if ! overlay "$c"; then
        if ! grep -qw overlay /proc/filesystems; then
            skip "overlay all" "the kernel has no overlay"
            break
        fi
        fail_row overlay "$c" "mount: $(cat "$w/mount.log")"
        continue
    fi
    merged=$w/ovl/$c/merged lower=$w/ovl/$c/lower
    case $c in
    merged-to-lower) run "$merged/app.log" "$lower/app.log" ;;
    lower-to-merged) run "$lower/app.log" "$merged/app.log" ;;
    move-within-merged) run "$merged/app.log" "$merged/app.log.1" ;;
    esac
    begin
    if [ "$c" = move-within-merged ]; then
        want_status 0
        want_out $'O_TRUNC succeeded\n'
        want_err ''
        want_same "$merged/app.log.1" "$w/pattern"
        want_empty "$merged/app.log"
        # An overlay never writes its lower layer.
        want_same "$lower/app.log" "$w/pattern"
    else
        want_same_file_refused "$merged/app.log" "$lower/app.log"
        # Refusing must change nothing, not even by copying the file up.
        want_absent "$w/ovl/$c/upper/app.log"
    fi
    finish overlay "$c"
done

# Once a write through the overlay has copied the file up, the merged view
# keeps the lower file's inode number while the upper directory shows the
# real one: nothing in their stat tells that they are one file, so only a look
# at the file itself can. Lower on a file system of its own, without xino,
# shows the same. The copy-up line is in both views, and must stay there.
copied_up=$'a line written through the overlay, which copies the file up\n'
{ cat "$w/pattern" && printf %s "$copied_up"; } >"$w/copied-up"
for c in merged-to-upper upper-to-merged merged-to-upper-lower-on-ext4 upper-to-merged-lower-on-ext4; do
    o=$w/ovl/$c opts=
    if [[ $c == *-lower-on-ext4 ]]; then
        if ! mkfs_and_mount ext4 "${fs_size[ext4]}" "$o/lower" "$w/ovl-$c.img"; then
            fail_row overlay "$c" "$why"
            continue
        fi
        opts=xino=off
    fi
    if ! overlay "$c" "$opts"; then
        if ! grep -qw overlay /proc/filesystems; then
            skip "overlay upper-directory" "the kernel has no overlay"
            break
        fi
        fail_row overlay "$c" "mount: $(cat "$w/mount.log")"
        continue
    fi
    merged=$o/merged upper=$o/upper
    printf %s "$copied_up" >>"$merged/app.log"
    if ! cmp -s "$upper/app.log" "$w/copied-up"; then
        fail_row overlay "$c" "the write through the overlay did not copy the file up"
        continue
    fi
    mtime=$(stat -c %y "$upper/app.log")
    case $c in
    merged-to-upper*) run "$merged/app.log" "$upper/app.log" ;;
    upper-to-merged*) run "$upper/app.log" "$merged/app.log" ;;
    esac
    begin
    want_refused_as_same "$w/copied-up" "$merged/app.log" "$upper/app.log"
    want_same "$o/lower/app.log" "$w/pattern"
    # The probe of DST leaves no trace of itself.
    assert_eq "the file's mtime" "$(stat -c %y "$upper/app.log")" "$mtime"
    finish overlay "$c"
done

# Rotations through the mirror every 0.45 s, each soon after the last one's
# look at the file, while a writer appends a numbered line every millisecond
# through the real path. Only the emptying's single call may cost lines: a
# few per rotation at most.
case_mirror_rotation() {
    local r=$w/other/rotation lines=3000 n=0 writer writer_status first_bad=
    mkdir "$r" && : >"$b/dir/busy.log"
    perl -MTime::HiRes=usleep -e '
        open(my $f, ">>", $ARGV[0]) or die "$ARGV[0]: $!\n";
        for my $i (0 .. $ARGV[1] - 1) {
            syswrite($f, sprintf("%07d\n", $i)) == 8 or die "write: $!\n";
            usleep(1000);
        }' "$b/dir/busy.log" "$lines" &
    writer=$!
    while kill -0 "$writer" 2>/dev/null; do
        sleep 0.45
        n=$((n + 1))
        run "$b/mirror/busy.log" "$r/busy.log.$n"
        if [ -z "$first_bad" ] && { ((status != 0)) || [ -s "$w/err" ]; }; then
            first_bad="rotation $n: status $status, stderr $(printf %q "$(head -c 200 "$w/err")")"
        fi
    done
    wait "$writer"
    writer_status=$?
    local files=() i found duplicated garbled
    for ((i = 1; i <= n; i++)); do files+=("$r/busy.log.$i"); done
    read -r found duplicated garbled < <(cat "${files[@]}" "$b/dir/busy.log" 2>/dev/null | awk -v lines="$lines" '
        length($0) != 7 || $0 !~ /^[0-9]+$/ || $0 + 0 >= lines { garbled++; next }
        seen[$0]++ { duplicated++; next }
        { found++ }
        END { printf "%d %d %d\n", found, duplicated, garbled }')
    begin
    assert_eq "the writer's status" "$writer_status" 0
    [ -z "$first_bad" ] || problems+=("a run failed, first $first_bad")
    ((n >= 5)) || problems+=("only $n rotations while the writer ran")
    ((lines - found <= 5 * n)) || problems+=("$((lines - found)) of $lines lines lost in $n rotations")
    ((duplicated == 0)) || problems+=("$duplicated lines duplicated")
    ((garbled == 0)) || problems+=("$garbled lines garbled")
    finish bindfs rotation-through-the-mirror
    rm -rf "$r"
}

# The first run is held with its copy made (or has been refused at once); a
# second through the mirror must then be refused, before it touches its DST,
# and whatever the first did, the data is in SRC or in its DST.
copied_or_ended() { [ "$(stat -c %s "$2")" = "$(stat -c %s "$w/pattern")" ] || ! kill -0 "$1" 2>/dev/null; }
case_forwarded_locks() {
    local pid
    if ! command -v strace >/dev/null; then
        skip "bindfs runs-through-a-lock-forwarding-mirror" "strace not found"
        return
    fi
    cp "$w/pattern" "$f/dir/app.log"
    : >"$f/out/app.log.1"
    printf 'an earlier rotation, kept\n' >"$w/archive"
    cp "$w/archive" "$f/out/app.log.2"
    timeout --foreground -k 5 20 strace -qq -o "$w/first.trace" -P "$f/out/app.log.1" \
        -e trace=fsync -e inject=fsync:delay_enter=2000000:when=1 \
        "$bin" "$f/mirror/app.log" "$f/out/app.log.1" >"$w/out.first" 2>"$w/err.first" &
    pid=$!
    begin
    wait_for 10 copied_or_ended "$pid" "$f/out/app.log.1" ||
        problems+=("the first run neither copied nor ended within 10 s")
    run "$f/mirror/app.log" "$f/out/app.log.2"
    wait "$pid"
    # A first run that the lock probe did not refuse at once must have been
    # held at its flush: otherwise the second may have come after it.
    [ -s "$w/err.first" ] || injected "$w/first.trace" fsync ||
        problems+=("strace did not hold the first run at its flush")
    want_status 1
    want_out "ne moje da se otvori"
    read_into_got "$w/err"
    [ "$got" = $'Unable to open: another run is moving the source\n' ] ||
        [ "$got" = $'Unable to open: the run lock does not keep other runs out on this file system\n' ] ||
        problems+=("stderr was $(printf %q "$got"), want another run's refusal or the lock probe's")
    want_same "$f/out/app.log.2" "$w/archive"
    if [ -s "$f/dir/app.log" ]; then
        want_same "$f/dir/app.log" "$w/pattern"
    else
        want_same "$f/out/app.log.1" "$w/pattern"
    fi
    finish bindfs runs-through-a-lock-forwarding-mirror
}

if ! command -v bindfs >/dev/null; then
    skip_even_in_ci "bindfs all" "bindfs not installed"
elif [ ! -c /dev/fuse ]; then
    skip_even_in_ci "bindfs all" "no /dev/fuse"
else
    b=$w/other/bindfs
    mkdir -p "$b/dir" "$b/mirror"
    if ! bindfs_err=$(bindfs "$b/dir" "$b/mirror" 2>&1); then
        fail_row bindfs all "bindfs: $bindfs_err"
    else
        mounts+=("$b/mirror")
        for c in dir-to-mirror mirror-to-dir; do
            cp "$w/pattern" "$b/dir/app.log"
            case $c in
            dir-to-mirror) run "$b/dir/app.log" "$b/mirror/app.log" ;;
            mirror-to-dir) run "$b/mirror/app.log" "$b/dir/app.log" ;;
            esac
            begin
            want_same_file_refused "$b/dir/app.log" "$b/mirror/app.log"
            finish bindfs "$c"
        done
        # A busy writer changes the length between the tool's looks at the
        # two names, and FUSE caches what the mirror's name shows.
        for c in dir-to-mirror-under-a-writer mirror-to-dir-under-a-writer; do
            ! linux_only bindfs "$c" "looks past the mirror's attribute cache" || continue
            cp "$w/pattern" "$b/dir/app.log"
            (while :; do echo 'a line from the writer' >>"$b/dir/app.log"; done) &
            writer=$!
            sleep 0.1
            case $c in
            dir-*) run "$b/dir/app.log" "$b/mirror/app.log" ;;
            mirror-*) run "$b/mirror/app.log" "$b/dir/app.log" ;;
            esac
            kill "$writer"
            wait "$writer" 2>/dev/null
            begin
            want_status 1
            want_err $'Hym ->: source and destination are the same file\n'
            cmp -s -n "$(stat -c %s "$w/pattern")" "$b/dir/app.log" "$w/pattern" ||
                problems+=("the log no longer starts with what it held")
            finish bindfs "$c"
        done

        # The mirror keeps what a look at a file showed for about a second. A
        # run that took its lengths from there would copy nothing of what was
        # appended through the real path since, and then empty the file.
        if [ "$build" = portable ]; then
            linux_only bindfs stale-length-in-the-mirror "lengths read past the mirror's attribute cache"
            linux_only bindfs rotation-through-the-mirror "lengths read past the mirror's attribute cache"
        else
            : >"$b/dir/cached.log"
            stat "$b/mirror/cached.log" >/dev/null
            cat "$w/pattern" >>"$b/dir/cached.log"
            run "$b/mirror/cached.log" "$w/other/cached.log.1"
            begin
            want_status 0
            want_out $'O_TRUNC succeeded\n'
            want_err ''
            want_same "$w/other/cached.log.1" "$w/pattern"
            want_empty "$b/dir/cached.log"
            finish bindfs stale-length-in-the-mirror
            case_mirror_rotation
        fi
    fi

    # A mirror that forwards locks takes them all in its own process, so two
    # runs through it would both be granted the run lock.
    f=$w/other/forwarding
    mkdir -p "$f/dir" "$f/mirror" "$f/out"
    if linux_only bindfs runs-through-a-lock-forwarding-mirror "a probe of the run lock from another open"; then
        :
    elif ! bindfs_err=$(bindfs --multithreaded --enable-lock-forwarding "$f/dir" "$f/mirror" 2>&1); then
        fail_row bindfs runs-through-a-lock-forwarding-mirror "bindfs: $bindfs_err"
    else
        mounts+=("$f/mirror")
        case_forwarded_locks
    fi
fi

summary

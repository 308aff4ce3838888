#!/usr/bin/env bash
# copytrunc on real file systems, each made here and mounted: what depends on
# the file system (a full disk, a read-only mount, holes, one file seen through
# two mounts, a FUSE daemon's caches, a clone) can only be seen there. Needs
# root; without it every row is skipped, and with CI=true a skip counts as a
# failure. Root refuses FUSE, so the FUSE rows run the tool as uid 65534
# (nobody) on nobody's files.
# Usage: filesystems_test.sh /path/to/copytrunc [/path/to/live_writer]
set -uo pipefail

if [ $# -lt 1 ] || [ $# -gt 2 ] || [ ! -x "$1" ] || { [ $# -eq 2 ] && [ ! -x "$2" ]; }; then
    echo "usage: $0 /path/to/copytrunc [/path/to/live_writer]" >&2
    exit 2
fi
bin=$(readlink -f "$1")
live_writer=${2:+$(readlink -f "$2")}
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
# nobody runs the tool from here, and walks to its files here.
chmod 0755 "$w" && mkdir -m 0755 "$w/bin" && cp "$bin" "$w/bin/copytrunc" && chmod 0755 "$w/bin/copytrunc" || exit 1
nobody_bin=$w/bin/copytrunc
mounts=() daemons=() made_run_sshd=0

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
    local i img pid
    for i in $(printf '%s\n' "${!mounts[@]}" | sort -rn); do
        umount "${mounts[i]}" 2>/dev/null || umount -l "${mounts[i]}"
    done
    for pid in "${daemons[@]}"; do
        kill "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    done
    # mount -o loop frees its device at umount; this is for a run cut short
    # between the two.
    for img in "$w"/*.img; do
        [ -e "$img" ] || continue
        losetup -n -O NAME -j "$img" | xargs -r -n 1 losetup -d
    done
    ((!made_run_sshd)) || rmdir /run/sshd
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
# run_as=nobody runs it as uid 65534: root refuses FUSE.
run_as=root
run() { # SRC DST: status in $status, output in $w/out and $w/err
    local limit=$((run_budget - SECONDS))
    ((limit < 20)) || limit=20
    if ((limit < 1)); then
        : >"$w/out"
        echo "(not run: the $run_budget s for all runs are spent)" >"$w/err"
        status=124
        return
    fi
    if [ "$run_as" = nobody ]; then
        timeout --foreground -k 5 "$limit" setpriv --reuid=65534 --regid=65534 --clear-groups -- \
            "$nobody_bin" "$1" "$2" >"$w/out" 2>"$w/err"
    else
        timeout --foreground -k 5 "$limit" "$bin" "$1" "$2" >"$w/out" 2>"$w/err"
    fi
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

# Where FILE's first LENGTH bytes are on the device, in whole blocks, as
# FIEMAP tells (filefrag): one "logical physical count" line for each run of
# blocks that is contiguous on both sides, however the file system splits its
# extents. A clone gives DST the very blocks SRC had; a copy, other ones.
extents() { # FILE LENGTH
    filefrag -v -b4096 "$1" 2>/dev/null | awk -v whole=$(($2 / 4096)) '
        /^ *[0-9]+: / {
            gsub(/[.:]+/, " ")
            split($0, f, " ")
            lo = f[2]; po = f[4]; n = f[6]
            if (lo >= whole) next
            if (lo + n > whole) n = whole - lo
            if (have && lo == l + c && po == p + c) { c += n; next }
            if (have) print l, p, c
            l = lo; p = po; c = n; have = 1
        }
        END { if (have) print l, p, c }'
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

# --- FAT and exFAT: no date before 1980 ---------------------------------------

# FAT and exFAT count from 1980: SRC and an existing DST dated earlier both
# read 1980-01-01, the week the probe for one file marks DST with. Two files
# that show the same mark are still two, and the log moves.
case_fat_dates() { # FS DIR
    local fs=$1 d=$2
    cp "$w/pattern" "$d/app.log" && printf 'last rotation\n' >"$d/app.log.1" &&
        touch -d '1975-06-01 12:00:00' "$d/app.log" "$d/app.log.1"
    begin
    [ "$(stat -c %Y "$d/app.log")" = "$(stat -c %Y "$d/app.log.1")" ] ||
        problems+=("the two files do not show one date: $(stat -c '%n %y' "$d/app.log" "$d/app.log.1" | tr '\n' ' ')")
    run "$d/app.log" "$d/app.log.1"
    want_status 0
    want_out $'O_TRUNC succeeded\n'
    want_err ''
    want_same "$d/app.log.1" "$w/pattern"
    want_empty "$d/app.log"
    finish "$fs" dates-before-1980
}

for fs in vfat exfat; do
    m=$w/$fs img=$w/$fs.img
    if ! command -v "mkfs.$fs" >/dev/null; then
        skip "$fs dates-before-1980" "mkfs.$fs not found (dosfstools, exfatprogs)"
        continue
    fi
    mkdir -p "$m" && truncate -s 64M "$img"
    if ! "mkfs.$fs" "$img" >"$w/mkfs.log" 2>&1; then
        fail_row "$fs" dates-before-1980 "mkfs.$fs: $(cat "$w/mkfs.log")"
    elif ! mount_at -o loop -t "$fs" "$img" "$m" 2>"$w/mount.log"; then
        # A failed mount loads the module if there is one.
        if ! grep -qw "$fs" /proc/filesystems; then
            skip_even_in_ci "$fs dates-before-1980" "the kernel has no $fs driver: $(head -n 1 "$w/mount.log")"
        else
            fail_row "$fs" dates-before-1980 "mount: $(cat "$w/mount.log")"
        fi
    else
        case_fat_dates "$fs" "$m"
        unmount_at "$m" || fail_row "$fs" dates-before-1980 "umount failed"
    fi
    rm -f "$img"
done

# --- big logs: shared extents, the kernel's copy -----------------------------

# A log of a few hundred MiB, a whole number of blocks, so that all of it can
# be shared. Random, so that no file system can store it in less.
big_size=$((256 << 20))

# The writer's numbers in FILE (tests/live_writer's lines: 15 digits and a
# line end): "first last breaks", where a break is a line that is not the
# number after the one before it: garbled, doubled, or after a gap. -1 for
# first and last when there is none.
number_run() { # FILE
    awk '{
            k = $0 + 0
            if ($0 !~ /^[0-9]+$/ || length($0) != 15 || (NR > 1 && k != last + 1)) breaks++
            if (NR == 1) first = k
            last = k
        }
        END { printf "%d %d %d\n", NR ? first : -1, NR ? last : -1, breaks }' "$1"
}

want_big_moved() { # SRC DST
    want_status 0
    want_out $'O_TRUNC succeeded\n'
    want_err ''
    want_same "$2" "$w/big"
    want_empty "$1"
}

# xfs and btrfs share the log's extents with DST, so a log larger than the
# free space moves too; ext4 copies it, and runs out of space.
case_big_shared() { # FS DIR
    local fs=$1 d=$2/shared before
    mkdir "$d" && cp "$w/big" "$d/app.log" && sync -f "$d/app.log"
    before=$(extents "$d/app.log" "$big_size")
    run "$d/app.log" "$d/app.log.1"
    begin
    want_big_moved "$d/app.log" "$d/app.log.1"
    [ -n "$before" ] || problems+=("filefrag shows no extents of SRC")
    [ "$(extents "$d/app.log.1" "$big_size")" = "$before" ] ||
        problems+=("DST's blocks are not the ones SRC had: the log was copied, not shared")
    finish "$fs" big-log-shares-its-extents
    rm -rf "$d"
}
case_big_over_free_space() { # FS DIR
    local fs=$1 d=$2/over
    mkdir "$d" && cp "$w/big" "$d/app.log" && sync -f "$d/app.log"
    if ! fill "$d" "$big_size"; then
        fail_row "$fs" big-log-over-the-free-space "could not fill the file system: $(df -B1 "$d" | tail -n 1)"
        rm -rf "$d"
        return
    fi
    local free
    free=$(df --output=avail -B1M "$d" | tail -n 1)
    run "$d/app.log" "$d/app.log.1"
    begin
    if [ "$fs" = ext4 ]; then
        want_status 1
        want_out "greshka pri pisnaeto"
        want_err $'Unable to write: No space left on device\n'
        want_same "$d/app.log" "$w/big"
        # Given back: the writer's next lines must still fit.
        if [ ! -f "$d/app.log.1" ]; then
            problems+=("DST is gone, want it kept and empty")
        elif [ -s "$d/app.log.1" ]; then
            problems+=("the partial DST keeps $(stat -c %s "$d/app.log.1") bytes")
        fi
    else
        want_big_moved "$d/app.log" "$d/app.log.1"
    fi
    ((${#problems[@]} == 0)) || problems+=("($free MiB were free for the $((big_size >> 20)) MiB log)")
    finish "$fs" big-log-over-the-free-space
    rm -rf "$d"
}
# A writer appends all along while the log is shared and what it adds is
# copied: it may lose lines only at the emptying.
case_big_live_writer() { # FS DIR
    local fs=$1 d=$2/live lines=200000 writer writer_status first last breaks src_first src_last src_breaks
    if [ -z "$live_writer" ]; then
        skip "$fs big-log-under-a-writer" "no live_writer given"
        return
    fi
    mkdir "$d" && cp "$w/big" "$d/app.log" && sync -f "$d/app.log"
    # 10 s of lines; the run starts 1 s into them and must end before
    # them, which a build that copies through its buffer on a loaded
    # machine did not always do in 3 s.
    "$live_writer" "$d/app.log" "$lines" 20000 append >"$w/writer.out" 2>&1 &
    writer=$!
    sleep 1
    run "$d/app.log" "$d/app.log.1"
    wait "$writer"
    writer_status=$?
    begin
    assert_eq "the writer's status" "$writer_status" 0
    want_status 0
    want_out $'O_TRUNC succeeded\n'
    want_err ''
    cmp -s -n "$big_size" "$d/app.log.1" "$w/big" || problems+=("DST does not start with what the log held")
    # DST: the log, then the writer's lines from the first on; SRC: the
    # rest, up to the last. Only between the two may lines be missing.
    tail -c +$((big_size + 1)) "$d/app.log.1" >"$w/moved-lines"
    read -r first last breaks < <(number_run "$w/moved-lines")
    read -r src_first src_last src_breaks < <(number_run "$d/app.log")
    ((first == 0)) || problems+=("DST's first line from the writer is not its first: the run did not start under the writer")
    ((src_last == lines - 1)) || problems+=("SRC does not end with the writer's last line: the writer stopped before the run ended")
    ((breaks == 0 && src_breaks == 0)) ||
        problems+=("lines lost, doubled or garbled inside a file: $breaks breaks in DST, $src_breaks in SRC")
    ((src_first > last)) || problems+=("DST's lines from $src_first to $last are in SRC too")
    if ((${#problems[@]} == 0)); then
        pass "$fs big-log-under-a-writer" "$((src_first - last - 1)) of $lines lines lost at the emptying"
    else
        finish "$fs" big-log-under-a-writer
    fi
    rm -rf "$d"
}
# The clone is not offered across mounts: the kernel's copy or the buffer
# moves the log.
case_other_mount() { # DIR: SRC on its file system, DST on a fresh ext4
    local d=$1/cross o=$w/cross-ext4
    if ! mkfs_and_mount ext4 "${fs_size[ext4]}" "$o" "$w/cross-ext4.img"; then
        fail_row xfs dst-on-another-mount "$why"
        return
    fi
    mkdir "$d" && cp "$w/pattern" "$d/app.log"
    run "$d/app.log" "$o/app.log.1"
    begin
    want_status 0
    want_out $'O_TRUNC succeeded\n'
    want_err ''
    want_same "$o/app.log.1" "$w/pattern"
    want_empty "$d/app.log"
    finish xfs dst-on-another-mount
    rm -rf "$d"
    unmount_at "$o" || fail_row xfs dst-on-another-mount "umount failed"
    rm -f "$w/cross-ext4.img"
}

head -c "$big_size" /dev/urandom >"$w/big"
for fs in xfs btrfs ext4; do
    m=$w/big-$fs
    if ! command -v "mkfs.$fs" >/dev/null; then
        skip "$fs big-logs" "mkfs.$fs not found"
        continue
    fi
    # Room for the log twice over, and the metadata.
    if ! mkfs_and_mount "$fs" 768M "$m" "$w/big-$fs.img"; then
        if ! grep -qw "$fs" /proc/filesystems; then
            skip "$fs big-logs" "the kernel has no $fs"
        else
            fail_row "$fs" big-logs "$why"
        fi
        rm -f "$w/big-$fs.img"
        continue
    fi
    if [ "$fs" != ext4 ]; then
        if ! linux_only "$fs" big-log-shares-its-extents "a clone of the log's extents"; then
            case_big_shared "$fs" "$m"
        fi
        case_big_live_writer "$fs" "$m"
    fi
    [ "$fs" != xfs ] || case_other_mount "$m"
    if [ "$fs" = ext4 ] || ! linux_only "$fs" big-log-over-the-free-space "a clone of the log's extents"; then
        case_big_over_free_space "$fs" "$m" # last: it leaves the file system nearly full
    fi
    unmount_at "$m" || fail_row "$fs" big-logs "umount failed"
    rm -f "$w/big-$fs.img"
done
rm -f "$w/big"

want_refused_as_same() { # ORIGINAL FILE SEEN-AS...
    want_status 1
    want_out "ne moje da se syzdade"
    want_err $'Hym ->: source and destination are the same file\n'
    local f original=$1
    shift
    for f in "$@"; do want_same "$f" "$original"; done
}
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
# in DST by then: the line is in DST, or SRC still has everything. On xfs the
# move is a clone, whose sharing of the extents must be on storage too.
case_crash() { # FS
    local fs=$1 c=$w/crash k=$w/crash-image pid src_extents=
    local late=$'a line written during the last pass\n'
    if ! command -v strace >/dev/null; then
        skip "$fs crash-after-the-emptying" "strace not found"
        return
    fi
    if ! mkfs_and_mount "$fs" "${fs_size[$fs]}" "$c" "$w/crash.img"; then
        fail_row "$fs" crash-after-the-emptying "$why"
        return
    fi
    { cat "$w/pattern" && printf %s "$late"; } >"$w/late"
    cp "$w/pattern" "$c/app.log" && : >"$c/app.log.1" && sync -f "$c/app.log"
    if [ "$fs" = xfs ] && [ "$build" != portable ]; then
        src_extents=$(extents "$c/app.log" "$(stat -c %s "$w/pattern")")
    fi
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
    if [ -n "$src_extents" ] && [ "$(extents "$c/app.log.1" "$(stat -c %s "$w/pattern")")" != "$src_extents" ]; then
        problems+=("DST's blocks are not SRC's: the move was not a clone")
    fi
    unmount_at "$c" || problems+=("umount failed")
    rm -f "$w/crash.img"
    if ((${#problems[@]} == 0)); then
        mkdir -p "$k"
        # A read-write mount replays the journal, as the boot after a crash does.
        if ! mount_at -o loop -t "$fs" "$w/crash-copy.img" "$k" 2>"$w/mount.log"; then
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
    finish "$fs" crash-after-the-emptying
}
case_crash ext4
case_crash xfs

# --- one file seen through two mounts -----------------------------------------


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
    mkdir "$r" && : >"$b/dir/busy.log" && nobodys "$r" "$b/dir/busy.log"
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
        run_as=nobody run "$b/mirror/busy.log" "$r/busy.log.$n"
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
    nobodys "$f/dir/app.log" "$f/out/app.log.1" "$f/out/app.log.2"
    timeout --foreground -k 5 20 strace -qq -o "$w/first.trace" -P "$f/out/app.log.1" \
        -e trace=fsync -e inject=fsync:delay_enter=2000000:when=1 \
        setpriv --reuid=65534 --regid=65534 --clear-groups -- \
        "$nobody_bin" "$f/mirror/app.log" "$f/out/app.log.1" >"$w/out.first" 2>"$w/err.first" &
    pid=$!
    begin
    wait_for 10 copied_or_ended "$pid" "$f/out/app.log.1" ||
        problems+=("the first run neither copied nor ended within 10 s")
    run_as=nobody run "$f/mirror/app.log" "$f/out/app.log.2"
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

# Root refuses every FUSE mount (its daemon reports whatever owners it
# likes), so these rows run the tool as nobody, on nobody's files, through
# mounts that root makes with allow_other; one row shows root's refusal.
nobodys() { chown 65534:65534 "$@"; }

# Standard output appends to the file behind the mirror, and SRC, empty at
# the start, is that file seen through the mirror. A run that did not see one
# file would go on to its flush, where strace holds it while a writer adds a
# line, and then copy that line into itself, again and again, until the
# 64 MiB of the tmpfs are full; it gets 10 s. The line is added once the run
# is held or has ended.
held_or_ended() { grep -qs '^fsync(' "$w/self.trace" || ! kill -0 "$1" 2>/dev/null; }
case_mirror_into_itself() {
    local c=stdout-appends-to-the-file-behind-the-mirror line=$'a line the writer adds during the run\n' pid
    if ! command -v strace >/dev/null; then
        skip "bindfs $c" "strace not found"
        return
    fi
    : >"$b/dir/self.log" && nobodys "$b/dir/self.log"
    rm -f "$w/self.trace"
    (exec timeout --foreground -k 5 10 strace -qq -o "$w/self.trace" -P "$b/dir/self.log" -P "$b/mirror/self.log" \
        -e trace=fsync -e inject=fsync:delay_enter=500000:when=1 \
        setpriv --reuid=65534 --regid=65534 --clear-groups -- \
        "$nobody_bin" "$b/mirror/self.log" /dev/stdout) >>"$b/dir/self.log" 2>"$w/err" &
    pid=$!
    begin
    wait_for 5 held_or_ended "$pid" || problems+=("the run was neither held at its flush nor ended within 5 s")
    printf %s "$line" >>"$b/dir/self.log"
    wait "$pid"
    status=$?
    want_status 1
    want_err $'Hym ->: source and destination are the same file\nne moje da se syzdade'
    assert_eq "the log's length" "$(stat -c %s "$b/dir/self.log")" "${#line}"
    finish bindfs "$c"
    : >"$b/dir/self.log"
}

if ! command -v bindfs >/dev/null; then
    skip_even_in_ci "bindfs all" "bindfs not installed"
elif [ ! -c /dev/fuse ]; then
    skip_even_in_ci "bindfs all" "no /dev/fuse"
else
    b=$w/other/bindfs
    mkdir -p "$b/dir" "$b/mirror" && nobodys "$b/dir"
    if ! bindfs_err=$(bindfs -o allow_other "$b/dir" "$b/mirror" 2>&1); then
        fail_row bindfs all "bindfs: $bindfs_err"
    else
        mounts+=("$b/mirror")
        cp "$w/pattern" "$b/dir/app.log" && nobodys "$b/dir/app.log"
        if ! linux_only bindfs root-refuses-the-mirror "FUSE mounts are recognised"; then
            run "$b/mirror/app.log" "$b/dir/app.log.1"
            begin
            want_status 1
            want_out "ne moje da se otvori"
            want_err "Unable to open: not safe as root: $b/mirror is on a FUSE file system, whose owners root cannot check; run it as the owner of the file: runuser -u OWNER -- copytrunc ..."$'\n'
            want_same "$b/dir/app.log" "$w/pattern"
            want_absent "$b/dir/app.log.1"
            finish bindfs root-refuses-the-mirror
        fi

        for c in dir-to-mirror mirror-to-dir; do
            cp "$w/pattern" "$b/dir/app.log"
            case $c in
            dir-to-mirror) run_as=nobody run "$b/dir/app.log" "$b/mirror/app.log" ;;
            mirror-to-dir) run_as=nobody run "$b/mirror/app.log" "$b/dir/app.log" ;;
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
            dir-*) run_as=nobody run "$b/dir/app.log" "$b/mirror/app.log" ;;
            mirror-*) run_as=nobody run "$b/mirror/app.log" "$b/dir/app.log" ;;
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
        if linux_only bindfs stdout-appends-to-the-file-behind-the-mirror "looks past the mirror's attribute cache"; then
            :
        else
            case_mirror_into_itself
        fi

        # The mirror keeps what a look at a file showed for about a second. A
        # run that took its lengths from there would copy nothing of what was
        # appended through the real path since, and then empty the file.
        if [ "$build" = portable ]; then
            linux_only bindfs stale-length-in-the-mirror "lengths read past the mirror's attribute cache"
            linux_only bindfs rotation-through-the-mirror "lengths read past the mirror's attribute cache"
        else
            : >"$b/dir/cached.log" && nobodys "$b/dir/cached.log"
            stat "$b/mirror/cached.log" >/dev/null
            cat "$w/pattern" >>"$b/dir/cached.log"
            run_as=nobody run "$b/mirror/cached.log" "$w/other/cached.log.1"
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
    mkdir -p "$f/dir" "$f/mirror" "$f/out" && nobodys "$f/dir" "$f/out"
    if linux_only bindfs runs-through-a-lock-forwarding-mirror "a probe of the run lock from another open"; then
        :
    elif ! bindfs_err=$(bindfs --multithreaded --enable-lock-forwarding -o allow_other "$f/dir" "$f/mirror" 2>&1); then
        fail_row bindfs runs-through-a-lock-forwarding-mirror "bindfs: $bindfs_err"
    else
        mounts+=("$f/mirror")
        case_forwarded_locks
    fi
fi

# --- sshfs: a daemon that keeps lengths of its own ----------------------------

# sshfs keeps what it learnt of a file for 20 s, and answers the kernel from
# there. A private sshd on 127.0.0.1, its keys in the work directory, serves
# a directory of the test, which root mounts for nobody (allow_other); the
# files are nobody's.
ssh_dir=$w/ssh
start_sshd() { # sets sshd_port; on failure $why says what went wrong
    local sshd try pid
    sshd=$(command -v sshd || echo /usr/sbin/sshd)
    mkdir -m 0700 "$ssh_dir" &&
        ssh-keygen -q -t ed25519 -N '' -f "$ssh_dir/host_key" &&
        ssh-keygen -q -t ed25519 -N '' -f "$ssh_dir/id" &&
        cp "$ssh_dir/id.pub" "$ssh_dir/authorized_keys" || { why="ssh-keygen failed"; return 1; }
    # Its privilege separation directory, which the package's unit makes.
    if [ ! -d /run/sshd ]; then
        mkdir -m 0755 /run/sshd && made_run_sshd=1 || { why="cannot make /run/sshd"; return 1; }
    fi
    # A free port: a taken one makes sshd give up at once.
    for ((try = 0; try < 5; try++)); do
        sshd_port=$((20000 + RANDOM % 40000))
        printf '%s\n' "Port $sshd_port" "ListenAddress 127.0.0.1" "HostKey $ssh_dir/host_key" \
            "AuthorizedKeysFile $ssh_dir/authorized_keys" "PidFile $ssh_dir/sshd.pid" "UsePAM no" \
            "StrictModes no" "PermitRootLogin prohibit-password" "PasswordAuthentication no" \
            "KbdInteractiveAuthentication no" "Subsystem sftp internal-sftp" >"$ssh_dir/sshd_config"
        "$sshd" -D -e -f "$ssh_dir/sshd_config" 2>"$ssh_dir/sshd.log" &
        pid=$!
        if wait_for 10 sshd_ready "$pid" && kill -0 "$pid" 2>/dev/null; then
            daemons+=("$pid")
            return 0
        fi
        kill "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    done
    why="sshd did not start: $(tail -n 3 "$ssh_dir/sshd.log")"
    return 1
}
sshd_ready() { grep -q '^Server listening on' "$ssh_dir/sshd.log" || ! kill -0 "$1" 2>/dev/null; }

# 50 lines are appended on the server after a read through the mount, while
# strace holds the run at its first read of SRC (the first copy), or before
# the run. Either way every line must end in DST.
case_sshfs_growing() { # grows-during-the-run|grew-before-the-run
    local c=src-$1 d=$w/other/sshfs pid
    seq -f 'line %03g of the log' 1 100 >"$d/srv/app.log" && nobodys "$d/srv/app.log"
    seq -f 'line %03g of the log' 1 150 >"$w/150-lines"
    rm -f "$d/out/app.log.1" "$w/sshfs.trace"
    # Now sshfs has the log's length.
    cat "$d/mnt/app.log" >/dev/null
    begin
    if [ "$1" = grew-before-the-run ]; then
        seq -f 'line %03g of the log' 101 150 >>"$d/srv/app.log"
        run_as=nobody run "$d/mnt/app.log" "$d/out/app.log.1"
    else
        (exec timeout --foreground -k 5 20 strace -qq -o "$w/sshfs.trace" -P "$d/mnt/app.log" \
            -e trace=read,pread64 -e inject=read,pread64:delay_enter=1000000:when=1 \
            setpriv --reuid=65534 --regid=65534 --clear-groups -- \
            "$nobody_bin" "$d/mnt/app.log" "$d/out/app.log.1") >"$w/out" 2>"$w/err" &
        pid=$!
        if wait_for 10 grep -qs '^p\?read' "$w/sshfs.trace"; then
            seq -f 'line %03g of the log' 101 150 >>"$d/srv/app.log"
        else
            problems+=("the run did not read SRC within 10 s")
        fi
        wait "$pid"
        status=$?
        injected "$w/sshfs.trace" || problems+=("strace did not hold the run at its first read")
    fi
    want_status 0
    want_out $'O_TRUNC succeeded\n'
    want_err ''
    if [ -f "$d/out/app.log.1" ]; then
        cmp -s "$d/out/app.log.1" "$w/150-lines" ||
            problems+=("DST holds $(wc -l <"$d/out/app.log.1") of the 150 lines")
    else
        problems+=("DST was not created")
    fi
    want_empty "$d/srv/app.log"
    finish sshfs "$c"
}
# Through sshfs neither the inode numbers nor the marks show one file: the
# first bytes, read past its caches, must.
case_sshfs_same_file() {
    local d=$w/other/sshfs
    seq -f 'line %03g of the log' 1 100 >"$d/srv/app.log" && nobodys "$d/srv/app.log"
    cp "$d/srv/app.log" "$w/100-lines"
    run_as=nobody run "$d/mnt/app.log" "$d/srv/app.log"
    begin
    want_refused_as_same "$w/100-lines" "$d/srv/app.log"
    finish sshfs src-through-the-mount-dst-behind-it
}

sshfs_rows=(src-grows-during-the-run src-grew-before-the-run src-through-the-mount-dst-behind-it)
skip_sshfs() { # WHY [in-ci]
    local c
    for c in "${sshfs_rows[@]}"; do
        if [ "${2:-}" = in-ci ]; then skip_even_in_ci "sshfs $c" "$1"; else skip "sshfs $c" "$1"; fi
    done
}
if ! command -v sshfs >/dev/null || ! command -v ssh-keygen >/dev/null ||
    { ! command -v sshd >/dev/null && [ ! -x /usr/sbin/sshd ]; }; then
    skip_sshfs "sshfs, sshd or ssh-keygen not found (sshfs, openssh-server)"
elif [ ! -c /dev/fuse ]; then
    skip_sshfs "no /dev/fuse" in-ci
elif ! start_sshd; then
    skip_sshfs "$why"
else
    d=$w/other/sshfs
    mkdir -p "$d/srv" "$d/mnt" "$d/out" && nobodys "$d/srv" "$d/out"
    if ! sshfs_err=$(sshfs -p "$sshd_port" -o "IdentityFile=$ssh_dir/id,IdentitiesOnly=yes,BatchMode=yes" \
        -o StrictHostKeyChecking=no,UserKnownHostsFile=/dev/null,allow_other \
        "root@127.0.0.1:$d/srv" "$d/mnt" 2>&1); then
        fail_row sshfs all "sshfs: $sshfs_err; sshd: $(tail -n 3 "$ssh_dir/sshd.log")"
    else
        mounts+=("$d/mnt")
        if [ "$build" = portable ]; then
            linux_only sshfs src-grows-during-the-run "lengths read past the daemon's caches"
            linux_only sshfs src-grew-before-the-run "lengths read past the daemon's caches"
            linux_only sshfs src-through-the-mount-dst-behind-it "first bytes read past the daemon's caches"
        else
            case_sshfs_growing grows-during-the-run
            case_sshfs_growing grew-before-the-run
            case_sshfs_same_file
        fi
    fi
fi

summary

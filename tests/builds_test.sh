#!/usr/bin/env bash
# The tool as users get it rather than as the tests build it: from the
# presets, each under BUILD_DIR, and moving a file with what was built; then
# the install and the packages made from the release build.
#
#   release  the README's first command (the release preset) needs none of the
#            test tools: it must not so much as look for GoogleTest, strace
#            or groff
#   static   the static preset has no dynamic loader and no shared library to
#            find, so it runs alone in an otherwise empty root (root, chroot)
#   i386     the release preset with -m32: offsets are 64 bits wide there
#            too, so a sparse source past 4 GiB moves end to end, holes and all
#   cpack    makes the .deb and the .rpm in BUILD_DIR, a release build
#   install  cmake --install of BUILD_DIR: the tree every install carries
#   deb      the .deb: that tree under /usr, lintian, dpkg -i and dpkg -r (root)
#   rpm      the .rpm: its files, their modes, and no directory of the system's
#
# Usage: builds_test.sh MODE SOURCE_DIR BUILD_DIR
set -uo pipefail

if [ $# -ne 3 ]; then
    echo "usage: $0 release|static|i386|cpack|install|deb|rpm SOURCE_DIR BUILD_DIR" >&2
    exit 2
fi
mode=$1 src=$(realpath "$2") dir=$3
. "$(dirname "$0")/lib.sh"

scratch=$(mktemp -d) || exit 1
installed_deb=0
cleanup() {
    if ((installed_deb)); then
        dpkg -P copytrunc >/dev/null || true
    fi
    rm -rf "$scratch"
}
trap cleanup EXIT

# Configures PRESET (and ARGS) in BUILD_DIR and builds it; the log's end is
# the reason when that fails.
configure_and_build() { # PRESET ARGS...
    local preset=$1
    shift
    mkdir -p "$dir" && dir=$(realpath "$dir") || {
        why="cannot make $dir"
        return 1
    }
    (cd "$src" && cmake --preset "$preset" -B "$dir" "$@") >"$dir/build.log" 2>&1 &&
        cmake --build "$dir" --parallel "$(nproc)" >>"$dir/build.log" 2>&1 || {
        why="the $preset build failed: $(tail -n 15 "$dir/build.log")"
        return 1
    }
}

# No line of TEXT holds STRING (with -x: is STRING).
not_in() { # TEXT STRING [-x]
    ! grep -qF ${3:+"$3"} -- "$2" <<<"$1"
}
empty_file() { [ -f "$1" ] && [ ! -s "$1" ]; }

# A two-line file moves with COMMAND... DIR/app.log DIR/app.log.1, where DIR
# is how COMMAND sees the folder FILES_DIR.
check_move() { # FILES_DIR DIR COMMAND...
    local files=$1 d=$2 out status
    shift 2
    printf 'line one\nline two\n' >"$files/app.log" && rm -f "$files/app.log.1"
    out=$("$@" "$d/app.log" "$d/app.log.1" 2>&1)
    status=$?
    need "$* exited $status, printing '$out'; want 0 and 'O_TRUNC succeeded'" \
        [ "$status/$out" = "0/O_TRUNC succeeded" ]
    need "app.log is not left in place, empty" empty_file "$files/app.log"
    need "app.log.1 does not hold the two lines" \
        [ "$(cat "$files/app.log.1" 2>&1)" = "$(printf 'line one\nline two')" ]
    rm -f "$files/app.log" "$files/app.log.1"
}

# What every install carries, whether by cmake --install or from a package:
# ROOT is where the files are, PREFIX where they will run from, which the
# units and the cron file name, and CONF where the configuration is.
check_tree() { # ROOT PREFIX CONF
    local root=$1 prefix=$2 conf=$3 f
    for f in copytrunc copytrunc-rotate; do
        need "no executable bin/$f" [ -x "$root/bin/$f" ]
    done
    for f in man1/copytrunc.1 man8/copytrunc-rotate.8 man5/copytrunc-rotate.conf.5; do
        need "the man page $f is not gzip's" gzip -t "$root/share/man/$f.gz"
        need "the man page $f is not man/${f#*/}" \
            cmp -s <(zcat "$root/share/man/$f.gz") "$src/man/${f#*/}"
    done
    need "no copyright file" [ -f "$root/share/doc/copytrunc/copyright" ]
    need "the changelog is not gzip's" gzip -t "$root/share/doc/copytrunc/changelog.gz"
    need "the shell script that copytrunc-rotate replaced is installed" [ ! -e "$root/libexec/copytrunc/rotate" ]
    need "the template does not run $prefix/bin/copytrunc-rotate" \
        grep -qxF "ExecStart=$prefix/bin/copytrunc-rotate %f \${KEEP}" \
        "$root/lib/systemd/system/copytrunc-rotate@.service"
    need "the configured service does not run $prefix/bin/copytrunc-rotate" \
        grep -qxF "ExecStart=$prefix/bin/copytrunc-rotate" \
        "$root/lib/systemd/system/copytrunc-rotate.service"
    for f in copytrunc-rotate.timer copytrunc-rotate@.timer; do
        need "no $f" [ -f "$root/lib/systemd/system/$f" ]
    done
    need "the cron file does not run $prefix/bin/copytrunc-rotate" \
        grep -qF "	root	test ! -x $prefix/bin/copytrunc-rotate || $prefix/bin/copytrunc-rotate" \
        "$root/share/copytrunc/cron"
    need "the configuration is not examples/rotate.conf" cmp -s "$conf/rotate.conf" "$src/examples/rotate.conf"
    need "rotate.conf may be written by others than its owner: $(stat -c %A "$conf/rotate.conf" 2>&1)" \
        [ "$(stat -c %a "$conf/rotate.conf" 2>&1)" = 644 ]
    need "no rotate.d directory, 0755" [ "$(stat -c %F.%a "$conf/rotate.d" 2>&1)" = directory.755 ]
    # The examples in the doc directory are the same files, for reading.
    for f in copytrunc-rotate.service copytrunc-rotate.timer copytrunc-rotate@.service copytrunc-rotate@.timer; do
        need "the doc directory's $f is not the installed one" \
            cmp -s "$root/share/doc/copytrunc/examples/$f" "$root/lib/systemd/system/$f"
    done
    need "the doc directory's cron file is not the installed one" \
        cmp -s "$root/share/doc/copytrunc/examples/cron" "$root/share/copytrunc/cron"
    need "the doc directory's rotate.conf is not the installed one" \
        cmp -s "$root/share/doc/copytrunc/examples/rotate.conf" "$conf/rotate.conf"
}

# The package of KIND (deb, rpm) that cpack left in the release build, one.
package_file() { # KIND
    local found
    case $1 in
    deb) found=$(find "$dir" -maxdepth 1 -name 'copytrunc_*.deb') ;;
    rpm) found=$(find "$dir" -maxdepth 1 -name 'copytrunc-*.rpm') ;;
    esac
    [ -n "$found" ] && [ -f "$found" ] && printf '%s\n' "$found"
}

case $mode in
release)
    name="release: the README's build needs none of the test tools"
    configure_and_build release
    need "no tool at $dir/copytrunc" [ -x "$dir/copytrunc" ]
    need "the build made the tests" [ ! -e "$dir/tests" ]
    looked=$(grep -E '^(GTest_DIR|STRACE|GROFF)[:=]' "$dir/CMakeCache.txt" 2>/dev/null)
    need "configure looked for the test tools: $looked" [ -z "$looked" ]
    report "$name"
    # Its start-up is a C program's: the loader maps libc and nothing else.
    name="release: copytrunc needs libc alone"
    needed=$(readelf -dW "$dir/copytrunc" 2>&1 | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
    need "it needs: $needed" [ "$needed" = "libc.so.6 " ]
    report "$name"
    name="release: moves a file"
    if [ -x "$dir/copytrunc" ]; then
        check_move "$scratch" "$scratch" "$dir/copytrunc"
        report "$name"
    else
        fail "$name" "nothing was built"
    fi
    ;;
static)
    name="static: statically linked, with no loader and no shared library"
    configure_and_build static
    need "file does not call it statically linked: $(file "$dir/copytrunc" 2>&1)" \
        grep -q 'statically linked' <<<"$(file "$dir/copytrunc" 2>&1)"
    need "it has a loader" not_in "$(readelf -lW "$dir/copytrunc" 2>&1)" INTERP
    need "it needs a shared library" not_in "$(readelf -dW "$dir/copytrunc" 2>&1)" '(NEEDED)'
    report "$name"
    name="static: moves a file alone in an empty root"
    if [ ! -x "$dir/copytrunc" ]; then
        fail "$name" "nothing was built"
    elif [ "$(id -u)" -ne 0 ]; then
        skip "$name" "not root: chroot needs root"
    else
        mkdir "$scratch/root" && cp "$dir/copytrunc" "$scratch/root/"
        check_move "$scratch/root" "" chroot "$scratch/root" /copytrunc
        report "$name"
    fi
    ;;
i386)
    name="i386: the release build with -m32 is a 32-bit program"
    if ! echo 'int main() {}' | "${CXX:-c++}" -m32 -x c++ -o "$scratch/probe" - >"$scratch/probe.log" 2>&1; then
        skip "$name" "${CXX:-c++} cannot build 32-bit programs (g++-multilib): $(head -n 3 "$scratch/probe.log")"
        skip "i386: a 5 GiB sparse source moves whole" "no 32-bit build"
        summary
        exit
    fi
    # The rotation needs 32-bit zlib, libzstd and liblzma, which the move
    # does not: this check is the move's.
    configure_and_build release -DCMAKE_CXX_FLAGS=-m32 -DCOPYTRUNC_ROTATE=OFF
    need "file does not call it 32-bit: $(file "$dir/copytrunc" 2>&1)" \
        grep -q 'ELF 32-bit' <<<"$(file "$dir/copytrunc" 2>&1)"
    report "$name"
    name="i386: a 5 GiB sparse source moves whole, holes and all"
    big=$scratch/big.log
    truncate -s 5G "$big" && echo 'past 4 GiB' >>"$big"
    "$dir/copytrunc" "$big" "$big.1" >"$scratch/out" 2>"$scratch/err"
    status=$?
    need "status $status, stdout '$(cat "$scratch/out")', stderr '$(cat "$scratch/err")'" \
        [ "$status/$(cat "$scratch/out")" = "0/O_TRUNC succeeded" ]
    need "stderr was '$(cat "$scratch/err")', not the warning on the leading hole" \
        grep -qx 'Warning: source starts with a hole of 5368709120 bytes: its writer does not open it with O_APPEND' \
        "$scratch/err"
    need "the copy has $(stat -c %s "$big.1" 2>&1) bytes, not 5 GiB and 11" \
        [ "$(stat -c %s "$big.1" 2>&1)" = $((5 * 1024 * 1024 * 1024 + 11)) ]
    need "the copy does not end in the line past 4 GiB" [ "$(tail -c 11 "$big.1" 2>&1)" = 'past 4 GiB' ]
    need "the source is not left in place, empty" empty_file "$big"
    report "$name"
    ;;
cpack)
    rm -f "$dir"/copytrunc_*.deb "$dir"/copytrunc-*.rpm
    for kind in DEB RPM; do
        name="cpack -G $kind"
        case $kind in
        DEB) needed=dpkg-shlibdeps package=dpkg-dev ;;
        RPM) needed=rpmbuild package=rpm ;;
        esac
        if ! command -v "$needed" >/dev/null; then
            skip "$name" "$needed not found (package $package)"
            continue
        fi
        (cd "$dir" && cpack -G "$kind") >"$scratch/cpack.log" 2>&1 ||
            why="cpack failed: $(tail -n 15 "$scratch/cpack.log")"
        made=$(package_file "${kind,,}")
        need "it made no package in $dir" [ -n "$made" ]
        report "$name" "${made##*/}"
    done
    ;;
install)
    name="install: programs, man pages, copyright, changelog, configuration, units and cron file naming the prefix"
    cmake --install "$dir" --prefix "$scratch/prefix" >"$scratch/install.log" 2>&1 ||
        why="cmake --install failed: $(tail -n 15 "$scratch/install.log")"
    check_tree "$scratch/prefix" "$scratch/prefix" "$scratch/prefix/etc/copytrunc"
    report "$name"
    ;;
deb)
    if ! deb=$(package_file deb); then
        skip "deb: all rows" "no copytrunc_*.deb in $dir: cpack made none"
        summary
        exit
    fi
    name="deb: ${deb##*/} holds what an install does, under /usr, and moves a file"
    dpkg-deb -x "$deb" "$scratch/unpacked" || why="dpkg-deb -x failed"
    check_tree "$scratch/unpacked/usr" /usr "$scratch/unpacked/etc/copytrunc"
    # The units in the tree are the ones the packages ship, unchanged.
    for f in copytrunc-rotate.service copytrunc-rotate.timer copytrunc-rotate@.service \
        copytrunc-rotate@.timer cron; do
        need "the packaged $f is not examples/$f" \
            cmp -s "$scratch/unpacked/usr/share/doc/copytrunc/examples/$f" "$src/examples/$f"
    done
    etc=$(dpkg-deb -c "$deb" | awk '{ print $NF }' | grep '^\./etc/.' | grep -v '^\./etc/copytrunc/')
    need "it puts files in /etc beside its own /etc/copytrunc (cron would run them as they are): $etc" [ -z "$etc" ]
    conffiles=$(dpkg-deb --ctrl-tarfile "$deb" | tar -xOf - ./conffiles 2>&1)
    need "rotate.conf is not a conffile, and an upgrade would undo the admin's edits: $conffiles" \
        [ "$conffiles" = /etc/copytrunc/rotate.conf ]
    check_move "$scratch" "$scratch" "$scratch/unpacked/usr/bin/copytrunc"
    report "$name"

    # Errors and warnings fail the run; notes are printed for whoever reads the log.
    name="deb: lintian reports no errors or warnings"
    if ! command -v lintian >/dev/null; then
        skip "$name" "lintian not found"
    else
        lintian --fail-on error,warning "$deb" 2>&1 | grep -v 'running with root privileges'
        need "lintian failed" [ "${PIPESTATUS[0]}" -eq 0 ]
        report "$name"
    fi

    # Without a running systemd (as here) the scripts still make and remove
    # the links that enable units: the real boot is the systemd test's.
    name="deb: dpkg -i enables the hourly timer and moves a file; dpkg -r disables every unit, an admin's too; dpkg -P removes the state"
    links() { find /etc/systemd/system -name 'copytrunc-rotate*' 2>/dev/null | sort | tr '\n' ' '; }
    if [ "$(id -u)" -ne 0 ]; then
        skip "$name" "not root: dpkg -i needs root"
    elif [ -e /run/systemd/system ]; then
        skip "$name" "systemd runs this machine, and installing would start the timer on it"
    else
        dpkg -i "$deb" >"$scratch/dpkg.log" 2>&1 && installed_deb=1 ||
            why="dpkg -i failed: $(tail -n 5 "$scratch/dpkg.log")"
        ((!installed_deb)) || check_move "$scratch" "$scratch" /usr/bin/copytrunc
        if command -v deb-systemd-helper >/dev/null && command -v systemctl >/dev/null; then
            need "copytrunc-rotate.timer is not enabled: $(links)" \
                [ -L /etc/systemd/system/timers.target.wants/copytrunc-rotate.timer ]
            systemctl --quiet enable copytrunc-rotate@var-log-app.log.timer 2>/dev/null
            need "the admin's instance could not be enabled: $(links)" \
                [ -L /etc/systemd/system/timers.target.wants/copytrunc-rotate@var-log-app.log.timer ]
        fi
        mkdir -p /var/lib/copytrunc && : >/var/lib/copytrunc/rotate.state
        if ((installed_deb)); then
            dpkg -r copytrunc >"$scratch/dpkg.log" 2>&1 ||
                need "dpkg -r failed: $(tail -n 5 "$scratch/dpkg.log")" false
        fi
        need "dpkg -r left links to units that are gone: $(links)" [ -z "$(links)" ]
        for f in /usr/bin/copytrunc /usr/bin/copytrunc-rotate /usr/share/doc/copytrunc /usr/share/copytrunc \
            /usr/lib/systemd/system/copytrunc-rotate@.service /usr/lib/systemd/system/copytrunc-rotate.timer; do
            need "dpkg -r left $f behind" [ ! -e "$f" ]
        done
        need "dpkg -r removed the admin's configuration" [ -f /etc/copytrunc/rotate.conf ]
        if ((installed_deb)); then
            dpkg -P copytrunc >"$scratch/dpkg.log" 2>&1 && installed_deb=0 ||
                need "dpkg -P failed: $(tail -n 5 "$scratch/dpkg.log")" false
        fi
        need "dpkg -P left the state" [ ! -e /var/lib/copytrunc ]
        need "dpkg -P left the configuration" [ ! -e /etc/copytrunc ]
        report "$name"
    fi
    ;;
rpm)
    if ! rpm_file=$(package_file rpm); then
        skip "rpm: all rows" "no copytrunc-*.rpm in $dir: cpack made none"
        summary
        exit
    fi
    name="rpm: ${rpm_file##*/} lists the programs, the man pages, the rotation's units and configuration, the examples"
    rpm -qpl "$rpm_file" >"$scratch/rpm-list" 2>"$scratch/rpm.err" || why="rpm -qpl failed: $(cat "$scratch/rpm.err")"
    for f in /usr/bin/copytrunc /usr/bin/copytrunc-rotate /usr/share/man/man1/copytrunc.1.gz \
        /usr/share/man/man8/copytrunc-rotate.8.gz /usr/share/man/man5/copytrunc-rotate.conf.5.gz \
        /usr/lib/systemd/system/copytrunc-rotate{,@}.{service,timer} /usr/share/copytrunc/cron \
        /etc/copytrunc/rotate.conf /etc/copytrunc/rotate.d \
        /usr/share/doc/copytrunc/examples/{rotate.conf,copytrunc-rotate{,@}.{service,timer},cron}; do
        need "$f is not in the package" grep -qxF "$f" "$scratch/rpm-list"
    done
    report "$name"
    name="rpm: rotate.conf is kept through upgrades, and removing stops and disables the units"
    rpm -qp --configfiles "$rpm_file" >"$scratch/rpm-config" 2>&1
    need "rotate.conf is not a config file: $(cat "$scratch/rpm-config")" \
        grep -qxF /etc/copytrunc/rotate.conf "$scratch/rpm-config"
    rpm -qp --scripts "$rpm_file" >"$scratch/rpm-scripts" 2>&1
    need "no preuninstall scriptlet that disables the units" grep -q 'systemctl --no-reload disable' "$scratch/rpm-scripts"
    need "no postinstall scriptlet that enables the timer" \
        grep -q 'systemctl --no-reload enable copytrunc-rotate.timer' "$scratch/rpm-scripts"
    report "$name"
    # Directories that systemd and the base system own are not the package's.
    name="rpm: claims none of the directories systemd and the base system own"
    for d in /etc /usr/lib/systemd /usr/lib/systemd/system /usr/share/man/man5 /usr/share/man/man8; do
        need "the package claims $d" not_in "$(cat "$scratch/rpm-list")" "$d" -x
    done
    report "$name"
    ;;
*)
    echo "$0: no mode $mode" >&2
    exit 2
    ;;
esac
summary

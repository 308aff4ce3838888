# Stops every timer and service of the rotation and disables each one that
# is enabled: the package's own copytrunc-rotate.timer and the per-log
# instances an admin enabled from its template alike. Their unit files go
# with the package, and a link left behind to a unit that is gone shows as
# a not-found unit for good. A mask is the admin's, and stays.
# Then it forgets the failures of any of them, or a failed instance stays
# listed as loaded with no unit file behind it. CTL is how the system drives
# systemd from a package (Debian's deb-systemd-invoke, else systemctl). The
# disabling is systemctl's own, which works with systemd running or not:
# deb-systemd-helper knows only the links it made itself, not an admin's
# instance.
copytrunc_units_off() { # CTL
    command -v systemctl >/dev/null 2>&1 || return 0
    if [ -d /run/systemd/system ]; then
        "$1" stop copytrunc-rotate.timer 'copytrunc-rotate@*.timer' \
            copytrunc-rotate.service 'copytrunc-rotate@*.service' >/dev/null 2>&1 || true
        "$1" reset-failed 'copytrunc-rotate*' >/dev/null 2>&1 || true
    fi
    enabled=
    for link in /etc/systemd/system/*/copytrunc-rotate.timer /etc/systemd/system/*/copytrunc-rotate@*; do
        if [ -L "$link" ]; then
            enabled="$enabled ${link##*/}"
        fi
    done
    # Instance names hold no blank and no pattern character: systemd-escape
    # made them.
    # shellcheck disable=SC2086
    [ -z "$enabled" ] || systemctl --no-reload disable $enabled >/dev/null 2>&1 || true
}

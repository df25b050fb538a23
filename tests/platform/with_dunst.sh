#!/bin/sh
# Runs a command on a private session bus, with Debian's dunst as the notification service on
# a private Xvfb display (dunst draws its bubbles on X) when the first argument is "dunst", or
# with no service at all when it is "none". Never touches the user's own bus or display.
set -eu
mode=$1
shift
case $mode in
dunst)
    command -v Xvfb >/dev/null || { echo "no Xvfb" >&2; exit 77; }
    display=:$((90 + $$ % 100))
    Xvfb "$display" -screen 0 800x600x24 -nolisten tcp >/dev/null 2>&1 &
    xvfb=$!
    trap 'kill $xvfb 2>/dev/null || true' EXIT
    # shellcheck disable=SC2016
    DISPLAY=$display dbus-run-session -- sh -c '
        dunst >/dev/null 2>&1 &
        dunst=$!
        i=0
        until dbus-send --session --dest=org.freedesktop.DBus --print-reply /org/freedesktop/DBus \
              org.freedesktop.DBus.NameHasOwner string:org.freedesktop.Notifications 2>/dev/null |
              grep -q "boolean true"; do
            i=$((i + 1)); [ $i -lt 100 ] || { echo "dunst did not take its name" >&2; exit 1; }
            sleep 0.1
        done
        KV_NOTIFY_SERVICE=dunst "$@"
        status=$?
        kill $dunst
        exit $status' sh "$@"
    ;;
none)
    dbus-run-session -- sh -c 'KV_NOTIFY_SERVICE=none "$@"' sh "$@"
    ;;
*)
    echo "usage: with_dunst.sh dunst|none command..." >&2
    exit 2
    ;;
esac

#!/bin/sh
# Runs a test program on the current X display under openbox, a small EWMH window manager, with a
# private HOME for the window manager's own files. Used inside xvfb-run.
set -eu
home=$(mktemp -d)
wm=
cleanup() {
    if [ -n "$wm" ]; then kill "$wm" 2>/dev/null || true; wait "$wm" 2>/dev/null || true; fi
    rm -rf "$home"
}
trap cleanup EXIT
HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_CACHE_HOME="$home/.cache" openbox --sm-disable &
wm=$!
# Ready once the window manager has announced itself on the root window.
tries=0
until xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"; do
    tries=$((tries + 1))
    if [ "$tries" -gt 200 ]; then echo "openbox did not start" >&2; exit 1; fi
    sleep 0.05
done
"$@"

#!/bin/sh
# Runs a test program with a private HOME and a private D-Bus session whose Secret Service (an
# unlocked keyring in that HOME) answers; everything goes when the session ends.
set -eu
base=$(mktemp -d "${TMPDIR:-/tmp}/zarvel-keyring-XXXXXX")
trap 'rm -rf "$base"' EXIT
mkdir -p "$base/run" && chmod 700 "$base/run"
export HOME="$base" XDG_RUNTIME_DIR="$base/run" XDG_DATA_HOME="$base/.local/share" XDG_CONFIG_HOME="$base/.config"
export ZARVEL_PROTECT_EXPECT=secret-service
dbus-run-session -- sh -c 'echo -n pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; "$@"' sh "$@"

#!/bin/sh
# Runs a test program with a private HOME and a private D-Bus session bus that starts no service by
# itself (the test starts and stops its keyring); the bus goes when the program ends.
set -eu
base=$(mktemp -d "${TMPDIR:-/tmp}/zarvel-bus-XXXXXX")
bus=
cleanup() {
    if [ -n "$bus" ]; then kill "$bus" 2>/dev/null || true; fi
    rm -rf "$base"
}
trap cleanup EXIT
mkdir -p "$base/run" && chmod 700 "$base/run"
cat > "$base/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$base/run</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
dbus-daemon --config-file="$base/bus.conf" --nofork --print-address=3 3>"$base/address" 2>/dev/null &
bus=$!
for _ in $(seq 1 200); do [ -s "$base/address" ] && break; sleep 0.05; done
DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$base/address")
export DBUS_SESSION_BUS_ADDRESS
export HOME="$base" XDG_RUNTIME_DIR="$base/run" XDG_DATA_HOME="$base/.local/share" XDG_CONFIG_HOME="$base/.config"
"$@"

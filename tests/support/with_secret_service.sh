#!/bin/sh
# Runs a test program against a private Secret Service: a gnome-keyring-daemon with an
# unlocked login keyring, on a D-Bus session bus of its own and with its keyring files in a
# temporary directory, so that the user's own keyring is never touched. The daemon is a
# child of this script and is stopped when the test ends.
# Exits 77 (a skipped test for ctest) when the bus or the daemon cannot be started.
for tool in dbus-run-session dbus-daemon dbus-send gnome-keyring-daemon; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "skipped: $tool is not installed (packages dbus, gnome-keyring)"
    exit 77
  fi
done
home=$(mktemp -d) || exit 1
trap 'rm -rf "$home"' EXIT
mkdir -p "$home/data" "$home/run" && chmod 700 "$home/run" || exit 1
XDG_DATA_HOME="$home/data" XDG_RUNTIME_DIR="$home/run" HOME="$home" \
  dbus-run-session -- sh -c '
    printf pw | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
    daemon=$!
    # Ready once it owns the Secret Service name on the bus.
    tries=0
    until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true"; do
      tries=$((tries + 1))
      if ! kill -0 "$daemon" 2>/dev/null || [ "$tries" -gt 100 ]; then
        echo "skipped: gnome-keyring-daemon did not start"
        kill "$daemon" 2>/dev/null
        exit 77
      fi
      sleep 0.1
    done
    OSTVALD_PRIVATE_SECRET_SERVICE=1 "$@"
    status=$?
    kill "$daemon" 2>/dev/null
    wait "$daemon" 2>/dev/null
    exit "$status"' sh "$@"

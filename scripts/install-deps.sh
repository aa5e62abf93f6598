#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need.
# Idempotent and quiet: packages already present are left alone.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libpcap-dev libpcap0.8 libsqlite3-dev sqlite3 zlib1g-dev libzstd-dev libssl-dev
  nlohmann-json3-dev libfmt-dev libcpp-httplib-dev libcurl4-openssl-dev
  libhowardhinnant-date-dev tzdata libsecret-1-dev
  dbus gnome-keyring libsecret-tools
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  hyperfine tshark tcpreplay clang-16 libclang-rt-16-dev
  iproute2 time
  chromium
  # The Windows program (scripts/build-windows.sh): the MinGW-w64 cross toolchain, zlib built
  # for it, Wine to run it, and what building SQLite, Zstandard and libcurl from their Debian
  # source packages takes.
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix libz-mingw-w64-dev wine64
  make tcl xz-utils patch ccache
)
# The browser tests need node and npm; a machine that already has them (from any source,
# whose nodejs may bundle npm) keeps its own.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
echo "install-deps: installing ${missing[*]}" >&2
# tshark asks whether non-root users may capture; answer once, without a prompt.
echo "wireshark-common wireshark-common/install-setuid boolean false" | $SUDO debconf-set-selections
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null

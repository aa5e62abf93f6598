#!/usr/bin/env bash
# Installs the Debian packages a job needs. Idempotent and quiet: packages already present
# are left alone.
# Usage: scripts/install-deps.sh [PURPOSE...]   (default: all)
#   build     build the release program, the simulator and the stand-in service (scripts/build.sh)
#   demo      build them and run the demo (scripts/run-example.sh)
#   browser   a headless browser and node for the page's browser tests and the demo's screenshot
#   tests     the test and benchmark tools (GoogleTest, tshark, clang for fuzzing, ...)
#   windows   the Windows program and its package (scripts/build-windows.sh,
#             scripts/package-windows.sh): the MinGW toolchain, Wine, NSIS
#   all       every purpose above (the test command, CI)
# Each package is named once, in one group; the purposes below combine the groups.
set -euo pipefail

# Compilers and build tools; the libraries whose headers both programs compile with (the
# Windows build takes them from Debian's headers too); the libraries the Linux program links.
build_tools=(build-essential cmake ninja-build pkg-config ccache)
headers=(nlohmann-json3-dev libfmt-dev libhowardhinnant-date-dev libpcap-dev)
libraries=(
  libpcap0.8 libsqlite3-dev zlib1g-dev libzstd-dev libssl-dev libcpp-httplib-dev libcurl4-openssl-dev
  tzdata libsecret-1-dev
)
# GoogleTest's sources (the Linux tests link Debian's build of them, the Windows tests build
# them with the cross toolchain).
gtest_sources=(googletest)
# The demo keeps the sign-in in a private Secret Service where there is no session bus.
demo_runtime=(dbus gnome-keyring)
browser=(chromium)
test_tools=(
  sqlite3 libsecret-tools
  libgtest-dev libgmock-dev libbenchmark-dev
  hyperfine tshark tcpreplay clang-16 libclang-rt-16-dev
  iproute2 time
)
# The Windows program: the MinGW-w64 cross toolchain, zlib built for it, Wine to run it, what
# building SQLite, Zstandard and libcurl from their Debian source packages takes, NSIS and
# zip for the package.
windows=(
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix libz-mingw-w64-dev wine64
  make tcl xz-utils patch nsis zip
)

purposes=("$@")
if [ ${#purposes[@]} -eq 0 ]; then purposes=(all); fi
wanted=()
node=0
for purpose in "${purposes[@]}"; do
  case "$purpose" in
    build) wanted+=("${build_tools[@]}" "${headers[@]}" "${libraries[@]}") ;;
    demo) wanted+=("${build_tools[@]}" "${headers[@]}" "${libraries[@]}" "${demo_runtime[@]}") ;;
    browser) wanted+=("${browser[@]}"); node=1 ;;
    tests) wanted+=("${build_tools[@]}" "${headers[@]}" "${libraries[@]}" "${gtest_sources[@]}" "${test_tools[@]}") ;;
    windows) wanted+=("${build_tools[@]}" "${headers[@]}" "${gtest_sources[@]}" "${windows[@]}") ;;
    all)
      wanted+=("${build_tools[@]}" "${headers[@]}" "${libraries[@]}" "${gtest_sources[@]}" "${demo_runtime[@]}"
               "${browser[@]}" "${test_tools[@]}" "${windows[@]}")
      node=1
      ;;
    *)
      echo "install-deps: unknown purpose '$purpose' (build, demo, browser, tests, windows or all)" >&2
      exit 2
      ;;
  esac
done
# The browser tests need node and npm; a machine that already has them (from any source,
# whose nodejs may bundle npm) keeps its own.
if [ $node -eq 1 ] && { ! command -v node >/dev/null || ! command -v npm >/dev/null; }; then
  wanted+=(nodejs npm)
fi

missing=()
declare -A seen=()
for p in "${wanted[@]}"; do
  [ -z "${seen[$p]:-}" ] || continue
  seen[$p]=1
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
if [ -n "${seen[tshark]:-}" ]; then
  # tshark asks whether non-root users may capture; answer once, without a prompt.
  echo "wireshark-common wireshark-common/install-setuid boolean false" | $SUDO debconf-set-selections
fi
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null

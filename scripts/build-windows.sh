#!/usr/bin/env bash
# Cross-builds the Windows program build/windows/ostvald-observer.exe (one self-contained
# .exe, static runtime) with Debian's MinGW-w64 toolchain, and the Windows unit tests that
# run under Wine. Installs what it needs; every step is skipped when its output is there.
# Usage: scripts/build-windows.sh [ninja targets...]   (default: the program and the tests)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
deps="$root/build/windows-deps"
prefix="$deps/prefix"
jobs=${OSTVALD_JOBS:-$(nproc)}   # parallel compile jobs (OSTVALD_JOBS=1 on a shared machine)
host=x86_64-w64-mingw32

# --- Debian packages (the toolchain, Wine, zlib for MinGW, the header-only libraries, the
#     GoogleTest sources, Tcl for SQLite's amalgamation: install-deps.sh's "windows"), and the
#     source packages of the same mirror, in a sources file of their own.
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
srcs_list=/etc/apt/sources.list.d/ostvald-deb-src.sources
if [ ! -f "$srcs_list" ]; then
  echo "build-windows: adding the source packages' list $srcs_list" >&2
  printf 'Types: deb-src\nURIs: http://deb.debian.org/debian\nSuites: bookworm\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
    | $SUDO tee "$srcs_list" >/dev/null
fi
# The list alone is not enough: its index must have been fetched too (an update that ran
# before the list was there, or whose fetch failed, leaves none).
sources_index='/var/lib/apt/lists/*_source_Sources*'
if ! compgen -G "$sources_index" >/dev/null; then
  $SUDO apt-get update -qq
  compgen -G "$sources_index" >/dev/null \
    || { echo "build-windows: apt-get update fetched no source package index for $srcs_list" >&2; exit 1; }
fi
bash scripts/install-deps.sh windows

mkdir -p "$deps/src" "$prefix/include" "$prefix/lib"

# Runs a step with its output in a log, shown only when the step fails.
quiet() {  # log command...
  local log=$1
  shift
  if ! "$@" >"$log" 2>&1; then
    tail -40 "$log" >&2
    echo "build-windows: failed: $* (log: $log)" >&2
    exit 1
  fi
}

# Source packages, downloaded once. With no dpkg-dev here, a package is unpacked by hand:
# the upstream tarball, then Debian's own patches in the order of debian/patches/series (the
# security fixes of the stable release are among them, so they must never be left out).
fetch_source() {  # package tarball-glob
  local pkg=$1 glob=$2
  if ! compgen -G "$deps/src/$glob" >/dev/null || ! compgen -G "$deps/src/${pkg}_*.debian.tar.xz" >/dev/null; then
    # (apt warns that root downloads unsandboxed; that is expected here)
    quiet "$deps/src/$pkg-download.log" sh -c "cd '$deps/src' && apt-get source --download-only -qq '$pkg'"
  fi
  if ! compgen -G "$deps/src/$glob" >/dev/null; then
    echo "build-windows: the source package of $pkg has no $glob (see $deps/src/$pkg-download.log)" >&2
    exit 1
  fi
  compgen -G "$deps/src/$glob" | head -1
}

unpack_source() {  # package tarball-glob destination
  local pkg=$1 glob=$2 dest=$3 tarball debian patch opts
  tarball=$(fetch_source "$pkg" "$glob")
  debian=$(compgen -G "$deps/src/${pkg}_*.debian.tar.xz" | head -1)
  rm -rf "$dest" && mkdir -p "$dest"
  tar -xf "$tarball" -C "$dest" --strip-components=1
  tar -xJf "$debian" -C "$dest"
  if [ -f "$dest/debian/patches/series" ]; then
    while read -r patch opts; do
      case "$patch" in ''|'#'*) continue ;; esac
      # shellcheck disable=SC2086
      quiet "$dest.patch.log" patch -d "$dest" -p1 --forward --batch ${opts:-} -i "debian/patches/$patch"
    done <"$dest/debian/patches/series"
  fi
}

# Libraries built by an older recipe of this script (for example without Debian's patches)
# are built again.
recipe=3
if [ "$(cat "$prefix/recipe" 2>/dev/null)" != "$recipe" ]; then
  rm -rf "$prefix" && mkdir -p "$prefix/include" "$prefix/lib"
  echo "$recipe" >"$prefix/recipe"
fi

# Each step's time, so that a slow build shows where the time went.
stage_start=$SECONDS
stage_done() {  # name
  echo "build-windows: $1 $((SECONDS - stage_start)) s"
  stage_start=$SECONDS
}
stage_done "packages and source lists"

# ccache, where it is installed, keeps the libraries' objects too.
cc_launcher=()
if command -v ccache >/dev/null; then cc_launcher=(ccache); fi

# --- SQLite: the amalgamation generated from the Debian source, compiled for Windows. Its one
#     large file takes a core for over a minute and a half, so with more than one job it is
#     compiled beside Zstandard and libcurl's configuration, which are mostly one process.
compile_sqlite() {
  quiet "$deps/sqlite-cross.log" "${cc_launcher[@]}" $host-gcc-posix -O2 -c "$deps/sqlite/sqlite3.c" \
    -o "$deps/sqlite/sqlite3.o" -DSQLITE_THREADSAFE=1 -DSQLITE_ENABLE_FTS5 -DSQLITE_OMIT_LOAD_EXTENSION
  $host-ar rcs "$prefix/lib/libsqlite3.a" "$deps/sqlite/sqlite3.o"
  cp "$deps/sqlite/sqlite3.h" "$deps/sqlite/sqlite3ext.h" "$prefix/include/"
}
sqlite_pid=""
if [ ! -f "$prefix/lib/libsqlite3.a" ]; then
  unpack_source sqlite3 'sqlite3_*.orig.tar.xz' "$deps/sqlite"
  (cd "$deps/sqlite" && quiet "$deps/sqlite.log" sh -c './configure --disable-tcl --disable-readline && make sqlite3.c')
  if [ "$jobs" -gt 1 ]; then
    compile_sqlite &
    sqlite_pid=$!
  else
    compile_sqlite
    stage_done sqlite
  fi
fi

# --- Zstandard: the library from the Debian source (decompression and compression).
if [ ! -f "$prefix/lib/libzstd.a" ]; then
  unpack_source libzstd 'libzstd_*.orig.tar.xz' "$deps/zstd"
  quiet "$deps/zstd.log" make -C "$deps/zstd/lib" -j"$jobs" libzstd.a CC="${cc_launcher[*]} $host-gcc-posix" AR=$host-ar \
    ZSTD_LEGACY_SUPPORT=0 ZSTD_NO_ASM=1
  cp "$deps/zstd/lib/libzstd.a" "$prefix/lib/"
  cp "$deps/zstd/lib/zstd.h" "$deps/zstd/lib/zstd_errors.h" "$deps/zstd/lib/zdict.h" "$prefix/include/"
  stage_done zstd
fi

# --- libcurl: HTTP and HTTPS only, TLS through the system's Schannel, from the Debian source.
#     Built with its own makefile for MinGW (lib/Makefile.mk), whose answers for Windows are
#     written down in lib/config-win32.h: its CMake build asked the cross compiler the same
#     questions with some two hundred test programs first, over four minutes on the 2-core
#     machine (as long as compiling the library).
if [ ! -f "$prefix/lib/libcurl.a" ]; then
  unpack_source curl 'curl_*.orig.tar.gz' "$deps/curl"
  mkdir -p "$deps/curl/lib/$host"
  # (CFLAGS and CPPFLAGS from the environment: the makefile adds its own to them.)
  quiet "$deps/curl-build.log" env CFLAGS=-O2 CPPFLAGS="-DCURL_STATICLIB -DHTTP_ONLY" \
    make -C "$deps/curl/lib" -f Makefile.mk -j"$jobs" libcurl.a CFG=-schannel-ipv6-sspi \
    CC="${cc_launcher[*]} $host-gcc-posix" AR=$host-ar
  cp "$deps/curl/lib/libcurl.a" "$prefix/lib/"
  mkdir -p "$prefix/include/curl"
  cp "$deps/curl/include/curl/"*.h "$prefix/include/curl/"
  stage_done curl
fi

# --- cpp-httplib: Debian's library package is compiled for Linux only; its source package has
#     the single header (with Debian's security fixes applied), which the Windows build uses
#     as a header-only library over ws2_32. The loopback server checks its version.
if [ ! -f "$prefix/include/httplib.h" ]; then
  unpack_source cpp-httplib 'cpp-httplib_*.orig.tar.xz' "$deps/cpp-httplib"
  cp "$deps/cpp-httplib/httplib.h" "$prefix/include/"
  stage_done cpp-httplib
fi

if [ -n "$sqlite_pid" ]; then
  if ! wait "$sqlite_pid"; then
    echo "build-windows: failed: sqlite (logs: $deps/sqlite*.log)" >&2
    exit 1
  fi
  stage_done "sqlite (beside the others)"
fi

# --- The program and the Windows tests. (Wine is not needed to build; scripts/wine-run.sh
#     makes its prefix when a test first runs.)
# -O1: most of the speed of -O2 at about half the compile time of this template-heavy code,
# which matters on the 2-core CI machine.
cmake -S . -B build/windows -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O1 -DNDEBUG" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DOSTVALD_WINDOWS_PREFIX="$prefix" >/dev/null
if [ $# -gt 0 ]; then
  nice ninja -C build/windows -j"$jobs" "$@"
else
  nice ninja -C build/windows -j"$jobs"
fi
stage_done "program and tests"
echo "build-windows: $root/build/windows/ostvald-observer.exe"

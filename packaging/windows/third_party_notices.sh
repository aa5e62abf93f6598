#!/usr/bin/env bash
# Writes THIRD-PARTY-NOTICES.txt for the Windows program: the licence text of every library
# built into build/windows/ostvald-observer.exe, found from the build itself, so that a
# library added later cannot ship without its notice:
#   - the static libraries on the program's link line (SQLite, Zstandard, libcurl, zlib);
#   - the header-only libraries its objects were compiled with (ninja's record of the headers
#     each object read: fmt, nlohmann-json, date, cpp-httplib, libpcap's declarations);
#   - the MinGW-w64 and GCC runtimes, always linked in (-static).
# A static library on the link line that is neither one of ours, nor a Windows system
# library, nor listed below stops the package with an error naming it.
# The texts are Debian's copyright files: those of the source packages the libraries were
# built from (build/windows-deps) and those of the packages that installed the headers.
# Usage: third_party_notices.sh BUILD_DIR DEPS_DIR VERSION > THIRD-PARTY-NOTICES.txt
set -euo pipefail
build=$1 deps=$2 version=$3

link_line=$(ninja -C "$build" -t commands ostvald-observer.exe | tail -1)
headers=$(ninja -C "$build" -t deps | awk '/^[^ ]/ { ours = ($1 ~ /CMakeFiles\/(ostvald_[a-z_]+|ostvald-observer)\.dir\//) && $1 !~ /ostvald_testsupport/ }
                                                   ours && /^ / { print $1 }' | sort -u)
if [ -z "$link_line" ] || [ -z "$headers" ]; then
  echo "third-party-notices: $build has no link line or no header record of ostvald-observer.exe (build it first)" >&2
  exit 1
fi

# name | how it is found (lib:<file on the link line> or header:<pattern of a header path>
# or always) | where it comes from | licence file
components=(
  "SQLite|lib:libsqlite3.a|Debian source package sqlite3|$deps/sqlite/debian/copyright"
  "Zstandard (libzstd)|lib:libzstd.a|Debian source package libzstd|$deps/zstd/debian/copyright"
  "libcurl|lib:libcurl.a|Debian source package curl|$deps/curl/debian/copyright"
  "zlib|lib:libz.a|Debian package libz-mingw-w64-dev|/usr/share/doc/libz-mingw-w64-dev/copyright"
  "fmt|header:/fmt/|Debian package libfmt-dev (header-only use)|/usr/share/doc/libfmt-dev/copyright"
  "JSON for Modern C++ (nlohmann-json)|header:/nlohmann/|Debian package nlohmann-json3-dev|/usr/share/doc/nlohmann-json3-dev/copyright"
  "date (Howard Hinnant)|header:/date/date\\.h|Debian package libhowardhinnant-date-dev|/usr/share/doc/libhowardhinnant-date-dev/copyright"
  "cpp-httplib|header:/httplib\\.h|Debian package libcpp-httplib-dev|/usr/share/doc/libcpp-httplib-dev/copyright"
  "libpcap (declarations of its interface only; the library itself is the capture driver's)|header:/pcap/pcap\\.h|Debian package libpcap0.8-dev|/usr/share/doc/libpcap0.8-dev/copyright"
  "MinGW-w64 runtime (C runtime, winpthreads)|always|Debian package mingw-w64-x86-64-dev|/usr/share/doc/mingw-w64-x86-64-dev/copyright"
  "GCC runtime (libgcc, libstdc++), under the GCC Runtime Library Exception|always|Debian package gcc-mingw-w64-base|/usr/share/doc/gcc-mingw-w64-base/copyright"
)

# Every static library on the link line must be ours, a system one, or listed above.
known_libs=()
for c in "${components[@]}"; do
  IFS='|' read -r _ how _ _ <<<"$c"
  case "$how" in lib:*) known_libs+=("${how#lib:}") ;; esac
done
# (Options such as -Wl,--out-implib,<file>.a name no library to link.)
linked=$(tr ' ' '\n' <<<"$link_line" | grep -E '^[^-].*\.a$' | sed 's|.*/||' | sort -u)
for lib in $linked; do
  case "$lib" in libostvald_*.a) continue ;; esac
  found=0
  for k in "${known_libs[@]}"; do [ "$k" = "$lib" ] && found=1; done
  if [ $found -eq 0 ]; then
    echo "third-party-notices: $lib is linked into the program but has no licence notice; add it to $0" >&2
    exit 1
  fi
done

included=()
body=$(mktemp)
trap 'rm -f "$body"' EXIT
for c in "${components[@]}"; do
  IFS='|' read -r name how origin file <<<"$c"
  case "$how" in
    always) ;;
    lib:*) grep -qF "/${how#lib:}" <<<"$link_line" || continue ;;
    header:*) grep -qE "${how#header:}" <<<"$headers" || continue ;;
  esac
  if [ ! -f "$file" ]; then
    echo "third-party-notices: the licence file of $name is missing: $file" >&2
    exit 1
  fi
  included+=("$name")
  {
    printf '\n\n%s\n%s\n' "$(printf '=%.0s' {1..78})" "$name"
    printf 'From: %s\n' "$origin"
    printf '%s\n\n' "$(printf '=%.0s' {1..78})"
    cat "$file"
  } >>"$body"
done

cat <<EOF
QUORVAN Companion $version: third-party notices

The program ostvald-observer.exe contains the following libraries, each under its own
licence. Their copyright and licence statements follow, as the Debian packages they were
built from record them. Some of these statements refer to standard licence texts under
/usr/share/common-licenses/ (for example the GNU GPL); those cover parts of the source
packages that are not in this program (tools, test suites, documentation) or licences
offered as an alternative, and can be read at https://www.gnu.org/licenses/ and
https://spdx.org/licenses/.

The Npcap capture driver is not part of this package; it is installed separately and
comes with its own licence.

Contents:
EOF
for n in "${included[@]}"; do printf '  - %s\n' "$n"; done
cat "$body"

#!/usr/bin/env bash
# Builds the Windows package into build/windows/dist/:
#   QUORVAN-Companion-<version>-win64.zip        the folder "QUORVAN Companion" with the
#                                                program, README.txt and THIRD-PARTY-NOTICES.txt
#   QUORVAN-Companion-<version>-win64-setup.exe  the per-user installer of the same files (NSIS)
# The version is the one the program reports (OSTVALD_VERSION, a CMake setting of the
# companion module). Installs what it needs and builds the program first
# (scripts/build-windows.sh), so a fresh Debian machine needs only this command.
# Usage: scripts/package-windows.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=build/windows
deps=build/windows-deps
dist=$build/dist
stage=$build/package/QUORVAN\ Companion
host=x86_64-w64-mingw32

bash scripts/build-windows.sh ostvald-observer

# The program's version: the build's own setting where the build has it (a -DOSTVALD_VERSION
# given at configure time), else the default the companion module sets.
version=$(sed -n 's/^OSTVALD_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt" 2>/dev/null | head -1)
if [ -z "$version" ]; then
  version=$(grep -rhoE --include=CMakeLists.txt 'set\(OSTVALD_VERSION "[^"]*"' src/companion | head -1 | sed -E 's/.*"(.*)"/\1/')
fi
if ! [[ "$version" =~ ^[0-9]+\.[0-9]+\.[0-9]+([-+][0-9A-Za-z.+-]*)?$ ]]; then
  echo "package-windows: the program's version '$version' (OSTVALD_VERSION) is not a version like 1.2.3 or 1.2.3-beta.4" >&2
  exit 1
fi
# Windows' file version: four numbers.
IFS=. read -r major minor patch <<<"${version%%[-+]*}"
vi_version="$major.$minor.$patch.0"
# The name under which the program keeps the sign-in in the Credential Manager, for the
# uninstaller's "remove my data".
credential_target=$(sed -nE 's/.*kCredentialTarget = "([^"]+)".*/\1/p' src/syncclient/credentials.h)
if [ -z "$credential_target" ]; then
  echo "package-windows: no kCredentialTarget in src/syncclient/credentials.h" >&2
  exit 1
fi

name="QUORVAN-Companion-$version-win64"
rm -rf "$build/package" && mkdir -p "$stage" "$dist"
rm -f "$dist"/QUORVAN-Companion-*-win64.zip "$dist"/QUORVAN-Companion-*-win64-setup.exe

# The program without its symbol table; text files with Windows line ends.
$host-strip -o "$stage/ostvald-observer.exe" "$build/ostvald-observer.exe"
sed "s/@VERSION@/$version/g; s/\$/\r/" packaging/windows/README.txt >"$stage/README.txt"
bash packaging/windows/third_party_notices.sh "$build" "$root/$deps" "$version" | sed 's/$/\r/' \
  >"$stage/THIRD-PARTY-NOTICES.txt"

# Files in the archive carry the build's time, not the checkout's (-X: no Unix extras).
(cd "$build/package" && zip -q -X -r -9 "$root/$dist/$name.zip" "QUORVAN Companion")

if ! makensis -V2 -INPUTCHARSET UTF8 -DVERSION="$version" -DVIVERSION="$vi_version" \
  -DSTAGE="$root/$stage" -DOUTFILE="$root/$dist/$name-setup.exe" -DCREDENTIAL_TARGET="$credential_target" \
  packaging/windows/installer.nsi >"$build/package/makensis.log" 2>&1; then
  cat "$build/package/makensis.log" >&2
  echo "package-windows: makensis failed" >&2
  exit 1
fi

for f in "$dist/$name.zip" "$dist/$name-setup.exe"; do
  printf 'package-windows: %s (%s bytes)\n' "$f" "$(stat -c %s "$f")"
done

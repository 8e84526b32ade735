#!/usr/bin/env bash
# Signs a release package for the updater. The version and the package's file name go into
# minisign's trusted comment ("version:<version> file:<name>"), which the signature covers; the
# update plugin installs a package only when that comment names the manifest's version and the
# last name of the package's URL, so a validly signed older package cannot pass as a newer one.
# Prints the Base64 of the signature file: the manifest's `signature` field.
#
# usage: scripts/sign-release.sh <package> <version> <minisign secret key file>
set -euo pipefail
if [ $# -ne 3 ]; then
  echo "usage: $0 <package> <version> <minisign secret key file>" >&2
  exit 2
fi
package=$1 version=$2 key=$3
name=$(basename "$package")
if [[ "$version$name" =~ [[:space:][:cntrl:]] ]] || [ -z "$version" ]; then
  echo "sign-release: the version and the file name must be non-empty and hold no blank" >&2
  exit 2
fi
minisign -S -s "$key" -m "$package" -x "$package.minisig" -t "version:$version file:$name" >&2
base64 -w0 "$package.minisig"
echo

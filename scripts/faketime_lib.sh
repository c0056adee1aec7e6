#!/usr/bin/env bash
# Prints the path of libfaketime (Debian's faketime), installing it first when it is missing.
# The scripts that compare outputs freeze the clock with it, so that the dates in headers agree.
set -euo pipefail
find_lib() { ls /usr/lib/*/faketime/libfaketime.so.1 2>/dev/null | head -n 1 || true; }
lib=$(find_lib)
[ -n "$lib" ] || bash "$(dirname "$0")/deps.sh" faketime >&2
lib=$(find_lib)
[ -n "$lib" ] || { echo "libfaketime is not installed" >&2; exit 1; }
echo "$lib"

#!/usr/bin/env bash
# Runs a command in a mount and PID namespace of its own (as root), where
# /tmp is an empty tmpfs: the development endpoint's fixed folder, the
# stand-in's log and Chromium's profiles belong to this run alone, and every
# process started in there ends with the command, which runs as the
# namespace's first process.
#
#   tests/support/private_tmp.sh [DIR...] -- COMMAND [ARGS...]
#
# Each DIR under /tmp (a checkout or build folder) is mounted back at its own
# path inside, where the binaries' built-in paths expect it. TMPDIR is unset.
set -euo pipefail
if [ "${1-}" != --inside ]; then
  exec unshare --mount --pid --fork --mount-proc --kill-child bash "${BASH_SOURCE[0]}" --inside "$@"
fi
shift
mount -t tmpfs tmpfs /mnt
mkdir /mnt/outer
mount --bind /tmp /mnt/outer
mount -t tmpfs tmpfs /tmp
while [ $# -gt 0 ] && [ "$1" != -- ]; do
  case $1 in
    /tmp/*) mkdir -p "$1" && mount --bind "/mnt/outer/${1#/tmp/}" "$1" ;;
  esac
  shift
done
[ $# -gt 1 ] || { echo "usage: private_tmp.sh [DIR...] -- COMMAND [ARGS...]" >&2; exit 2; }
shift
unset TMPDIR
exec "$@"

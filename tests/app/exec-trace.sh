#!/bin/sh
# exec-trace.sh STRACE SECRET COMMAND [ARGS...]
#
# Runs COMMAND under strace, which records the command line and the environment of every
# program that COMMAND and its children start. Fails when SECRET is in any of them, or when
# COMMAND fails, or when the trace saw no ssh-add (then it traced nothing of interest).
set -u
strace=$1 secret=$2
shift 2
trace=$(mktemp "${TMPDIR:-/tmp}/exec-trace.XXXXXX") || exit 1
trap 'rm -f "$trace"' EXIT

"$strace" -f -qq -v -s 1048576 -e trace=execve -e signal=none -o "$trace" -- "$@"
status=$?

if ! grep -q 'execve("/usr/bin/ssh-add"' "$trace"; then
    echo "exec-trace: the trace shows no run of ssh-add" >&2
    status=1
fi
if grep -F -- "$secret" "$trace" >&2; then
    echo "exec-trace: the passphrase is on the command line or in the environment above" >&2
    status=1
fi
exit "$status"

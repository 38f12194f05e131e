#!/bin/sh
# Runs one test program with a temporary folder of its own as TMPDIR and removes that folder
# afterwards, with whatever the program and its child processes left in it: a child that a test
# kills on purpose cannot clean up after itself, and nothing may stay in the system's temporary
# folder.
dir=$(mktemp -d "${TMPDIR:-/tmp}/velmoran-test.XXXXXX") || exit 1
# Open to every user as the system's own temporary folder is: some tests drop to an unprivileged
# user to check refused writes.
chmod 1777 "$dir"
cleanup() { rm -rf "$dir"; }
trap 'kill -TERM "$child" 2>/dev/null; wait "$child"; cleanup; exit 143' TERM INT HUP
TMPDIR="$dir" "$@" &
child=$!
wait "$child"
status=$?
cleanup
exit "$status"

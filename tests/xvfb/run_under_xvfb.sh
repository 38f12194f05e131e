#!/bin/sh
# Runs a test program on its own Xvfb server (a real X display and the xcb platform, not the
# offscreen one). Exits 77, which ctest reports as a skip, when xvfb-run or xauth is missing.
# A server that fails to start (two runs raced for the same display number) is retried; a
# failure of the test itself is not. VELMORAN_XVFB_SCREEN sets the screen (default 1600x1000x24).
if ! command -v xvfb-run >/dev/null 2>&1 || ! command -v xauth >/dev/null 2>&1; then
    echo "SKIP: xvfb-run or xauth is not installed (Debian packages xvfb and xauth); $1 needs a real X display." >&2
    exit 77
fi
marker=$(mktemp)
trap 'rm -f "$marker"' EXIT
attempt=1
while :; do
    rm -f "$marker"
    xvfb-run -a -s "-screen 0 ${VELMORAN_XVFB_SCREEN:-1600x1000x24} -nolisten tcp" \
        sh -c 'touch "$0" && exec "$@"' "$marker" "$@"
    status=$?
    if [ -e "$marker" ] || [ "$attempt" -ge 3 ]; then
        exit "$status"
    fi
    echo "Xvfb did not start (attempt $attempt); trying another display." >&2
    attempt=$((attempt + 1))
    sleep 1
done

#!/usr/bin/env bash
# Installs what is missing, builds and starts Velmoran. Arguments go to the program.
set -euo pipefail
root="$(cd "$(dirname "$0")" && pwd)"
source "$root/scripts/common.sh"
velmoran_install_missing
velmoran_build
binary="${VELMORAN_BUILD_DIR:-$root/build}/bin/velmoran"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  exec xvfb-run -a "$binary" "$@"
fi
exec "$binary" "$@"

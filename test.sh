#!/usr/bin/env bash
# Installs what is missing, builds and runs every test. Arguments go to ctest (e.g. -L database).
set -euo pipefail
root="$(cd "$(dirname "$0")" && pwd)"
source "$root/scripts/common.sh"
velmoran_install_missing "${VELMORAN_TEST_PACKAGES[@]}"
started=$(date +%s)
velmoran_build
build_dir="${VELMORAN_BUILD_DIR:-$root/build}"
cd "$build_dir"
ctest --output-on-failure --parallel "$(nproc)" --timeout 1500 "$@"
echo "Build and tests took $(( $(date +%s) - started )) s on $(nproc) cores."

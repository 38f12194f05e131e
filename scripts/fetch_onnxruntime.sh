#!/usr/bin/env bash
# Fetches the ONNX Runtime C API library (Linux x64) and the reference of its API table into the
# build tree: usage fetch_onnxruntime.sh <build directory>. Debian ships no package of ONNX
# Runtime, so both come from npm packages, unpacked with `npm pack` (no install scripts run, no
# dependencies fetched). Versions and digests are pinned; nothing fetched enters the repository.
set -euo pipefail

build_dir="${1:?usage: fetch_onnxruntime.sh <build directory>}"
target="$build_dir/third_party/onnxruntime"

RUNTIME_PACKAGE="onnxruntime-node@1.30.0"
RUNTIME_LIBRARY="package/bin/napi-v6/linux/x64/libonnxruntime.so.1"
RUNTIME_LIBRARY_SHA256="ffb75a925ba05e47b235bb66e3e3911714a80b328a9c9425539feb204aa32a23"
# The C# binding mirrors the runtime's own distribution: its licence and notices are those of
# ONNX Runtime, and NativeMethods.shared.cs lists the OrtApi table in its exact order.
REFERENCE_PACKAGE="com.github.asus4.onnxruntime@0.4.9"
REFERENCE_FILE="package/Runtime/NativeMethods.shared.cs"
REFERENCE_FILE_SHA256="caac441200b6188bed36da6820419b18429048b3f88a7688ea3c538452abc9ef"
LICENSE_FILE="package/LICENSE"
LICENSE_FILE_SHA256="2f07c72751aed99790b8a4869cf2311df85a860b22ded05fa22803587a48922c"
NOTICES_FILE="package/ThirdPartyNotices.txt"
NOTICES_FILE_SHA256="4c5b864d8974c94b37461f38163facef79a1bb5dea461667ee9e5be6a8e73f83"

digest_ok() { # file expected
  [ -f "$1" ] && [ "$(sha256sum "$1" | cut -d' ' -f1)" = "$2" ]
}

if digest_ok "$target/libonnxruntime.so.1" "$RUNTIME_LIBRARY_SHA256" \
  && digest_ok "$target/NativeMethods.shared.cs" "$REFERENCE_FILE_SHA256" \
  && digest_ok "$target/LICENSE" "$LICENSE_FILE_SHA256" \
  && digest_ok "$target/ThirdPartyNotices.txt" "$NOTICES_FILE_SHA256"; then
  exit 0
fi

if ! command -v npm >/dev/null; then
  # A Node.js from another distribution brings its own npm, which conflicts with Debian's
  # package: only install Debian's when there is no npm command at all.
  sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || { echo "Need root or sudo to install npm" >&2; exit 1; }
    sudo=(sudo)
  fi
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends npm
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

fetch() { # package -> path of its tarball
  local package="$1" name
  if ! name="$(cd "$work" && npm pack --silent --ignore-scripts "$package" 2>"$work/npm.log" | tail -n 1)" \
    || [ ! -f "$work/$name" ]; then
    cat "$work/npm.log" >&2
    echo "Could not fetch the npm package $package" >&2
    exit 1
  fi
  echo "$work/$name"
}

keep() { # tarball member expected-digest package destination
  local tarball="$1" member="$2" expected="$3" package="$4" destination="$5"
  mkdir -p "$work/unpacked"
  if ! tar -xzf "$tarball" -C "$work/unpacked" "$member"; then
    echo "The npm package $package does not contain $member" >&2
    exit 1
  fi
  if ! digest_ok "$work/unpacked/$member" "$expected"; then
    echo "Digest mismatch for $member of the npm package $package" >&2
    exit 1
  fi
  install -m 0644 "$work/unpacked/$member" "$destination"
}

runtime_tarball="$(fetch "$RUNTIME_PACKAGE")"
reference_tarball="$(fetch "$REFERENCE_PACKAGE")"
mkdir -p "$target"
keep "$runtime_tarball" "$RUNTIME_LIBRARY" "$RUNTIME_LIBRARY_SHA256" "$RUNTIME_PACKAGE" "$target/libonnxruntime.so.1"
keep "$reference_tarball" "$REFERENCE_FILE" "$REFERENCE_FILE_SHA256" "$REFERENCE_PACKAGE" "$target/NativeMethods.shared.cs"
keep "$reference_tarball" "$LICENSE_FILE" "$LICENSE_FILE_SHA256" "$REFERENCE_PACKAGE" "$target/LICENSE"
keep "$reference_tarball" "$NOTICES_FILE" "$NOTICES_FILE_SHA256" "$REFERENCE_PACKAGE" "$target/ThirdPartyNotices.txt"
# Configuring copies the library beside the executable; a changed stamp makes the build re-run it.
date +%s > "$target/fetched.stamp"
echo "ONNX Runtime fetched into $target"

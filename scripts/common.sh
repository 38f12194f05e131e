# Shared by run.sh and test.sh: install what is missing, then configure and build.
set -euo pipefail

VELMORAN_PACKAGES=(
  build-essential cmake ninja-build ccache lld pkg-config
  qt6-base-dev libqt6svg6 libsqlite3-dev sqlite3
  libmupdf-dev libharfbuzz-dev libjbig2dec0-dev libopenjp2-7-dev libgumbo-dev libmujs-dev
  libfreetype-dev libjpeg-dev zlib1g-dev
  libcurl4-openssl-dev libssl-dev openssl nlohmann-json3-dev libeigen3-dev libicu-dev
  fonts-inter fonts-dejavu-core fonts-noto-cjk
  tesseract-ocr tesseract-ocr-eng tesseract-ocr-tur tesseract-ocr-deu tesseract-ocr-osd
  mupdf-tools poppler-utils python3 xvfb xauth ripgrep
  hunspell-en-us hunspell-de-de hunspell-es hunspell-fr hunspell-ru hunspell-tr
  libtasn1-doc
)
# Only the tests need these: they make tiny embedding models and tokenizers at test time, read
# Dutch and Swedish compounds with the system's dictionaries, a window manager that draws
# frames checks where restored windows land, posters are made as JPEG 2000 and progressive JPEG
# pictures, and the metadata guesses, drags across columns and copies at a page's foot are read on
# the class samples, journal templates and manuals of TeX Live's documentation.
VELMORAN_TEST_PACKAGES=(
  python3-onnx python3-numpy python3-sentencepiece
  hunspell-nl hunspell-sv openbox
  imagemagick libopenjp2-tools libjpeg-turbo-progs
  texlive-publishers-doc texlive-latex-extra-doc texlive-latex-recommended-doc
)

# Arguments: further packages to install beside the run packages (test.sh passes the test ones).
velmoran_install_missing() {
  local missing=()
  local pkg
  for pkg in "${VELMORAN_PACKAGES[@]}" "$@"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$pkg")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || { echo "Need root or sudo to install: ${missing[*]}" >&2; exit 1; }
    sudo=(sudo)
  fi
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

velmoran_build() {
  local root build_dir jobs
  root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
  build_dir="${VELMORAN_BUILD_DIR:-$root/build}"
  jobs="$(nproc)"
  "$root/scripts/fetch_onnxruntime.sh" "$build_dir"
  if [ ! -f "$build_dir/build.ninja" ]; then
    cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="${VELMORAN_BUILD_TYPE:-RelWithDebInfo}"
  fi
  cmake --build "$build_dir" --parallel "$jobs"
}

# Shared by scripts/run and scripts/test: installs what a fresh Debian 12
# machine lacks and configures/builds one build tree.
set -euo pipefail

NV_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
NV_JOBS=${NV_JOBS:-$(nproc)}

NV_PACKAGES=(
  build-essential cmake ninja-build pkg-config
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libexpat1-dev clang libclang-rt-14-dev libxml2-utils python3
)

nv_install_packages() {
  local missing=()
  local p
  for p in "${NV_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if ((${#missing[@]})); then
    echo "== installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" = 0 ] || sudo=sudo
    $sudo apt-get update -q
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
  fi
}

# nv_build DIR [configure args...] [-- build args...]: configure (once) and
# build a tree.
nv_build() {
  local dir=$1
  shift
  local configure=() build=()
  while (($#)); do
    if [ "$1" = "--" ]; then
      shift
      build=("$@")
      break
    fi
    configure+=("$1")
    shift
  done
  cmake -S "$NV_ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${configure[@]}" >/dev/null
  cmake --build "$dir" -j "$NV_JOBS" "${build[@]}"
}

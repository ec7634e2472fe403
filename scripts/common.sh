# Shared by scripts/run and scripts/test: installs what a fresh Debian 12
# machine lacks for the job (running or testing) and configures/builds one
# build tree.
set -euo pipefail

NV_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
NV_JOBS=${NV_JOBS:-$(nproc)}

# What building and running the instrument needs (scripts/run).
NV_RUN_PACKAGES=(
  build-essential cmake ninja-build pkg-config libexpat1 libexpat1-dev
  # the demo's and the users' VXI-11 clients (pyvisa-py for /usr/bin/python3,
  # lxi-tools), the system's portmapper for clients when the instrument is not
  # root, namespaces (ip, unshare)
  python3 python3-pyvisa python3-pyvisa-py lxi-tools rpcbind iproute2 util-linux
  # the usbredir bridge's parser library: without it nv3318 is built without
  # --usb-redir, which a user gives to a virtual machine of their own (its
  # download is some 30 kB; qemu itself is the tests')
  libusbredirparser-dev
)

# What the tests and benchmarks need besides (scripts/test).
NV_TEST_PACKAGES=(
  ccache googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev libxml2-utils
  # the linker of the test trees (CMakeLists.txt, NV_LLD): a test tree links
  # a hundred executables
  lld
  # the sources' layout check (scripts/format), pinned to this version
  clang-format-14
  # network end-to-end tests: ARP from the peer (iputils' arping, not the
  # package named arping), captures, NetBIOS clients (nmblookup; impacket for
  # /usr/bin/python3)
  iputils-arping tshark samba-common-bin python3-impacket
  # the DHCP server of the network end-to-end tests
  dnsmasq-base
  # the guide's plotting example (docs/guide.md, examples/plot_signal.py)
  python3-matplotlib
  # the VXI-11 benchmark's client: rpcgen and libtirpc
  rpcsvc-proto libtirpc-dev
  # the USB end-to-end tests: the virtual machine (TCG) and the guest's
  # initramfs tools
  qemu-system-x86 busybox-static
)

# Packages that must be at least this version: older builds lack fixes we
# rely on (libexpat1 before deb12u2 parses a long token in quadratic time).
NV_MIN_VERSIONS=(
  "libexpat1 2.5.0-1+deb12u2"
)

# nv_install_packages [run|test]: installs what the job lacks (run: building
# and running the instrument; test, the default: that and the tests').
nv_install_packages() {
  local job=${1:-test}
  local wanted=("${NV_RUN_PACKAGES[@]}")
  [ "$job" = run ] || wanted+=("${NV_TEST_PACKAGES[@]}")
  local missing=() p entry name version installed
  for p in "${wanted[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  for entry in "${NV_MIN_VERSIONS[@]}"; do
    read -r name version <<<"$entry"
    installed=$(dpkg-query -W -f='${Version}' "$name" 2>/dev/null || true)
    if [ -n "$installed" ] && dpkg --compare-versions "$installed" lt "$version"; then
      echo "== $name $installed is older than $version: upgrading"
      missing+=("$name")
      # The -dev package must stay at the library's version.
      [ "$name" = libexpat1 ] && missing+=(libexpat1-dev)
    fi
  done
  if ((${#missing[@]})); then
    echo "== installing: ${missing[*]}"
    local sudo=()
    [ "$(id -u)" = 0 ] || sudo=(sudo)
    "${sudo[@]}" apt-get update -q
    # env: sudo drops the caller's environment.
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive \
      apt-get install -y -q --no-install-recommends "${missing[@]}"
  fi
}

# nv_build DIR [configure args...] [-- build args...]: configure (once) and
# build a tree, through ccache when it is installed.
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
  if command -v ccache >/dev/null 2>&1; then
    configure+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  fi
  cmake -S "$NV_ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${configure[@]}" >/dev/null
  # The compilers' heaps on transparent huge pages (glibc's malloc asks for
  # them; the kernel's default mode only gives them to those that ask): a
  # compiler touches hundreds of megabytes, and a page fault for every 4 KiB
  # of it cost clang a quarter of its time on a virtual machine (the TSan
  # tree: 859 CPU-s without, 615 with). GCC keeps most of its memory outside
  # malloc and gains little.
  GLIBC_TUNABLES=${GLIBC_TUNABLES:+$GLIBC_TUNABLES:}glibc.malloc.hugetlb=1 \
    cmake --build "$dir" -j "$NV_JOBS" "${build[@]}"
}

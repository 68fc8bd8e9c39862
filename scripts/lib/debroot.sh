# shellcheck shell=bash
# Debian bookworm roots made with debootstrap, cached outside any clone so
# that a fresh clone reuses them. A root is named after a hash of how it is
# made: change the package list and a new root is made beside the old one.
# Sourced by scripts/package and scripts/arm64; needs root.

debroot_cache=${Z540_ROOT_CACHE:-/var/cache/z540mqx}

# The roots below are made from these lists; nothing else goes into them.
# The cross-building root: amd64 tools, arm64 libraries.
# The element tests run under qemu need the arm64 base elements (appsrc).
debroot_cross_packages=(
  crossbuild-essential-arm64 cmake pkg-config dpkg-dev fakeroot file
  qtbase5-dev-tools
  qtbase5-dev:arm64
  libgstreamer1.0-dev:arm64 libgstreamer-plugins-base1.0-dev:arm64 libgstreamer-plugins-bad1.0-dev:arm64
  libpcap-dev:arm64 libreadline-dev:arm64 libpng-dev:arm64
  libgtest-dev:arm64 libgmock-dev:arm64 libbenchmark-dev:arm64
  gstreamer1.0-plugins-base:arm64
)

# Directories of the host that debroot_run shows at the same path inside.
debroot_binds=()

# Takes away every mount below the root $1 (deepest first): what a run
# killed before its trap could run left behind.
debroot_unmount_stale() {
  local stale
  mapfile -t stale < <(findmnt -rn -o TARGET | awk -v below="$1/" 'index($0, below) == 1' | sort -r)
  [ ${#stale[@]} -eq 0 ] && return 0
  echo "debroot: taking away ${#stale[@]} mounts left in $1 by an earlier run" >&2
  umount -l "${stale[@]}"
}

# Runs a command inside a root with /proc, /sys, /dev and debroot_binds
# mounted for the time of the command; the mounts go away whatever happens
# (a subshell, so that its trap is its own). One command at a time in a
# root: a second run waits up to an hour for the first to end.
debroot_run() (
  root=$1; shift
  exec 9>"$root.lock"
  flock -w 3600 9 || { echo "debroot: $root is still in use after an hour" >&2; exit 1; }
  debroot_unmount_stale "$root"
  mounted=()
  trap '[ ${#mounted[@]} -eq 0 ] || umount -l "${mounted[@]}"' EXIT
  for m in proc sys dev dev/pts "${debroot_binds[@]}"; do
    case $m in
      proc) mount -t proc proc "$root/proc" ;;
      sys) mount -t sysfs sys "$root/sys" ;;
      dev) mount --bind /dev "$root/dev" ;;
      dev/pts) mount -t devpts devpts "$root/dev/pts" ;;
      *) mkdir -p "$root/$m" && mount --bind "$m" "$root/$m" ;;
    esac
    mounted=("$root/$m" "${mounted[@]}")
  done
  status=0
  env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive \
    chroot "$root" "$@" 9>&- || status=$?
  exit $status
)

# The architecture of the host can run arm64 programs through qemu.
debroot_enable_qemu() {
  command -v qemu-aarch64-static >/dev/null || { echo "debroot: qemu-user-static is not installed" >&2; return 1; }
  if [ ! -e /proc/sys/fs/binfmt_misc/register ]; then
    mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
  fi
  [ -e /proc/sys/fs/binfmt_misc/qemu-aarch64 ] || update-binfmts --enable qemu-aarch64
}

# debroot_make NAME ARCH FOREIGN_ARCH PACKAGE...: prints the path of the
# cached root, making it first when it is not there. The root is made in a
# temporary directory and renamed at the end, so an interrupted run leaves
# no half-made root behind.
debroot_make() {
  local name=$1 arch=$2 foreign=$3; shift 3
  local hash
  hash=$(printf '%s\n' "$name" "$arch" "$foreign" "$@" | sha256sum | cut -c1-12)
  local root=$debroot_cache/$name-$hash
  if [ -d "$root" ]; then
    echo "$root"
    return 0
  fi
  mkdir -p "$debroot_cache"
  local work
  work=$(mktemp -d "$debroot_cache/.make-$name.XXXXXX")
  echo "debroot: making $name in $work (a few minutes, once)" >&2
  if ! debootstrap --variant=minbase --arch="$arch" bookworm "$work/root" >"$work/debootstrap.log" 2>&1; then
    tail -20 "$work/debootstrap.log" >&2
    rm -rf --one-file-system "$work"
    return 1
  fi
  if [ -n "$foreign" ]; then
    debroot_run "$work/root" dpkg --add-architecture "$foreign"
  fi
  if [ $# -gt 0 ] && ! { debroot_run "$work/root" apt-get update -qq &&
       debroot_run "$work/root" apt-get install -y -qq --no-install-recommends "$@"; } >"$work/apt.log" 2>&1; then
    tail -20 "$work/apt.log" >&2
    rm -rf --one-file-system "$work"
    return 1
  fi
  debroot_run "$work/root" apt-get clean
  # Another run that made the same root at the same time may have won.
  mv -T "$work/root" "$root" 2>/dev/null || [ -d "$root" ]
  rm -rf --one-file-system "$work"
  echo "$root"
}

debroot_cross() {
  debroot_make cross-arm64 amd64 arm64 "${debroot_cross_packages[@]}"
}

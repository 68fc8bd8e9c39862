# shellcheck shell=bash
# Debian bookworm roots made with mmdebstrap, cached outside any clone so
# that a fresh clone reuses them. A root is named after a hash of how it is
# made: change the package list and a new root is made beside the old one.
# Every .deb downloaded for a root is kept in $debroot_cache/archives and
# taken from there by the roots made later (hard links in and out of each
# root's apt cache, so nothing is copied). Sourced by scripts/package and
# scripts/arm64; needs root.

debroot_cache=${Z540_ROOT_CACHE:-/var/cache/z540mqx}
debroot_archives=$debroot_cache/archives
debroot_suite=bookworm
debroot_mirror=http://deb.debian.org/debian
# How long making one root, or one apt run while making it, may take before
# it is given up.
debroot_timeout=1800

# How every root is begun: the essential packages and apt; dpkg's writes
# are not synced, for a root is only ever renamed into place once complete.
debroot_recipe=(--variant=apt --dpkgopt=force-unsafe-io)

# The roots below are made from these lists; nothing else goes into them.
# The cross-building root: amd64 tools, arm64 libraries.
# The element tests run under qemu need the arm64 base elements (appsrc).
debroot_cross_packages=(
  crossbuild-essential-arm64 cmake pkg-config dpkg-dev fakeroot file
  qtbase5-dev-tools
  qtbase5-dev:arm64
  libgstreamer1.0-dev:arm64 libgstreamer-plugins-base1.0-dev:arm64 libgstreamer-plugins-bad1.0-dev:arm64
  libpcap-dev:arm64 libreadline-dev:arm64 libcairo2-dev:arm64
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

# Removes the directory $1 of the cache, first taking away any mount below
# it: a directory of the host bound there would otherwise be on the same
# filesystem and be removed with it.
debroot_remove() {
  debroot_unmount_stale "$1" || true
  if findmnt -rn -o TARGET | awk -v below="$1/" 'index($0, below) == 1 { found = 1 } END { exit !found }'; then
    echo "debroot: $1 still has mounts below it; left in place" >&2
    return 1
  fi
  rm -rf --one-file-system "$1"
}

# debroot_scratch PREFIX: sets debroot_scratch_dir to a new directory in the
# cache, in use while this shell holds the lock beside it ($dir.lock, held
# on a descriptor that ends with the shell). debroot_sweep leaves it alone
# until then.
debroot_scratch() {
  mkdir -p "$debroot_cache"
  debroot_scratch_dir=$(mktemp -d "$debroot_cache/.$1.XXXXXX") || return 1
  exec {debroot_scratch_fd}>"$debroot_scratch_dir.lock"
  flock -n "$debroot_scratch_fd"
}

# Removes a scratch directory of debroot_scratch and its lock.
debroot_scratch_done() {
  debroot_remove "$1" && rm -f "$1.lock"
}

# Takes away the scratch directories that a make or an install killed
# before its end left in the cache (their locks are no longer held), with
# the mounts left in them. A lock younger than a minute may be one whose
# maker has not taken it yet.
debroot_sweep() {
  local lock
  [ -d "$debroot_cache" ] || return 0
  while IFS= read -r -d '' lock; do
    (
      exec 8>>"$lock"
      flock -n 8 || exit 0
      [ ! -e "${lock%.lock}" ] || echo "debroot: taking away ${lock%.lock}, left by a run that was killed" >&2
      debroot_scratch_done "${lock%.lock}"
    )
  done < <(find "$debroot_cache" -maxdepth 1 -name '.*.lock' -mmin +1 -print0)
}

# debroot_mounted ROOT COMMAND...: runs COMMAND on the host with /proc,
# /sys, /dev and debroot_binds mounted in ROOT for the time of the
# command; the mounts go away whatever happens (a subshell, so that its
# trap is its own). One command at a time in a root: a second run waits up
# to an hour for the first to end.
debroot_mounted() (
  local root=$1 mounted=() m status=0
  shift
  exec 9>"$root.lock"
  flock -w 3600 9 || { echo "debroot: $root is still in use after an hour" >&2; exit 1; }
  debroot_unmount_stale "$root"
  trap '[ ${#mounted[@]} -eq 0 ] || umount -l "${mounted[@]}"' EXIT
  trap 'exit 1' INT TERM HUP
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
  "$@" 9>&- || status=$?
  exit $status
)

# debroot_run ROOT COMMAND...: runs COMMAND inside ROOT (chroot), as
# debroot_mounted does, with a clean environment.
debroot_run() {
  local root=$1; shift
  debroot_mounted "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
    DEBIAN_FRONTEND=noninteractive chroot "$root" "$@"
}

# The architecture of the host can run arm64 programs through qemu.
debroot_enable_qemu() {
  command -v qemu-aarch64-static >/dev/null || { echo "debroot: qemu-user-static is not installed" >&2; return 1; }
  if [ ! -e /proc/sys/fs/binfmt_misc/register ]; then
    mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
  fi
  [ -e /proc/sys/fs/binfmt_misc/qemu-aarch64 ] || update-binfmts --enable qemu-aarch64
}

# debroot_archive_hooks: sets debroot_archive_in and debroot_archive_out
# to the commands (for sh, the root as $1; mmdebstrap runs them as hooks)
# that hard-link the kept .deb files into the root's apt cache before apt
# runs there, and those it downloaded back after. A file that goes missing
# on the way (another make keeping the archive to its newest versions) is
# only downloaded again.
debroot_archive_hooks() {
  local archives
  mkdir -p "$debroot_archives"
  printf -v archives %q "$debroot_archives"
  debroot_archive_in="mkdir -p \"\$1/var/cache/apt/archives\" && { find $archives -maxdepth 1 -name '*.deb' -exec cp -al -t \"\$1/var/cache/apt/archives\" {} + 2>/dev/null || true; }"
  debroot_archive_out="find \"\$1/var/cache/apt/archives\" -maxdepth 1 -name '*.deb' -exec cp -aln -t $archives {} + 2>/dev/null || true"
}

# Keeps the archive to the newest version of each package and architecture
# (a point release would otherwise add its packages to the old ones).
debroot_archive_prune() {
  local key f newest version v
  while IFS= read -r key; do
    newest='' version=''
    for f in "$debroot_archives/${key%%_*}"_*_"${key#*_}".deb; do
      [ -e "$f" ] || continue
      v=${f##*/}; v=${v#*_}; v=${v%_*}; v=${v//%3a/:}
      if [ -z "$newest" ] || dpkg --compare-versions "$v" gt "$version"; then
        [ -z "$newest" ] || rm -f "$newest"
        newest=$f version=$v
      else
        rm -f "$f"
      fi
    done
  done < <(find "$debroot_archives" -maxdepth 1 -name '*.deb' -printf '%f\n' | awk -F_ '{ print $1 "_" $3 }' |
           sed 's/\.deb$//' | sort | uniq -d)
}

# debroot_begin_make NAME ROOT HOW-LONG: for the subshell of a make,
# prints ROOT and ends the subshell when ROOT is cached already; otherwise
# sets work to a scratch directory to make ROOT in, taken away whenever
# the subshell ends.
debroot_begin_make() {
  if [ -d "$2" ]; then
    echo "$2"
    exit 0
  fi
  debroot_sweep
  debroot_scratch "make-$1" || exit 1
  work=$debroot_scratch_dir
  # shellcheck disable=SC2064 # the directory is known now
  trap "debroot_scratch_done $(printf %q "$work")" EXIT
  trap 'exit 1' INT TERM HUP
  echo "debroot: making $1 in $work ($3)" >&2
}

# debroot_make NAME ARCH FOREIGN_ARCH PACKAGE...: prints the path of the
# cached root, making it first when it is not there. The root is made in a
# scratch directory and renamed at the end, so an interrupted run leaves no
# half-made root behind.
debroot_make() (
  local name=$1 native=$2 foreign=$3 how hash root work
  shift 3
  how=("${debroot_recipe[@]}" --architectures="$native${foreign:+,$foreign}")
  [ $# -eq 0 ] || how+=(--include="$(IFS=,; echo "$*")")
  hash=$(printf '%s\n' "$name" mmdebstrap "${how[@]}" "$debroot_suite" "$debroot_mirror" | sha256sum | cut -c1-12)
  root=$debroot_cache/$name-$hash
  debroot_begin_make "$name" "$root" "a few minutes, once"
  debroot_archive_hooks
  if ! timeout -k 60 "$debroot_timeout" mmdebstrap "${how[@]}" --skip=essential/unlink \
         --setup-hook="$debroot_archive_in" --customize-hook="$debroot_archive_out" \
         "$debroot_suite" "$work/root" "$debroot_mirror" >"$work/make.log" 2>&1; then
    tail -20 "$work/make.log" >&2
    exit 1
  fi
  debroot_archive_prune
  # Another run that made the same root at the same time may have won.
  mv -T "$work/root" "$root" 2>/dev/null || [ -d "$root" ] || exit 1
  echo "$root"
)

# debroot_extend NAME BASE PACKAGE...: prints the path of the cached root
# that is the root BASE with PACKAGE... installed too, making it first when
# it is not there (BASE itself when it has them all). BASE is copied, never
# changed. When debroot_extend_prepare names a function, it is run with the
# copy's path before the packages are installed (its text is part of the
# key of the root).
#
# The packages are installed with the host's own apt and dpkg (dpkg --root),
# which unpack at native speed; dpkg still runs the maintainer scripts
# chrooted into the root, so those of an arm64 root run under qemu, as they
# would with the root's own dpkg. For a root of another architecture the
# host's dpkg takes that architecture for a foreign one, and so takes an
# "Architecture: all" package for unable to satisfy that architecture's
# dependencies: it runs with --force-depends there. apt has worked out the
# package set and its order with the root's own architecture; the root's own
# dpkg and apt check the result before the root is kept. (The host's dpkg
# also reads the host's dpkg configuration: a path-exclude there would
# apply to the root too.)
debroot_extend() (
  local name=$1 base=$2 absent=() p hash root work archs force
  shift 2
  for p in "$@"; do
    dpkg-query --admindir="$base/var/lib/dpkg" -W -f='${db:Status-Status}\n' "$p" 2>/dev/null | grep -qx installed ||
      absent+=("$p")
  done
  if [ ${#absent[@]} -eq 0 ]; then
    echo "$base"
    exit 0
  fi
  hash=$(printf '%s\n' "$name" "$base" host-apt "$@" ${debroot_extend_prepare:+"$(declare -f "$debroot_extend_prepare")"} |
         sha256sum | cut -c1-12)
  root=$debroot_cache/$name-$hash
  debroot_begin_make "$name" "$root" "from $(basename "$base"), a minute or two, once"
  cp -a "$base" "$work/root" || exit 1
  [ -z "${debroot_extend_prepare:-}" ] || "$debroot_extend_prepare" "$work/root" || exit 1
  mapfile -t archs <"$work/root/var/lib/dpkg/arch"
  force=()
  [ "${archs[0]}" = "$(dpkg --print-architecture)" ] || force=(--force-depends)
  mkdir -p "$work/apt.conf.d"
  {
    echo "APT::Architecture \"${archs[0]}\";"
    echo "APT::Architectures { $(printf '"%s"; ' "${archs[@]}")};"
    echo "Dir \"$work/root/\";"
    # Nothing of the root's apt.conf.d: its debconf hook would run the
    # host's dpkg-preconfigure on the host's debconf database.
    echo "Dir::Etc::Main \"/dev/null\";"
    echo "Dir::Etc::Parts \"$work/apt.conf.d\";"
    echo "Dir::Bin::dpkg \"/usr/bin/dpkg\";"
    echo "APT::Install-Recommends \"false\";"
    echo "Acquire::Languages \"none\";"
    echo "DPkg::Use-Pty \"false\";"
    echo "DPkg::Options { \"--root=$work/root\"; \"--log=$work/root/var/log/dpkg.log\"; \"--force-unsafe-io\"; $(printf '"%s"; ' "${force[@]}")};"
  } >"$work/apt.conf"
  # No service of the root is started while it is made.
  printf '#!/bin/sh\nexit 101\n' >"$work/root/usr/sbin/policy-rc.d"
  chmod 755 "$work/root/usr/sbin/policy-rc.d"
  debroot_archive_hooks
  sh -c "$debroot_archive_in" hook "$work/root"
  host_apt() {
    debroot_mounted "$work/root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
      DEBIAN_FRONTEND=noninteractive APT_CONFIG="$work/apt.conf" timeout -k 60 "$debroot_timeout" apt-get -q "$@"
  }
  audit() {
    local said
    said=$(debroot_run "$work/root" dpkg --audit) || return 1
    [ -z "$said" ] || { echo "$said"; return 1; }
  }
  if ! { host_apt update && host_apt install -y "${absent[@]}" &&
         audit && debroot_run "$work/root" apt-get -q check; } >"$work/make.log" 2>&1; then
    tail -20 "$work/make.log" >&2
    exit 1
  fi
  sh -c "$debroot_archive_out" hook "$work/root"
  # As a root of debroot_make: no package lists, so that what is later
  # installed there can only come from what it already has.
  { host_apt -o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts=/dev/null update &&
    host_apt clean; } >>"$work/make.log" 2>&1 || { tail -20 "$work/make.log" >&2; exit 1; }
  rm -f "$work/root/usr/sbin/policy-rc.d"
  debroot_archive_prune
  mv -T "$work/root" "$root" 2>/dev/null || [ -d "$root" ] || exit 1
  echo "$root"
)

debroot_cross() {
  debroot_make cross-arm64 amd64 arm64 "${debroot_cross_packages[@]}"
}

# The arm64 root that the package is installed into is made in two layers:
# this one, the essential packages and apt, made with the root's own dpkg
# under qemu and the same whatever the package depends on, so that it can
# be made alongside the cross-building root; and what the package depends
# on, on top of it (debroot_extend).
debroot_target_base() {
  debroot_make target-arm64-base arm64 ""
}

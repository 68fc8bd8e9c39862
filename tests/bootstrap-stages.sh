#!/usr/bin/env bash
# scripts/bootstrap by stage, read from its --list and this machine's
# package database:
# - the base, and what scripts/test installs (the base and the package
#   stage), with what they depend on, hold nothing of the stages of the
#   emulators, the Debian roots, the fuzzer's compiler, the benchmark and
#   the board VM (the base not even lintian);
# - every program the tests start by name comes from a package that
#   scripts/test installs, from what it depends on, or from an essential
#   package;
# - a stage that does not exist is refused with exit status 2.
#   tests/bootstrap-stages.sh TOP
set -euo pipefail
top=$1
bootstrap=$top/scripts/bootstrap
failed=0
fail() { echo "bootstrap-stages: $*" >&2; failed=1; }

# Never on a base or on scripts/test's list, nor among what they depend on.
not_for_tests=(qemu-user qemu-user-static qemu-user-binfmt qemu-system-x86 qemu-system-arm qemu-utils binfmt-support
  mmdebstrap arch-test clang clang-14 libclang-rt-14-dev gnuplot-nox dnsmasq-base)
# The programs the tests start by name (the virtual board's tools, the
# stream makers and senders, the packaging and its checks, the shell test).
programs=(cmake cpack c++ pkg-config gst-inspect-1.0 ffmpeg ffprobe smcroute smcroutectl smcrouted ethtool ifconfig
  ping ip tcpreplay tcpdump pkill nsenter unshare mount umount setsid flock timeout shellcheck dpkg-deb
  dpkg-buildflags dpkg-architecture dpkg-shlibdeps lintian systemd-analyze)

# closure PACKAGE...: the packages and, as far as they are installed here,
# what they depend on (every installed alternative, virtual packages
# through what provides them), one a line.
closure() {
  dpkg-query -W -f='${db:Status-Status}\t${Package}\t${Provides}\t${Pre-Depends}, ${Depends}\n' |
    awk -F'\t' -v wanted="$*" '
      function names(list, out,   parts, n, i) {
        n = split(list, parts, /[,|]/)
        for (i = 1; i <= n; i++) {
          sub(/^ +/, "", parts[i]); sub(/[ :(].*/, "", parts[i])
          if (parts[i] != "") out[parts[i]] = 1
        }
      }
      $1 == "installed" {
        installed[$2] = 1; depends[$2] = $4
        split("", provided); names($3, provided)
        for (p in provided) providers[p] = providers[p] " " $2
      }
      END {
        n = split(wanted, queue, " ")
        for (i = 1; i <= n; i++) seen[queue[i]] = 1
        for (i = 1; i <= n; i++) {
          name = queue[i]
          print name
          split("", next_ones); names(depends[name], next_ones)
          for (d in next_ones) {
            split(providers[d], via, " ")
            for (v in via) if (!(via[v] in seen)) { seen[via[v]] = 1; queue[++n] = via[v] }
            if (d in installed && !(d in seen)) { seen[d] = 1; queue[++n] = d }
          }
        }
      }'
}

base=$("$bootstrap" --list) || fail "scripts/bootstrap --list failed"
for_tests=$("$bootstrap" --list package) || fail "scripts/bootstrap --list package failed"
for p in smcroute tcpreplay tcpdump ffmpeg shellcheck; do
  grep -qxF "$p" <<<"$base" || fail "the base lacks $p"
done
grep -qxF lintian <<<"$for_tests" || fail "the package stage lacks lintian"
! grep -qxF lintian <<<"$base" || fail "the base holds lintian"

# shellcheck disable=SC2086 # the lists are words
base_closure=$(closure $base)
# shellcheck disable=SC2086
tests_closure=$(closure $for_tests)
for p in "${not_for_tests[@]}"; do
  grep -qxF "$p" <<<"$base_closure" && fail "the base brings $p"
  grep -qxF "$p" <<<"$tests_closure" && fail "scripts/test's packages bring $p"
done

# owner PROGRAM: the package of the program found on PATH (by its path,
# by the path it links to, or by the same path without /usr).
owner() {
  local path real found
  path=$(command -v "$1") || return 1
  real=$(readlink -f "$path")
  for found in "$path" "$real" "${path#/usr}" "${real#/usr}"; do
    dpkg-query -S "$found" 2>/dev/null | grep -v '^diversion' | head -1 | cut -d: -f1 && return 0
  done
  return 1
}
for program in "${programs[@]}"; do
  package=$(owner "$program") || { fail "$program is not installed here, or no package holds it"; continue; }
  grep -qxF "$package" <<<"$tests_closure" && continue
  [ "$(dpkg-query -W -f='${Essential}' "$package")" = yes ] && continue
  fail "$program (of $package) is started by the tests but scripts/test does not install it"
done

status=0
said=$("$bootstrap" no-such-stage 2>&1) || status=$?
[ $status -eq 2 ] || fail "an unknown stage exits with $status, not 2"
grep -qF "no stage 'no-such-stage'" <<<"$said" || fail "an unknown stage is not named: $said"
status=0
"$bootstrap" --list vm no-such-stage >/dev/null 2>&1 || status=$?
[ $status -eq 2 ] || fail "--list with an unknown stage exits with $status, not 2"
"$bootstrap" --help | grep -q '^usage: scripts/bootstrap' || fail "--help prints no usage"

exit $failed

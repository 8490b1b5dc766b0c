#!/usr/bin/env bash
# Makes a private host and runs a command on it. The host is a network, UTS
# and mount namespace of its own (in a user namespace of its own too when not
# run as root) where loopback is up and the host name is relay.quorvel.test,
# which resolves from a hosts file of its own to 127.0.0.7 and then
# 127.0.0.20. A server started there listens on 127.0.0.20:8088, and every
# byte stays on that namespace's loopback. This script is the only maker of
# such hosts: the scripts, the test programs and the benchmark all run under
# it.
#
#   scripts/private-host.sh [OPTION...] [--] COMMAND [ARGUMENT...]
#
#   --wine            give the command a Wine environment of its own
#                     (scripts/wine-env.sh), ended after it
#   --pid-file FILE   once the host is ready, write to FILE the command's
#                     pid: the process a kill ends (with --wine, the program
#                     Wine runs), through which others enter the host too
#                     (nsenter --target PID)
#   --host-network    keep this machine's network and host name; only the
#                     mounts (and with --wine, Wine) are private
#   -h, --help        this text
#
# What the command finds in its environment:
#   QUORVEL_HOSTS_FILE    the host's own hosts file: rewrite it in place to
#                         change what names resolve to
#   QUORVEL_PRIVATE_HOST  the command's own pid: a program that finds its pid
#                         there knows the host is its own, and one started by
#                         it (such as a test started by ctest) knows it is not
#   QUORVEL_PRIVATE_NET, QUORVEL_PRIVATE_MNT   the host's namespaces
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
self="$here/$(basename "${BASH_SOURCE[0]}")"

usage() { sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//p}' "$self"; }

given=("$@")
wine=0 pidFile="" hostNetwork=0
while [ $# -gt 0 ]; do
  case "$1" in
    --wine) wine=1; shift ;;
    --pid-file) [ $# -ge 2 ] || { echo "private-host.sh: --pid-file needs a file" >&2; exit 2; }
                pidFile=$2; shift 2 ;;
    --host-network) hostNetwork=1; shift ;;
    -h|--help) usage; exit 0 ;;
    --) shift; break ;;
    -*) echo "private-host.sh: unknown option: $1 (see --help)" >&2; exit 2 ;;
    *) break ;;
  esac
done
[ $# -gt 0 ] || { echo "private-host.sh: no command (see --help)" >&2; exit 2; }

# First pass: enter the namespaces and run this script again in them. unshare
# without --fork keeps the pid, so the second pass knows it is the one this
# pass started, and not a command that inherited the mark. Nothing on the
# host outlives the one who asked for it: when that process ends, this one
# is sent SIGTERM.
if [ "${QUORVEL_PRIVATE_HOST_SETUP:-}" != "$$" ]; then
  namespaces=(--mount)
  [ "$hostNetwork" -eq 1 ] || namespaces+=(--net --uts)
  # Without root, a user namespace maps us to its root, which may then set
  # up the network and the mounts.
  [ "$(id -u)" -eq 0 ] || namespaces=(--user --map-root-user "${namespaces[@]}")
  export QUORVEL_PRIVATE_HOST_SETUP=$$
  exec setpriv --pdeathsig TERM -- unshare "${namespaces[@]}" --propagation private "$self" "${given[@]}"
fi
unset QUORVEL_PRIVATE_HOST_SETUP

if [ -n "$pidFile" ]; then exec {pidFd}>"$pidFile"; fi

if [ "$hostNetwork" -eq 0 ]; then
  ip link set lo up
  hostname relay.quorvel.test
  files=$(mktemp -d /tmp/quorvel-host-XXXXXX)
  trap 'umount -l "$files" 2>/dev/null; rm -rf "$files"' EXIT
  mount -t tmpfs -o size=1m,mode=755 quorvel-host "$files"
  printf '127.0.0.1 localhost\n127.0.0.7 relay.quorvel.test relay\n127.0.0.20 relay.quorvel.test relay\n' >"$files/hosts"
  # Names resolve from our hosts file alone: no resolver is ever asked.
  printf 'hosts: files\n' >"$files/nsswitch.conf"
  # Every address of a name that the hosts file lists more than once.
  printf 'multi on\n' >"$files/host.conf"
  for file in hosts nsswitch.conf host.conf; do
    if [ -e "/etc/$file" ]; then mount --bind "$files/$file" "/etc/$file"; fi
  done
  # The files live on in their tmpfs, which the mounts keep, and they stay
  # files that others may mount over in turn (as scripts/test-network.sh
  # does); their folder goes, so nothing is left behind. /etc/hosts, here,
  # is the host's own file.
  umount -l "$files"
  rmdir "$files"
  trap - EXIT
  export QUORVEL_HOSTS_FILE=/etc/hosts
  QUORVEL_PRIVATE_NET=$(readlink /proc/self/ns/net)
  export QUORVEL_PRIVATE_NET
fi
if [ "$hostNetwork" -eq 1 ]; then unset QUORVEL_HOSTS_FILE QUORVEL_PRIVATE_NET; fi
QUORVEL_PRIVATE_MNT=$(readlink /proc/self/ns/mnt)
export QUORVEL_PRIVATE_MNT

if [ "$wine" -eq 1 ]; then
  # shellcheck source=scripts/wine-env.sh
  source "$here/wine-env.sh"
  quorvelWineBegin
  trap quorvelWineEnd EXIT
fi

# writePid PID: the command's pid, into the pid file if one was asked for.
writePid() {
  if [ -n "$pidFile" ]; then
    echo "$1" >&"$pidFd"
    exec {pidFd}>&-
  fi
}

if [ "$wine" -eq 0 ]; then
  export QUORVEL_PRIVATE_HOST=$$
  writePid $$
  exec "$@"
fi
# Wine's run ends after the command, so the command is a child; it does not
# outlive this script, whose end SIGTERM lets run. Its pid stays the same
# through setpriv and Wine's loader, which exec one another.
status=0
(
  export QUORVEL_PRIVATE_HOST=$BASHPID
  writePid "$BASHPID"
  exec setpriv --pdeathsig KILL -- "$@"
) || status=$?
exit "$status"

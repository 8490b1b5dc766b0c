#!/usr/bin/env bash
# A test network of several hosts, made inside a network and mount namespace
# of the caller's own: one network namespace per host, each joined by a veth
# pair to a bridge in the caller's namespace, where the tester sits. Addresses
# come from the benchmarking range 198.18.0.0/15; each host has a hosts file
# that lists every host of the network, and a host name of its own. No host
# has a route beyond the bridge, so no packet leaves these namespaces.
#
#   test-network.sh check                    can a network be made here?
#   test-network.sh up NET HOST[=ADDRESS]... make network NET (prints HOST ADDRESS lines)
#   test-network.sh hosts NET                its hosts, as HOST ADDRESS lines
#   test-network.sh run NET HOST COMMAND...  run COMMAND on HOST (exec: same process)
#   test-network.sh cut NET HOST [OTHER]     drop every packet between HOST and
#                                            OTHER (a host, or "tester"), or
#                                            between HOST and everyone
#   test-network.sh heal NET HOST            undo every cut of HOST
#   test-network.sh down NET                 kill what runs on its hosts, remove it
#
# NET: a letter, then up to 7 letters or digits. HOST: a letter, then letters,
# digits or '-'. A host without an address gets 198.18.1.N, N its place in
# the list. The tester has 198.18.0.1 and, for clients that must be told
# apart, 198.18.0.101 to 198.18.0.199; hosts may not use 198.18.0.0/24. Host
# names resolve as HOST.quorvel.test and HOST; hosts are listed in name
# order. One network at a time per caller namespace.
#
# run gives COMMAND the host's network namespace, a mount namespace in which
# /etc/hosts, nsswitch.conf (hosts: files) and host.conf are the host's, and
# a UTS namespace whose host name is HOST; its standard streams are the
# caller's. A cut holds for connections already open too.
#
# up and check refuse where the caller's network or mount namespace is the
# machine's own (that of kthreadd, wherever /proc shows it), or where its
# network namespace has an interface besides loopback that it did not make.
#
# The namespaces' names live in a tmpfs over /run/netns that only the caller's
# mount namespace sees: they vanish with it, even when the caller is killed.
#
# Exit status: 0 done, 1 failed, 2 wrong use, 3 refused (not inside
# namespaces of the caller's own), 77 impossible here (no privilege).
set -euo pipefail

readonly namesDirectory=/run/netns
readonly marker=quorvel-test-network
readonly domain=quorvel.test
readonly testerAddress=198.18.0.1
readonly testerNetwork=198.18.0.0/24
readonly prefixLength=15

say() { printf 'test-network: %s\n' "$*" >&2; }
fail() { say "$*"; exit 1; }
usage() { say "usage: $0 check | up NET HOST[=ADDRESS]... | hosts NET | run NET HOST COMMAND... | cut NET HOST [OTHER] | heal NET HOST | down NET"; exit 2; }
refuse() { say "refused: $*"; exit 3; }
impossible() { say "impossible here: $*"; exit 77; }

checkNetName() { [[ $1 =~ ^[a-z][a-z0-9]{0,7}$ ]] || { say "bad network name: $1"; usage; }; }
checkHostName() { [[ $1 =~ ^[a-z][a-z0-9-]{0,39}$ && $1 != tester ]] || { say "bad host name: $1"; usage; }; }

# Whether a user namespace of our own confines us: then the kernel itself keeps
# us from the machine's network and mounts.
inUserNamespaceOfOurOwn() {
  ! grep -qE '^ *0 +0 +4294967295 *$' /proc/self/uid_map
}

# The machine's own namespaces are those of its kernel threads; kthreadd is
# PID 2 wherever /proc shows the machine's processes. In a PID namespace of
# our own with its own /proc (as the bench's), no kernel thread shows.
refuseMachineNamespaces() {
  inUserNamespaceOfOurOwn && return 0
  [ "$(cat /proc/2/comm 2>/dev/null || true)" = kthreadd ] || return 0
  local kind machine
  for kind in net mnt; do
    machine=$(readlink /proc/2/ns/$kind 2>/dev/null) || refuse "cannot read /proc/2/ns/$kind to tell this namespace from the machine's"
    [ "$machine" != "$(readlink /proc/self/ns/$kind)" ] ||
      refuse "this is the machine's own $kind namespace; run inside one of your own (unshare --net --mount)"
  done
}

# Every interface of the caller's namespace but loopback must be one this
# script made: anything else could lead out of it. Ours carry the marker as
# their alias; a run of NET killed before it set the alias leaves links that
# only the name tells, and the same NET's up removes them first.
linkName() { sed -E 's/^[0-9]+: ([^:@]+).*/\1/'; }
markedLinks() { ip -o link show | grep -E "alias $marker/$1(\\\\|\$)" | linkName || true; }
namedLinks() { ip -o link show | linkName | grep -xE -e "$1-(br|[0-9]+)" || true; }
foreignLinks() {
  ip -o link show | grep -vE "alias $marker/[a-z0-9]+(\\\\|\$)" | linkName | grep -vx lo |
    grep -vxE -e "${1:-}-(br|[0-9]+)" || true
}
otherNetworks() {
  ip -o link show | sed -nE "s/.* alias $marker\/([a-z0-9]+).*/\1/p" | sort -u | grep -vx "$1" || true
}

refuseForeignNamespace() {
  refuseMachineNamespaces
  local foreign
  foreign=$(foreignLinks "${1:-}" | paste -sd ' ')
  [ -z "$foreign" ] || refuse "this network namespace has interfaces that are not the test network's: $foreign"
}

requirePrivilege() {
  [ "$(id -u)" = 0 ] || impossible "making network namespaces needs root (or a user namespace of its own)"
  unshare --net true 2>/dev/null || impossible "the system does not let this process make network namespaces"
}

# Ours: a tmpfs that only this mount namespace has.
namesAreOurs() {
  [ "$(findmnt -n -o SOURCE,FSTYPE -T "$namesDirectory" 2>/dev/null)" = "$marker tmpfs" ]
}

makeNamesDirectory() {
  namesAreOurs && return 0
  mkdir -p "$namesDirectory" 2>/dev/null || impossible "cannot make $namesDirectory"
  mount -t tmpfs -o mode=755,size=1m "$marker" "$namesDirectory" 2>/dev/null || impossible "cannot mount a tmpfs on $namesDirectory"
}

hostNames() {
  local net=$1 path
  namesAreOurs || return 0
  for path in "$namesDirectory/$net"-*; do
    [ -e "$path" ] && printf '%s\n' "${path#"$namesDirectory/$net-"}"
  done
  return 0
}

hostAddress() {
  ip -n "$1-$2" -4 -o addr show dev eth0 | awk '{ sub("/.*", "", $4); print $4; exit }'
}

requireHost() {
  if ! namesAreOurs || [ ! -e "$namesDirectory/$1-$2" ]; then fail "network $1 has no host $2"; fi
}

hostsFile() {
  local net=$1 host
  printf '127.0.0.1 localhost\n'
  for host in $(hostNames "$net"); do
    printf '%s %s.%s %s\n' "$(hostAddress "$net" "$host")" "$host" "$domain" "$host"
  done
}

disableIpv6() {
  local setting
  for setting in "$@"; do
    [ -w "$setting" ] && echo 1 >"$setting"
  done
  return 0
}

checkAddress() {
  local address=$1 a b c d
  IFS=. read -r a b c d <<<"$address"
  [[ $address =~ ^[0-9]{1,3}(\.[0-9]{1,3}){3}$ && $a = 198 && ($b = 18 || $b = 19) && $c -le 255 && $d -ge 1 && $d -le 254 ]] ||
    { say "address $address is not a host address in 198.18.0.0/15"; usage; }
  [[ ! ($b = 18 && $c = 0) ]] || { say "address $address is the tester's (198.18.0.0/24)"; usage; }
}

commandUp() {
  [ $# -ge 2 ] || usage
  local net=$1 entry host address index=0
  shift
  checkNetName "$net"
  local hosts=() addresses=()
  for entry in "$@"; do
    host=${entry%%=*}
    address=198.18.1.$((index + 1))
    [[ $entry == *=* ]] && address=${entry#*=}
    checkHostName "$host"
    checkAddress "$address"
    [[ " ${hosts[*]} " != *" $host "* ]] || { say "host $host twice"; usage; }
    [[ " ${addresses[*]} " != *" $address "* ]] || { say "address $address twice"; usage; }
    hosts+=("$host")
    addresses+=("$address")
    index=$((index + 1))
  done
  [ ${#hosts[@]} -le 250 ] || { say "at most 250 hosts"; usage; }
  requirePrivilege
  refuseForeignNamespace "$net"
  local others
  others=$(otherNetworks "$net" | paste -sd ' ')
  [ -z "$others" ] || refuse "network $others is up here; take it down first"
  makeNamesDirectory
  # What a run killed halfway left behind.
  removeNetwork "$net"
  trap 'removeNetwork "$net" >/dev/null 2>&1' EXIT
  trap 'exit 1' INT TERM HUP

  for host in "${hosts[@]}"; do echo "netns add $net-$host"; done | ip -batch -
  for host in "${hosts[@]}"; do
    # IPv4 only: no link-local chatter, nothing on the bridge but the tests'.
    nsenter --net="$namesDirectory/$net-$host" sysctl -q -e -w net.ipv6.conf.all.disable_ipv6=1 \
      net.ipv6.conf.default.disable_ipv6=1 >/dev/null
  done

  local bridge=$net-br
  {
    echo "link add $bridge type bridge"
    for index in "${!hosts[@]}"; do
      echo "link add $net-$index type veth peer name eth0 netns $net-${hosts[$index]}"
    done
  } | ip -batch -
  disableIpv6 "/proc/sys/net/ipv6/conf/$bridge/disable_ipv6"
  for index in "${!hosts[@]}"; do disableIpv6 "/proc/sys/net/ipv6/conf/$net-$index/disable_ipv6"; done
  {
    echo "link set $bridge alias $marker/$net up"
    echo "addr add $testerAddress/$prefixLength dev $bridge"
    for index in $(seq 101 199); do echo "addr add 198.18.0.$index/$prefixLength dev $bridge"; done
    for index in "${!hosts[@]}"; do echo "link set $net-$index master $bridge alias $marker/$net up"; done
  } | ip -batch -
  for index in "${!hosts[@]}"; do
    printf 'link set lo up\naddr add %s/%s dev eth0\nlink set eth0 up\n' "${addresses[$index]}" "$prefixLength" |
      ip -n "$net-${hosts[$index]}" -batch -
  done
  trap - EXIT INT TERM HUP
  commandHosts "$net"
}

commandHosts() {
  [ $# -eq 1 ] || usage
  checkNetName "$1"
  local host
  for host in $(hostNames "$1"); do printf '%s %s\n' "$host" "$(hostAddress "$1" "$host")"; done
}

# Runs in the host's namespaces, before the command: the hosts file and the
# host name become the host's own, then the command takes this process over.
# The files live on a tmpfs that is gone once they are bound over /etc.
# shellcheck disable=SC2016 # expanded by the host's shell
readonly hostSetup='
set -e
mount -t tmpfs -o mode=755,size=64k quorvel-host /run/netns
printf "%s" "$1" >/run/netns/hosts
printf "hosts: files\n" >/run/netns/nsswitch.conf
printf "multi on\n" >/run/netns/host.conf
for file in hosts nsswitch.conf host.conf; do
  if [ -e "/etc/$file" ]; then mount --bind "/run/netns/$file" "/etc/$file"; fi
done
umount /run/netns
hostname "$2"
shift 2
exec "$@"'

commandRun() {
  [ $# -ge 3 ] || usage
  local net=$1 host=$2
  shift 2
  checkNetName "$net"
  checkHostName "$host"
  requireHost "$net" "$host"
  local hosts
  hosts=$(hostsFile "$net")
  # Every step execs the next, so this process becomes the command: killing
  # its process group kills the command.
  exec ip netns exec "$net-$host" unshare --mount --uts --propagation private \
    sh -c "$hostSetup" sh "$hosts"$'\n' "$host" "$@"
}

commandCut() {
  [ $# -eq 2 ] || [ $# -eq 3 ] || usage
  local net=$1 host=$2 other=${3:-} incoming outgoing
  checkNetName "$net"
  checkHostName "$host"
  requireHost "$net" "$host"
  if [ -z "$other" ]; then
    incoming='iifname "eth0"'
    outgoing='oifname "eth0"'
  elif [ "$other" = tester ]; then
    incoming="ip saddr $testerNetwork"
    outgoing="ip daddr $testerNetwork"
  else
    checkHostName "$other"
    requireHost "$net" "$other"
    [ "$other" != "$host" ] || usage
    local address
    address=$(hostAddress "$net" "$other")
    incoming="ip saddr $address"
    outgoing="ip daddr $address"
  fi
  # Dropped, not rejected: the other side hears nothing, as with a pulled cable.
  nsenter --net="$namesDirectory/$net-$host" nft -f - <<EOF
table inet quorvel_cut {
  chain input { type filter hook input priority filter; policy accept; }
  chain output { type filter hook output priority filter; policy accept; }
}
add rule inet quorvel_cut input $incoming drop
add rule inet quorvel_cut output $outgoing drop
EOF
}

commandHeal() {
  [ $# -eq 2 ] || usage
  checkNetName "$1"
  checkHostName "$2"
  requireHost "$1" "$2"
  local namespace="$namesDirectory/$1-$2"
  if nsenter --net="$namespace" nft list table inet quorvel_cut >/dev/null 2>&1; then
    nsenter --net="$namespace" nft delete table inet quorvel_cut
  fi
}

# Kills what runs on the hosts, then removes the veths, the bridge and the
# namespaces. Touches only what carries this network's mark or names.
removeNetwork() {
  local net=$1 host pids link
  local hosts
  hosts=$(hostNames "$net")
  for host in $hosts; do
    mapfile -t pids < <(ip netns pids "$net-$host" 2>/dev/null || true)
    [ ${#pids[@]} -eq 0 ] || kill -KILL "${pids[@]}" 2>/dev/null || true
  done
  for link in $( (markedLinks "$net"; namedLinks "$net") | sort -u); do
    ip link del "$link" 2>/dev/null || true
  done
  for host in $hosts; do
    # The namespace goes once its last process has: a bounded wait for that.
    for _ in $(seq 250); do
      [ -z "$(ip netns pids "$net-$host" 2>/dev/null || true)" ] && break
      sleep 0.02
    done
    ip netns del "$net-$host" 2>/dev/null || true
  done
}

commandDown() {
  [ $# -eq 1 ] || usage
  checkNetName "$1"
  namesAreOurs || return 0
  removeNetwork "$1"
}

commandCheck() {
  [ $# -eq 0 ] || usage
  requirePrivilege
  refuseForeignNamespace
  command -v nft >/dev/null || fail "nft not found (Debian package nftables)"
  makeNamesDirectory
}

[ $# -ge 1 ] || usage
subcommand=$1
shift
case "$subcommand" in
  check) commandCheck "$@" ;;
  up) commandUp "$@" ;;
  hosts) commandHosts "$@" ;;
  run) commandRun "$@" ;;
  cut) commandCut "$@" ;;
  heal) commandHeal "$@" ;;
  down) commandDown "$@" ;;
  *) usage ;;
esac

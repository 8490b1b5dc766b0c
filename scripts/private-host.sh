#!/usr/bin/env bash
# Run inside a network, UTS and mount namespace of its own (unshare --net
# --uts --mount): brings loopback up and makes the host relay.quorvel.test,
# which resolves, from a hosts file of its own, to 127.0.0.7 and then
# 127.0.0.20; then runs the command. A server started there listens on
# 127.0.0.20:8088, and every byte stays on that namespace's loopback.
#
#   scripts/private-host.sh COMMAND [ARGUMENT...]
set -euo pipefail

files=$(mktemp -d /tmp/quorvel-host-XXXXXX)
printf '127.0.0.1 localhost\n127.0.0.7 relay.quorvel.test relay\n127.0.0.20 relay.quorvel.test relay\n' >"$files/hosts"
printf 'hosts: files\n' >"$files/nsswitch.conf"
ip link set lo up
hostname relay.quorvel.test
mount --bind "$files/hosts" /etc/hosts
mount --bind "$files/nsswitch.conf" /etc/nsswitch.conf
# The mounts keep the files; their names are no longer needed.
rm -rf "$files"
exec "$@"

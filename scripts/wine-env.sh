# shellcheck shell=bash
# The Wine environment of every run of quorvel.exe: scripts/run.sh --windows,
# the Wine end-to-end suite and the benchmark's Wine part all take it from
# here. Sourced, inside a private host (scripts/private-host.sh), whose mounts
# are its own:
#
#   source scripts/wine-env.sh
#   quorvelWineBegin    # exports WINEPREFIX, WINEDEBUG, WINEDLLOVERRIDES and
#                       # gives the run a wineserver of its own
#   wine quorvel.exe ...
#   quorvelWineEnd      # ends this run's wineserver and lets the prefix go
#
# (scripts/private-host.sh --wine COMMAND does all three.)
#
# One prefix per user is kept in ${XDG_CACHE_HOME:-$HOME/.cache}/quorvel/wine
# and made once (some 600 MB), instead of one per run. The wineserver that
# holds quorvel.exe's sockets must live in the run's own network namespace.
# A wine program finds its wineserver through a socket in a folder under
# /tmp named after the prefix: /tmp/.wine-UID/server-DEV-INODE upstream, and
# with Debian's Wine /tmp/wine-XXXXXX/server-DEV-INODE, whose random name the
# prefix keeps in its file "wineserver". Either way every run of one prefix
# looks in the same place, so a run could otherwise talk to another run's
# wineserver in another namespace. Two things keep that from happening: each
# run mounts a tmpfs of its own over those folders in its own mount namespace
# (the private host's), so the only wineserver it can find is its own; and a
# run holds a lock on the prefix while it uses it. A run that finds the
# prefix locked makes a temporary one beside it, removed at its end (or, if
# it was killed, by the next run).

quorvelWineDefaults() {
  export WINEDEBUG=-all
  # No Mono or Gecko: the server needs neither, and installing them asks.
  export WINEDLLOVERRIDES="mscoree,mshtml="
}

quorvelWineSay() { echo "wine-env: $*" >&2; }

# The folders where this prefix's wineserver keeps its socket.
quorvelWineServerFolders() {
  local name
  echo "/tmp/.wine-$(id -u)"
  name=$(cat "$1/wineserver" 2>/dev/null || true)
  if [[ "$name" =~ ^wine-[A-Za-z0-9]{6}$ ]]; then echo "/tmp/$name"; fi
}

# Covers them with folders of this mount namespace's own, private to the
# user as Wine requires.
quorvelWineCoverServerFolders() {
  local folder
  for folder in $(quorvelWineServerFolders "$1"); do
    if [ -L "$folder" ]; then
      quorvelWineSay "$folder is a symbolic link: refusing"
      return 1
    fi
    mkdir -p -m 700 "$folder" 2>/dev/null || [ -d "$folder" ] || return 1
    mount -t tmpfs -o mode=700 quorvel-wine "$folder" || return 1
  done
}

# quorvelWineMake PREFIX: makes the prefix, or makes it again when it is
# incomplete or from another Wine. wineboot runs in a network namespace of
# its own, and its wineserver has ended when this returns.
quorvelWineMake() {
  local prefix=$1 version
  version=$(wine --version)
  if [ "$(cat "$prefix/.quorvel-wine" 2>/dev/null)" = "$version" ]; then return 0; fi
  rm -rf "$prefix"
  mkdir -p "$prefix"
  quorvelWineSay "making a Wine prefix in $prefix (a few seconds to a minute)"
  # With a /tmp of its own, so that its wineserver leaves nothing behind. A
  # prefix under /tmp (XDG_CACHE_HOME there) would be hidden by it: the
  # prefix is mounted back at its own path, from the working folder, which
  # still is the folder under the machine's /tmp.
  # shellcheck disable=SC2016  # $WINEPREFIX is the inner shell's
  if ! (cd "$prefix" && WINEPREFIX=$prefix timeout 600 unshare --net --mount --propagation private -- \
      sh -c 'mount -t tmpfs -o mode=1777 quorvel-tmp /tmp || exit
             case "$WINEPREFIX" in /tmp/*) mkdir -p "$WINEPREFIX" && mount --bind . "$WINEPREFIX" || exit ;; esac
             wineboot -i && wineserver -w') \
      >"$prefix.log" 2>&1; then
    quorvelWineSay "wineboot failed; the end of $prefix.log:"
    tail -5 "$prefix.log" >&2
    return 1
  fi
  rm -f "$prefix.log"
  echo "$version" >"$prefix/.quorvel-wine"
}

# Removes the temporary prefixes that no run holds any more.
quorvelWineTidy() {
  local cache=$1 lock prefix
  for lock in "$cache"/wine-run-*; do
    case "$lock" in *.prefix | *.prefix.log) continue ;; esac
    [ -f "$lock" ] || continue
    flock -n "$lock" rm -rf "$lock.prefix" "$lock.prefix.log" "$lock" || true
  done
  for prefix in "$cache"/wine-run-*.prefix; do
    [ -e "$prefix" ] && [ ! -e "${prefix%.prefix}" ] && rm -rf "$prefix" "$prefix.log"
  done
  return 0
}

quorvelWineBegin() {
  if [ -z "${QUORVEL_PRIVATE_MNT:-}" ] || [ "$(readlink /proc/self/ns/mnt)" != "$QUORVEL_PRIVATE_MNT" ]; then
    quorvelWineSay "not inside a private host (scripts/private-host.sh): refusing, its wineserver could be another run's"
    return 1
  fi
  quorvelWineDefaults
  QUORVEL_WINE_TEMPORARY=""
  local cacheHome=${XDG_CACHE_HOME:-${HOME:+$HOME/.cache}}
  # Not under /tmp: prefixes are made with a /tmp of their own.
  [ -n "$cacheHome" ] || cacheHome=/var/tmp/quorvel-$(id -u)
  local cache="$cacheHome/quorvel" setup
  mkdir -p "$cache"
  # Choosing and tidying happen one run at a time.
  exec {setup}>"$cache/wine-setup.lock"
  flock "$setup"
  quorvelWineTidy "$cache"
  exec {QUORVEL_WINE_LOCK}>"$cache/wine.lock"
  if flock -n "$QUORVEL_WINE_LOCK"; then
    export WINEPREFIX="$cache/wine"
  else
    exec {QUORVEL_WINE_LOCK}>&-
    QUORVEL_WINE_TEMPORARY=$(mktemp "$cache/wine-run-XXXXXX")
    exec {QUORVEL_WINE_LOCK}>"$QUORVEL_WINE_TEMPORARY"
    flock "$QUORVEL_WINE_LOCK"
    export WINEPREFIX="$QUORVEL_WINE_TEMPORARY.prefix"
  fi
  exec {setup}>&-
  quorvelWineMake "$WINEPREFIX" || { quorvelWineEnd; return 1; }
  if ! quorvelWineCoverServerFolders "$WINEPREFIX"; then
    quorvelWineSay "cannot give the run a folder of wineserver sockets of its own"
    quorvelWineEnd
    return 1
  fi
  if [ -n "$QUORVEL_WINE_TEMPORARY" ]; then
    quorvelWineSay "Wine prefix: $WINEPREFIX (for this run only: $cache/wine is in use by another run)"
  else
    quorvelWineSay "Wine prefix: $WINEPREFIX (kept for the next run)"
  fi
}

quorvelWineEnd() {
  if [ -n "${WINEPREFIX:-}" ]; then
    timeout 30 wineserver -k 2>/dev/null || true
    timeout 30 wineserver -w 2>/dev/null || true
  fi
  if [ -n "${QUORVEL_WINE_TEMPORARY:-}" ]; then
    # No other run uses this prefix: its socket folder, a mount point made in
    # the machine's /tmp, goes too.
    local folder
    for folder in $(quorvelWineServerFolders "$WINEPREFIX" | tail -n +2); do
      umount "$folder" 2>/dev/null && rmdir "$folder" 2>/dev/null || true
    done
    rm -rf "$QUORVEL_WINE_TEMPORARY.prefix" "$QUORVEL_WINE_TEMPORARY.prefix.log" "$QUORVEL_WINE_TEMPORARY"
    QUORVEL_WINE_TEMPORARY=""
  fi
  if [ -n "${QUORVEL_WINE_LOCK:-}" ]; then
    exec {QUORVEL_WINE_LOCK}>&-
    QUORVEL_WINE_LOCK=""
  fi
}

#!/usr/bin/env bash
# Fetches the real user programs the initramfs images carry (Debian's busybox-static and
# bash-static) with the
# ordinary package client and unpacks them with dpkg-deb into a cache outside the tree; nothing
# fetched is ever committed. Prints the cache directory.
#
# Usage: fetch-clients.sh            fetch what the cache lacks
# Environment: QUARN_CLIENT_CACHE (default /var/cache/quarn-clients).
set -euo pipefail

CACHE=${QUARN_CLIENT_CACHE:-/var/cache/quarn-clients}
PACKAGES=(busybox-static bash-static)

log() { echo "fetch-clients: $*" >&2; }
die() { log "error: $*"; exit 1; }

complete() { [ -x "$CACHE/busybox-static/bin/busybox" ] && [ -x "$CACHE/bash-static/bin/bash-static" ]; }

if complete; then
	echo "$CACHE"
	exit 0
fi
mkdir -p "$CACHE" 2>/dev/null && [ -w "$CACHE" ] ||
	die "cannot write $CACHE (run as root or set QUARN_CLIENT_CACHE)"
command -v dpkg-deb >/dev/null || die "dpkg-deb is missing"

# Build directories configured at the same time wait for one another.
exec 9>"$CACHE/.lock"
flock 9
if complete; then
	echo "$CACHE"
	exit 0
fi

work=$(mktemp -d "$CACHE/.fetch.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
for pkg in "${PACKAGES[@]}"; do
	# A package already unpacked stays as it is: other builds may be reading it.
	case $pkg in
	busybox-static) [ -x "$CACHE/busybox-static/bin/busybox" ] && continue ;;
	bash-static) [ -x "$CACHE/bash-static/bin/bash-static" ] && continue ;;
	esac
	if ! apt-get download -q "$pkg" >/dev/null 2>&1; then
		log "package lists look stale; updating them once"
		apt-get update -qq >/dev/null || die "apt-get update failed"
		apt-get download -q "$pkg" >/dev/null || die "apt-get download $pkg failed"
	fi
	deb=$(ls "$work"/"${pkg}"_*.deb | head -n 1)
	rm -rf "$CACHE/$pkg"
	dpkg-deb -x "$deb" "$CACHE/$pkg"
	log "unpacked $(basename "$deb")"
done
complete || die "busybox or bash-static was not found in the unpacked packages"
echo "$CACHE"

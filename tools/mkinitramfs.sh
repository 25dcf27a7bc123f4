#!/usr/bin/env bash
# Packs a test initramfs (newc cpio): the given program as /init, the real clients from the
# client cache under /bin, and the empty directories a root file system is expected to have.
# Usage: mkinitramfs.sh OUTPUT INIT CLIENT_CACHE [NAME=FILE ...]   (extra files at /NAME)
set -euo pipefail
out=$1 init=$2 clients=$3
shift 3
stage=$(mktemp -d "${out}.stage.XXXXXX")
trap 'rm -rf "$stage"' EXIT
mkdir -p "$stage"/{bin,dev,proc,sys,tmp,root}
install -m 0755 "$init" "$stage/init"
install -m 0755 "$clients/busybox-static/bin/busybox" "$stage/bin/busybox"
for extra in "$@"; do
	name=${extra%%=*} file=${extra#*=}
	mkdir -p "$stage/$(dirname "$name")"
	install -m 0755 "$file" "$stage/$name"
done
(cd "$stage" && find . -mindepth 1 | LC_ALL=C sort | cpio -o -H newc --quiet -R 0:0) > "$out.tmp"
mv "$out.tmp" "$out"

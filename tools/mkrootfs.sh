#!/usr/bin/env bash
# Packs the default system's initramfs (newc cpio): Debian's busybox-static as /init and every
# applet, bash-static as /bin/bash, and the configuration under rootfs/ (init table, start-up
# scripts, users and groups, scenarios).
# Usage: mkrootfs.sh OUTPUT ROOTFS_DIR CLIENT_CACHE [NAME=FILE ...]   (extra files at /NAME)
set -euo pipefail
out=$1 tree=$2 clients=$3
shift 3
busybox=$clients/busybox-static/bin/busybox
stage=$(mktemp -d "${out}.stage.XXXXXX")
trap 'rm -rf "$stage"' EXIT
mkdir -p "$stage"/{bin,sbin,usr/bin,usr/sbin,dev,proc,sys,tmp,run,root,home/user,mnt,var/log}
chmod 1777 "$stage/tmp"
chmod 0700 "$stage/root"
install -m 0755 "$busybox" "$stage/bin/busybox"
install -m 0755 "$clients/bash-static/bin/bash-static" "$stage/bin/bash"
# The applet list comes from the binary itself (run here only to print its list).
"$busybox" --list-full | while read -r path; do
	[ "$path" = bin/busybox ] && continue
	rel=$(realpath -ms --relative-to="$(dirname "/$path")" /bin/busybox)
	ln -sf "$rel" "$stage/$path"
done
ln -sf bin/busybox "$stage/init"
cp -a "$tree"/. "$stage"/
for extra in "$@"; do
	name=${extra%%=*} file=${extra#*=}
	mkdir -p "$stage/$(dirname "$name")"
	install -m "$( [ -x "$file" ] && echo 0755 || echo 0644)" "$file" "$stage/$name"
done
chmod 0600 "$stage/etc/shadow"
python3 "$(dirname "$0")/cpio_newc.py" tree "$out" "$stage" home/user=1000:1000

#!/usr/bin/env bash
# Installs the command-line compressors that make the compression test vectors, only when missing.
set -euo pipefail
need=()
command -v gzip >/dev/null || need+=(gzip)
command -v bzip2 >/dev/null || need+=(bzip2)
command -v xz >/dev/null || need+=(xz-utils)
command -v lzma >/dev/null || need+=(xz-utils)
command -v lzop >/dev/null || need+=(lzop)
command -v lz4 >/dev/null || need+=(lz4)
command -v zstd >/dev/null || need+=(zstd)
command -v cpio >/dev/null || need+=(cpio)
[ ${#need[@]} -gt 0 ] || exit 0
if [ "$(id -u)" -ne 0 ]; then
	echo "install-compress-tools: missing ${need[*]} (install them or run as root)" >&2
	exit 1
fi
echo "install-compress-tools: installing ${need[*]}" >&2
apt-get update -qq
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}" >&2

#!/usr/bin/env bash
# Fetches and unpacks the Debian source packages of the compression libraries the kernel is built
# with (zlib, zstd, LZ4, xz, xxHash) into a cache outside the tree, so later builds work offline.
#
# The machine's apt configuration carries binary packages only. A private apt configuration under
# the cache gets deb-src entries derived from the machine's own deb822 .sources files (same URIs,
# suites and components; security stanzas left out: their source files are not served here), so
# the system's package lists and caches stay untouched.
#
# Usage: fetch-deps-src.sh            fetch what the cache lacks, print the cache directory
#        fetch-deps-src.sh --check    exit 0 when the cache is complete, 1 otherwise
# Environment: QUARN_SRC_CACHE (default /var/cache/quarn-src).
set -euo pipefail

CACHE=${QUARN_SRC_CACHE:-/var/cache/quarn-src}
# source package = exact Debian version; the unpacked tree is linked as $CACHE/<link name>.
PINS=(
	"zlib=1:1.2.13.dfsg-1 zlib"
	"libzstd=1.5.4+dfsg2-5 zstd"
	"lz4=1.9.4-1 lz4"
	"xz-utils=5.4.1-1+deb12u1 xz"
	"xxhash=0.8.1-1 xxhash"
)
STAMP="$CACHE/.complete"
STAMP_TEXT=$(printf '%s\n' "${PINS[@]}")

log() { echo "fetch-deps-src: $*" >&2; }
die() { log "error: $*"; exit 1; }

cache_complete() {
	[ -f "$STAMP" ] && [ "$(cat "$STAMP")" = "$STAMP_TEXT" ] || return 1
	local pin link
	for pin in "${PINS[@]}"; do
		link=${pin#* }
		[ -d "$CACHE/$link/" ] || return 1
	done
	return 0
}

if [ "${1:-}" = "--check" ]; then
	cache_complete && exit 0 || exit 1
fi
if cache_complete; then
	echo "$CACHE"
	exit 0
fi

mkdir -p "$CACHE" 2>/dev/null && [ -w "$CACHE" ] ||
	die "cannot write $CACHE (run as root or set QUARN_SRC_CACHE)"
# Build directories configured at the same time wait for one another.
exec 9>"$CACHE/.lock"
flock 9
if cache_complete; then
	echo "$CACHE"
	exit 0
fi

# Tools: apt-get source needs dpkg-source (dpkg-dev) to unpack; install it when missing.
if ! command -v dpkg-source >/dev/null; then
	[ "$(id -u)" -eq 0 ] || die "dpkg-source is missing; install dpkg-dev (needs root)"
	log "installing dpkg-dev"
	apt-get update -qq
	DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends dpkg-dev >&2
fi

APT_DIR="$CACHE/apt"
rm -rf "$APT_DIR"
mkdir -p "$APT_DIR/sources.list.d" "$APT_DIR/lists/partial" "$APT_DIR/cache/archives/partial"

# deb822 stanzas -> deb-src stanzas. Continuation lines (leading blank) are folded into their
# field; comments are dropped; a stanza whose suites or URIs name the security archive is skipped.
derive_sources() {
	awk '
	function flush_stanza(   i, types, skip) {
		if (n == 0) return
		types = f["types"]
		skip = (types !~ /(^|[ \t])deb([ \t]|$)/)
		if (f["suites"] ~ /-security/ || f["uris"] ~ /-security/) skip = 1
		if (f["enabled"] ~ /^[ \t]*no/) skip = 1
		if (!skip) {
			print "Types: deb-src"
			for (i = 1; i <= n; i++)
				if (key[i] != "types" && key[i] != "enabled")
					print name[i] ": " val[i]
			print ""
		}
		n = 0; delete f
	}
	/^#/ { next }
	/^[ \t]*$/ { flush_stanza(); next }
	/^[ \t]/ { if (n > 0) { val[n] = val[n] " " $0; f[key[n]] = val[n] } next }
	{
		p = index($0, ":")
		if (p == 0) next
		n++
		name[n] = substr($0, 1, p - 1)
		key[n] = tolower(name[n])
		val[n] = substr($0, p + 1)
		sub(/^[ \t]+/, "", val[n]); sub(/[ \t]+$/, "", val[n])
		f[key[n]] = val[n]
	}
	END { flush_stanza() }
	' "$@"
}

shopt -s nullglob
SOURCES=(/etc/apt/sources.list.d/*.sources)
shopt -u nullglob
[ ${#SOURCES[@]} -gt 0 ] || die "no /etc/apt/sources.list.d/*.sources to derive deb-src entries from"
derive_sources "${SOURCES[@]}" >"$APT_DIR/sources.list.d/quarn-src.sources"
grep -q '^Types: deb-src' "$APT_DIR/sources.list.d/quarn-src.sources" ||
	die "no usable deb stanza in ${SOURCES[*]}"

APT_OPTS=(
	-o "Dir::Etc::SourceList=/dev/null"
	-o "Dir::Etc::SourceParts=$APT_DIR/sources.list.d"
	-o "Dir::State::Lists=$APT_DIR/lists"
	-o "Dir::Cache=$APT_DIR/cache"
	-o "Dir::Cache::pkgcache="
	-o "Dir::Cache::srcpkgcache="
	-o "APT::Get::Only-Source=true"
	-o "APT::Sandbox::User=root"
)

log "updating the private source lists"
apt-get "${APT_OPTS[@]}" -qq update >&2 || die "apt-get update (deb-src) failed"

WORK="$CACHE/.work"
rm -rf "$WORK"
mkdir -p "$WORK"
for pin in "${PINS[@]}"; do
	spec=${pin%% *}
	link=${pin#* }
	pkg=${spec%%=*}
	ver=${spec#*=}
	apt-cache "${APT_OPTS[@]}" showsrc "$pkg" 2>/dev/null | grep -qx "Version: $ver" ||
		die "source package $pkg version $ver is not in the configured archive"
	log "fetching $pkg $ver"
	(cd "$WORK" && apt-get "${APT_OPTS[@]}" -qq source --download-only "$pkg=$ver" >&2) ||
		die "downloading $pkg $ver failed"
	upver=${ver#*:}
	dsc="$WORK/${pkg}_${upver}.dsc"
	[ -f "$dsc" ] || die "missing $dsc after download"
	dir="$CACHE/${pkg}-${upver}"
	rm -rf "$dir"
	(cd "$WORK" && dpkg-source -x "$dsc" "$dir" >&2) || die "unpacking $dsc failed"
	ln -sfn "$(basename "$dir")" "$CACHE/$link"
done
rm -rf "$WORK"
rm -f "$CACHE"/*.orig.tar.* "$CACHE"/*.debian.tar.*
printf '%s\n' "$STAMP_TEXT" >"$STAMP"
log "sources ready in $CACHE"
echo "$CACHE"

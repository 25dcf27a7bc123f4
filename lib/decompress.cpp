/* Picks the boot-time decompressor from the first two bytes of compressed data. */
#include <quarn/decompress/bunzip2.h>
#include <quarn/decompress/generic.h>
#include <quarn/decompress/inflate.h>
#include <quarn/decompress/unlz4.h>
#include <quarn/decompress/unlzma.h>
#include <quarn/decompress/unlzo.h>
#include <quarn/decompress/unxz.h>
#include <quarn/init.h>
#include <quarn/printk.h>
#include <quarn/string.h>

namespace {

struct compress_format {
	unsigned char magic[2];
	const char *name;
	decompress_fn *decompressor;
};

/* Searched in order; the last row ends the table. */
constexpr compress_format compressed_formats[] = {
	{ { 0x1f, 0x8b }, "gzip", gunzip },
	{ { 0x1f, 0x9e }, "gzip", gunzip },
	{ { 0x42, 0x5a }, "bzip2", bunzip2 },
	{ { 0x5d, 0x00 }, "lzma", unlzma },
	{ { 0xfd, 0x37 }, "xz", unxz },
	{ { 0x89, 0x4c }, "lzo", unlzo },
	{ { 0x02, 0x21 }, "lz4", unlz4 },
	{ { 0, 0 }, nullptr, nullptr },
};

} // namespace

decompress_fn *__init decompress_method(const unsigned char *inbuf, long len, const char **name)
{
	const compress_format *cf;

	if (len < 2) {
		if (name)
			*name = nullptr;
		return nullptr;
	}

	pr_debug("Compressed data magic: %#.2x %#.2x\n", inbuf[0], inbuf[1]);

	for (cf = compressed_formats; cf->name; cf++)
		if (!memcmp(inbuf, cf->magic, 2))
			break;
	if (name)
		*name = cf->name;
	return cf->decompressor;
}

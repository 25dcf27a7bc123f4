/*
 * The boot-time bzip2 decoder: one stream of Burrows-Wheeler blocks (Huffman-coded
 * move-to-front symbols with run-length stages), verified block by block with the stream's
 * CRC-32 (non-reflected polynomial 0x04c11db7). Corrupted or truncated input ends decoding with
 * an error; nothing is read or written outside the given buffers.
 */
#include <quarn/decompress/alloc.h>
#include <quarn/decompress/bunzip2.h>
#include <quarn/init.h>
#include <quarn/kernel.h>
#include <quarn/string.h>

namespace {

constexpr int MAX_GROUPS = 6;
constexpr int GROUP_SIZE = 50;
constexpr int MAX_HUFCODE_BITS = 20;
constexpr int MAX_SYMBOLS = 258;
constexpr int SYMBOL_RUNA = 0;
constexpr int SYMBOL_RUNB = 1;
constexpr int MAX_SELECTORS = 32768;
constexpr unsigned long BZIP2_IOBUF_SIZE = 4096;

/* Result codes. */
constexpr int RETVAL_OK = 0;
constexpr int RETVAL_LAST_BLOCK = -1;
constexpr int RETVAL_NOT_BZIP_DATA = -2;
constexpr int RETVAL_UNEXPECTED_INPUT_EOF = -3;
constexpr int RETVAL_UNEXPECTED_OUTPUT_EOF = -4;
constexpr int RETVAL_DATA_ERROR = -5;
constexpr int RETVAL_OUT_OF_MEMORY = -6;
constexpr int RETVAL_OBSOLETE_INPUT = -7;

/* One Huffman table, decoded by code length (canonical codes). */
struct group_data {
	/* limit[i]: largest maxLen-bit prefix value whose code has length <= i. */
	int limit[MAX_HUFCODE_BITS + 2];
	/* base[i]: subtracted from a length-i code to index permute. */
	int base[MAX_HUFCODE_BITS + 1];
	int permute[MAX_SYMBOLS];
	int minLen, maxLen;
};

struct bunzip_data {
	int writeCopies, writePos, writeRunCountdown, writeCount, writeCurrent;
	long (*fill)(void *, unsigned long);
	long inbufCount, inbufPos;
	unsigned char *inbuf;
	unsigned int inbufBitCount, inbufBits;
	unsigned int crc32Table[256], headerCRC, totalCRC, writeCRC;
	unsigned int *dbuf, dbufSize;
	unsigned char selectors[MAX_SELECTORS];
	group_data groups[MAX_GROUPS];
	int io_error;
	int byteCount[256];
	unsigned char symToByte[256], mtfSymbol[256];
	/* Outcome of the stream once the output stage cannot go on (0 while it can). */
	int end_code;
};

long nofill(void *buf, unsigned long len)
{
	return -1;
}

/* The next @bits_wanted bits (at most 32), most significant first; 0s once input ran out. */
unsigned int get_bits(bunzip_data *bd, unsigned int bits_wanted)
{
	unsigned int bits = 0;

	while (bd->inbufBitCount < bits_wanted) {
		if (bd->inbufPos == bd->inbufCount) {
			if (bd->io_error)
				return 0;
			bd->inbufCount = bd->fill(bd->inbuf, BZIP2_IOBUF_SIZE);
			if (bd->inbufCount <= 0) {
				bd->inbufCount = 0;
				bd->io_error = RETVAL_UNEXPECTED_INPUT_EOF;
				return 0;
			}
			bd->inbufPos = 0;
		}
		/* Keep the reservoir from overflowing: move its bits into the result first. */
		if (bd->inbufBitCount >= 24) {
			bits = bd->inbufBits & ((1u << bd->inbufBitCount) - 1);
			bits_wanted -= bd->inbufBitCount;
			bits <<= bits_wanted;
			bd->inbufBitCount = 0;
		}
		bd->inbufBits = (bd->inbufBits << 8) | bd->inbuf[bd->inbufPos++];
		bd->inbufBitCount += 8;
	}
	bd->inbufBitCount -= bits_wanted;
	if (bits_wanted)
		bits |= (bd->inbufBits >> bd->inbufBitCount) &
			(unsigned int)((1ull << bits_wanted) - 1);
	return bits;
}

/*
 * Builds limit/base/permute for one table from its code lengths. Over-subscribed or incomplete
 * code sets still give a table; the decoder checks every symbol index it produces.
 */
void build_huffman_group(group_data *g, const unsigned char *length, int symCount)
{
	int temp[MAX_HUFCODE_BITS + 1];
	int minLen = 32, maxLen = 0;
	int pp, t, i;

	for (i = 0; i < symCount; i++) {
		if (length[i] > maxLen)
			maxLen = length[i];
		if (length[i] < minLen)
			minLen = length[i];
	}
	g->minLen = minLen;
	g->maxLen = maxLen;

	/* Symbols sorted by code length, then by symbol number. */
	pp = 0;
	for (i = minLen; i <= maxLen; i++) {
		temp[i] = 0;
		for (t = 0; t < symCount; t++)
			if (length[t] == i)
				g->permute[pp++] = t;
	}
	for (i = 0; i < symCount; i++)
		temp[length[i]]++;

	/*
	 * pp: first code of the next length (then shifted to the maxLen-bit scale for limit);
	 * t: symbols with shorter codes.
	 */
	pp = t = 0;
	for (i = minLen; i < maxLen; i++) {
		pp += temp[i];
		g->limit[i] = (pp << (maxLen - i)) - 1;
		pp <<= 1;
		t += temp[i];
		g->base[i + 1] = pp - t;
	}
	g->limit[maxLen] = pp + temp[maxLen] - 1;
	g->limit[maxLen + 1] = 0x7fffffff;
	g->base[minLen] = 0;
}

/* Reads one Huffman symbol with table @g; -1 for an undecodable code. */
int get_symbol(bunzip_data *bd, const group_data *g, int symCount)
{
	unsigned int maxLen = (unsigned int)g->maxLen;
	int i, j;

	/* Fast path: top up the reservoir straight from the buffer. */
	while (bd->inbufBitCount < maxLen) {
		if (bd->inbufPos == bd->inbufCount) {
			j = (int)get_bits(bd, maxLen);
			goto got_bits;
		}
		bd->inbufBits = (bd->inbufBits << 8) | bd->inbuf[bd->inbufPos++];
		bd->inbufBitCount += 8;
	}
	bd->inbufBitCount -= maxLen;
	j = (int)((bd->inbufBits >> bd->inbufBitCount) & ((1u << maxLen) - 1));

got_bits:
	i = g->minLen;
	while (i <= g->maxLen && j > g->limit[i])
		i++;
	if (i > g->maxLen)
		return -1;
	/* Give back the bits the code did not use (at most 27 valid bits, see get_bits). */
	bd->inbufBitCount += maxLen - (unsigned int)i;
	j = (j >> (maxLen - (unsigned int)i)) - g->base[i];
	if (j < 0 || j >= symCount)
		return -1;
	return g->permute[j];
}

/* Decodes the next block into dbuf: 0, RETVAL_LAST_BLOCK at the end of stream, or an error. */
int get_next_block(bunzip_data *bd)
{
	unsigned char length[MAX_SYMBOLS];
	unsigned char mtfGroup[MAX_GROUPS];
	unsigned int *dbuf = bd->dbuf;
	unsigned int dbufSize = bd->dbufSize;
	unsigned int origPtr, dbufCount, runPos, t;
	int i, j, k, symTotal, symCount, groupCount, nSelectors, selector, nextSym;
	unsigned int hi, lo;
	const group_data *g = nullptr;
	int groupLeft;

	hi = get_bits(bd, 24);
	lo = get_bits(bd, 24);
	bd->headerCRC = get_bits(bd, 32);
	if (bd->io_error)
		return bd->io_error;
	if (hi == 0x177245 && lo == 0x385090)
		return RETVAL_LAST_BLOCK;
	if (hi != 0x314159 || lo != 0x265359)
		return RETVAL_NOT_BZIP_DATA;

	/* Randomised blocks come from encoders long out of use. */
	if (get_bits(bd, 1))
		return RETVAL_OBSOLETE_INPUT;
	origPtr = get_bits(bd, 24);
	if (origPtr >= dbufSize)
		return RETVAL_DATA_ERROR;

	/* Which byte values occur: 16 ranges of 16. */
	t = get_bits(bd, 16);
	symTotal = 0;
	for (i = 0; i < 16; i++) {
		if (t & (1u << (15 - i))) {
			k = (int)get_bits(bd, 16);
			for (j = 0; j < 16; j++)
				if (k & (1 << (15 - j)))
					bd->symToByte[symTotal++] = (unsigned char)(16 * i + j);
		}
	}
	if (bd->io_error)
		return bd->io_error;
	if (symTotal == 0)
		return RETVAL_DATA_ERROR;

	groupCount = (int)get_bits(bd, 3);
	if (groupCount < 2 || groupCount > MAX_GROUPS)
		return RETVAL_DATA_ERROR;
	nSelectors = (int)get_bits(bd, 15);
	if (!nSelectors)
		return RETVAL_DATA_ERROR;
	for (i = 0; i < groupCount; i++)
		mtfGroup[i] = (unsigned char)i;
	for (i = 0; i < nSelectors; i++) {
		for (j = 0; get_bits(bd, 1); j++) {
			if (j >= groupCount - 1 || bd->io_error)
				return bd->io_error ? bd->io_error : RETVAL_DATA_ERROR;
		}
		unsigned char uc = mtfGroup[j];
		for (; j; j--)
			mtfGroup[j] = mtfGroup[j - 1];
		mtfGroup[0] = uc;
		bd->selectors[i] = uc;
	}
	if (bd->io_error)
		return bd->io_error;

	/* Code lengths of each table as delta codes. */
	symCount = symTotal + 2;
	for (j = 0; j < groupCount; j++) {
		int len = (int)get_bits(bd, 5);
		for (i = 0; i < symCount; i++) {
			for (;;) {
				if (len < 1 || len > MAX_HUFCODE_BITS || bd->io_error)
					return bd->io_error ? bd->io_error : RETVAL_DATA_ERROR;
				if (!get_bits(bd, 1))
					break;
				len += get_bits(bd, 1) ? -1 : 1;
			}
			length[i] = (unsigned char)len;
		}
		build_huffman_group(&bd->groups[j], length, symCount);
	}

	/* Symbols: runs of the front byte (RUNA/RUNB), move-to-front positions, end of block. */
	for (i = 0; i < 256; i++) {
		bd->byteCount[i] = 0;
		bd->mtfSymbol[i] = (unsigned char)i;
	}
	dbufCount = 0;
	runPos = 0;
	t = 0;
	selector = 0;
	groupLeft = 0;
	for (;;) {
		if (groupLeft == 0) {
			if (selector >= nSelectors)
				return RETVAL_DATA_ERROR;
			g = &bd->groups[bd->selectors[selector++]];
			groupLeft = GROUP_SIZE;
		}
		groupLeft--;

		nextSym = get_symbol(bd, g, symCount);
		if (bd->io_error)
			return bd->io_error;
		if (nextSym < 0)
			return RETVAL_DATA_ERROR;

		if (nextSym <= SYMBOL_RUNB) {
			/* Bijective base 2: RUNA adds the weight, RUNB twice the weight. */
			if (!runPos) {
				runPos = 1;
				t = 0;
			}
			t += runPos << nextSym;
			if (t >= dbufSize)
				return RETVAL_DATA_ERROR;
			runPos <<= 1;
			continue;
		}

		if (runPos) {
			runPos = 0;
			if (dbufCount + t >= dbufSize)
				return RETVAL_DATA_ERROR;
			unsigned char uc = bd->symToByte[bd->mtfSymbol[0]];
			bd->byteCount[uc] += (int)t;
			while (t--)
				dbuf[dbufCount++] = uc;
		}

		if (nextSym > symTotal)
			break;  /* end of block */

		if (dbufCount >= dbufSize)
			return RETVAL_DATA_ERROR;
		i = nextSym - 1;
		unsigned char uc = bd->mtfSymbol[i];
		memmove(bd->mtfSymbol + 1, bd->mtfSymbol, (size_t)i);
		bd->mtfSymbol[0] = uc;
		uc = bd->symToByte[uc];
		bd->byteCount[uc]++;
		dbuf[dbufCount++] = uc;
	}

	/* Inverse Burrows-Wheeler transform: link every entry to its successor. */
	j = 0;
	for (i = 0; i < 256; i++) {
		k = j + bd->byteCount[i];
		bd->byteCount[i] = j;
		j = k;
	}
	for (unsigned int n = 0; n < dbufCount; n++) {
		unsigned char uc = (unsigned char)(dbuf[n] & 0xff);
		dbuf[bd->byteCount[uc]] |= n << 8;
		bd->byteCount[uc]++;
	}

	if (dbufCount) {
		if (origPtr >= dbufCount)
			return RETVAL_DATA_ERROR;
		bd->writePos = (int)(dbuf[origPtr] >> 8);
		bd->writeCurrent = (int)(dbuf[origPtr] & 0xff);
		bd->writeRunCountdown = 5;
	}
	bd->writeCount = (int)dbufCount;
	bd->writeCopies = 0;
	bd->writeCRC = 0xffffffffu;
	return RETVAL_OK;
}

inline void emit(bunzip_data *bd, unsigned char *outbuf, int *got, unsigned char b)
{
	outbuf[(*got)++] = b;
	bd->writeCRC = (bd->writeCRC << 8) ^ bd->crc32Table[(bd->writeCRC >> 24) ^ b];
}

/*
 * Produces up to @len bytes: the count (> 0), or once nothing more comes, RETVAL_LAST_BLOCK at
 * the end of the stream or an error code.
 */
int read_bunzip(bunzip_data *bd, unsigned char *outbuf, int len)
{
	int got = 0;

	if (bd->end_code)
		return bd->end_code;

	while (got < len) {
		if (bd->writeCopies > 0) {
			bd->writeCopies--;
			emit(bd, outbuf, &got, (unsigned char)bd->writeCurrent);
			continue;
		}
		if (bd->writeCount == 0) {
			/* Block done: check it, fold it into the stream CRC, decode the next. */
			bd->writeCRC = ~bd->writeCRC;
			bd->totalCRC = ((bd->totalCRC << 1) | (bd->totalCRC >> 31)) ^ bd->writeCRC;
			if (bd->writeCRC != bd->headerCRC) {
				bd->totalCRC = bd->headerCRC + 1;
				bd->end_code = RETVAL_LAST_BLOCK;
				break;
			}
			int r = get_next_block(bd);
			if (r) {
				bd->end_code = r;
				break;
			}
			continue;
		}

		/* Next byte of the inverse transform. */
		unsigned int pos = bd->dbuf[bd->writePos];
		int b = (int)(pos & 0xff);
		bd->writePos = (int)(pos >> 8);
		bd->writeCount--;
		if (--bd->writeRunCountdown == 0) {
			/* Four equal bytes were output: this one is a repeat count. */
			bd->writeCopies = b;
			bd->writeRunCountdown = 5;
			continue;
		}
		if (b != bd->writeCurrent)
			bd->writeRunCountdown = 4;
		bd->writeCurrent = b;
		emit(bd, outbuf, &got, (unsigned char)b);
	}
	return got ? got : bd->end_code;
}

/* Sets up the decoder state, reads the stream header and decodes the first block. */
int start_bunzip(bunzip_data **bdp, unsigned char *inbuf, long len,
		 long (*fill)(void *, unsigned long))
{
	bunzip_data *bd;
	unsigned int i, j, c;
	const unsigned int BZh0 = (((unsigned int)'B') << 24) + (((unsigned int)'Z') << 16) +
				  (((unsigned int)'h') << 8) + (unsigned int)'0';

	bd = static_cast<bunzip_data *>(decompress_calloc(1, sizeof(*bd)));
	*bdp = bd;
	if (!bd)
		return RETVAL_OUT_OF_MEMORY;

	bd->inbuf = inbuf;
	bd->inbufCount = len > 0 ? len : 0;
	bd->inbufPos = 0;
	bd->fill = fill ? fill : nofill;

	for (i = 0; i < 256; i++) {
		c = i << 24;
		for (j = 8; j; j--)
			c = c & 0x80000000u ? (c << 1) ^ 0x04c11db7u : (c << 1);
		bd->crc32Table[i] = c;
	}

	i = get_bits(bd, 32);
	if (bd->io_error)
		return bd->io_error;
	if (i - BZh0 - 1 >= 9)
		return RETVAL_NOT_BZIP_DATA;

	bd->dbufSize = 100000 * (i - BZh0);
	bd->dbuf = static_cast<unsigned int *>(decompress_alloc(bd->dbufSize * sizeof(int)));
	if (!bd->dbuf)
		return RETVAL_OUT_OF_MEMORY;

	bd->totalCRC = 0;
	bd->end_code = get_next_block(bd);
	return RETVAL_OK;
}

} // namespace

int __init bunzip2(unsigned char *buf, long len, long (*fill)(void *, unsigned long),
		   long (*flush)(void *, unsigned long), unsigned char *outbuf, long *pos,
		   void (*error)(const char *x))
{
	bunzip_data *bd = nullptr;
	int i = -1;
	unsigned char *inbuf;

	if (flush)
		outbuf = static_cast<unsigned char *>(decompress_alloc(BZIP2_IOBUF_SIZE));
	if (!outbuf) {
		error("Could not allocate output buffer");
		return RETVAL_OUT_OF_MEMORY;
	}
	if (buf) {
		inbuf = buf;
	} else {
		inbuf = static_cast<unsigned char *>(decompress_alloc(BZIP2_IOBUF_SIZE));
		len = 0;
	}
	if (!inbuf) {
		error("Could not allocate input buffer");
		i = RETVAL_OUT_OF_MEMORY;
		goto exit_0;
	}

	i = start_bunzip(&bd, inbuf, len, fill);
	if (!i) {
		for (;;) {
			i = read_bunzip(bd, outbuf, (int)BZIP2_IOBUF_SIZE);
			if (i <= 0)
				break;
			if (!flush) {
				outbuf += i;
			} else if (i != flush(outbuf, i)) {
				i = RETVAL_UNEXPECTED_OUTPUT_EOF;
				break;
			}
		}
	}

	if (i == RETVAL_LAST_BLOCK) {
		if (bd->headerCRC != bd->totalCRC)
			error("Data integrity error when decompressing.");
		else
			i = RETVAL_OK;
	} else if (i == RETVAL_UNEXPECTED_OUTPUT_EOF) {
		error("Compressed file ends unexpectedly");
	}
	if (bd) {
		decompress_free(bd->dbuf);
		if (pos)
			*pos = bd->inbufPos;
		decompress_free(bd);
	}
	if (!buf)
		decompress_free(inbuf);
exit_0:
	if (flush)
		decompress_free(outbuf);
	return i;
}

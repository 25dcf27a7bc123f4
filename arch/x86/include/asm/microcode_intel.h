/* Intel microcode update format: header, data and the optional extended signature table. */
#pragma once
#include <quarn/types.h>
#include <asm/microcode.h>

struct microcode_header_intel {
	unsigned int hdrver;
	unsigned int rev;
	unsigned int date;
	unsigned int sig;
	unsigned int cksum;
	unsigned int ldrver;
	unsigned int pf;
	unsigned int datasize;
	unsigned int totalsize;
	unsigned int reserved[3];
};

struct microcode_intel {
	struct microcode_header_intel hdr;
	unsigned int bits[];
};

struct extended_signature {
	unsigned int sig;
	unsigned int pf;
	unsigned int cksum;
};

struct extended_sigtable {
	unsigned int count;
	unsigned int cksum;
	unsigned int reserved[3];
	struct extended_signature sigs[];
};

#define MC_HEADER_SIZE    (sizeof(struct microcode_header_intel))
#define DEFAULT_UCODE_DATASIZE 2000U
#define DEFAULT_UCODE_TOTALSIZE (DEFAULT_UCODE_DATASIZE + MC_HEADER_SIZE)
#define EXT_HEADER_SIZE   (sizeof(struct extended_sigtable))
#define EXT_SIGNATURE_SIZE (sizeof(struct extended_signature))
static_assert(MC_HEADER_SIZE == 48 && EXT_HEADER_SIZE == 20 && EXT_SIGNATURE_SIZE == 12);

static inline unsigned int get_datasize(const struct microcode_header_intel *h)
{
	return h->datasize ? h->datasize : DEFAULT_UCODE_DATASIZE;
}
static inline unsigned int get_totalsize(const struct microcode_header_intel *h)
{
	return h->datasize ? h->totalsize : DEFAULT_UCODE_TOTALSIZE;
}

int microcode_sanity_check(void *mc, int print_err);
int find_matching_signature(void *mc, unsigned int csig, int cpf);
int has_newer_microcode(void *mc, unsigned int csig, int cpf, int new_rev);
/* The newest update in @data fitting @uci (or, with @save, cache all fitting); null if malformed. */
struct microcode_intel *scan_microcode(void *data, size_t size, struct ucode_cpu_info *uci, bool save);
void save_microcode_patch(struct ucode_cpu_info *uci, void *data, unsigned int size);
enum ucode_state generic_load_microcode(int cpu, struct iov_iter *iter);
bool is_blacklisted(unsigned int cpu);
extern struct list_head microcode_cache;
extern struct microcode_intel *intel_ucode_patch;

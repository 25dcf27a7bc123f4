/*
 * The %p extensions: the dispatcher `pointer` and the printers of kernel objects (addresses,
 * buffers as hex or escaped text, network and hardware addresses, UUIDs, resources, dates,
 * nested formats), plus pointer hashing for plain %p so that kernel addresses do not leak.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/string.h>
#include <quarn/ctype.h>
#include <quarn/siphash.h>
#include <quarn/string_helpers.h>
#include <quarn/ioport.h>
#include <quarn/printf_spec.h>
#include <quarn/bitops.h>
#include <quarn/random.h>

#include <quarn/kallsyms.h>

/* 0: %pK hashes; 1: raw only for privileged readers outside interrupts; 2: always zeros. */
int kptr_restrict;

/* Set by "debug_boot_weak_hash": a plain multiplicative hash instead of the keyed one. */
int debug_boot_weak_hash;

namespace {
/* The pointer-hash key: filled once from the random source, never printed or changed after. */
siphash_key_t ptr_key;
/* True until ptr_key holds random bytes (written once, after the key). */
bool not_filled_random_ptr_key = true;

typedef u16 __attribute__((__may_alias__, __aligned__(1))) unaligned_u16;
typedef u32 __attribute__((__may_alias__, __aligned__(1))) unaligned_u32;

constexpr printf_spec default_dec_spec = make_printf_spec(0, 0, 10, -1);
constexpr printf_spec default_dec02_spec = make_printf_spec(2, ZEROPAD, 10, -1);
constexpr printf_spec default_dec04_spec = make_printf_spec(4, ZEROPAD, 10, -1);
constexpr printf_spec default_flag_spec = make_printf_spec(0, SPECIAL | SMALL, 16, -1);
constexpr printf_spec io_spec = make_printf_spec(6, SPECIAL | SMALL | ZEROPAD, 16, -1);
constexpr printf_spec mem_spec = make_printf_spec(10, SPECIAL | SMALL | ZEROPAD, 16, -1);
constexpr printf_spec bus_spec = make_printf_spec(2, SMALL | ZEROPAD, 16, -1);
constexpr printf_spec str_spec = make_printf_spec(-1, LEFT, 0, 10);

inline char *emit(char *buf, char *end, char c)
{
	if (buf < end)
		*buf = c;
	return buf + 1;
}

inline u16 be16_to_host(u16 v)
{
	return __builtin_bswap16(v);
}

inline u32 be32_to_host(u32 v)
{
	return __builtin_bswap32(v);
}

/* The raw value in lower-case hexadecimal, 16 zero-padded digits unless a width was given. */
char *pointer_string(char *buf, char *end, const void *ptr, struct printf_spec spec)
{
	spec.base = 16;
	spec.flags |= SMALL;
	if (spec.field_width == -1) {
		spec.field_width = 2 * sizeof(ptr);
		spec.flags |= ZEROPAD;
	}
	return number(buf, end, (unsigned long)ptr, spec);
}

char *ptr_to_id(char *buf, char *end, const void *ptr, struct printf_spec spec)
{
	/* Null and error values tell nothing about the layout. */
	if (IS_ERR_OR_NULL(ptr))
		return pointer_string(buf, end, ptr, spec);

	if (unlikely(debug_boot_weak_hash)) {
		unsigned long hashval = ((unsigned long)ptr * 0x61c8864680b583ebUL) >> 32;
		return pointer_string(buf, end, (const void *)hashval, spec);
	}

	if (unlikely(READ_ONCE(not_filled_random_ptr_key))) {
		spec.field_width = 2 * sizeof(ptr);
		return error_string(buf, end, "(____ptrval____)", spec);
	}

	unsigned long hashval = siphash_1u64((u64)(unsigned long)ptr, &ptr_key) & 0xffffffff;
	return pointer_string(buf, end, (const void *)hashval, spec);
}

char *restricted_pointer(char *buf, char *end, const void *ptr, struct printf_spec spec)
{
	switch (kptr_restrict) {
	case 0:
		return ptr_to_id(buf, end, ptr, spec);
	default:
		/*
		 * Level 1 shows the address only to a reader with CAP_SYSLOG whose effective IDs
		 * equal its real ones, outside interrupt context. Credentials and interrupt-context
		 * tracking do not exist yet, so no reader qualifies and zeros are printed.
		 */
		ptr = nullptr;
		break;
	}
	return pointer_string(buf, end, ptr, spec);
}

char *symbol_string(char *buf, char *end, void *ptr, struct printf_spec spec, const char *fmt)
{
	char sym[KSYM_SYMBOL_LEN];
	unsigned long value = (unsigned long)ptr;

	if (*fmt == 'B')
		sprint_backtrace(sym, value);
	else if (*fmt == 'f' || *fmt == 's')
		sprint_symbol_no_offset(sym, value);
	else
		sprint_symbol(sym, value);
	return string_nocheck(buf, end, sym, spec);
}

char *resource_string(char *buf, char *end, const struct resource *res, struct printf_spec spec,
		      const char *fmt)
{
	/* "[mem 0x...-0x... 64bit pref window disabled]" or "[??? 0x...-0x... flags 0x...]". */
	char sym[2 * (2 + 2 * sizeof(resource_size_t)) + sizeof("[mem - 64bit pref window disabled]") +
		 2 + 2 * sizeof(unsigned long)];
	char *p = sym, *pend = sym + sizeof(sym);
	bool decode = fmt[0] == 'R';
	const printf_spec *specp;

	if (check_pointer(&buf, end, res, spec))
		return buf;

	*p++ = '[';
	if (res->flags & IORESOURCE_IO) {
		p = string_nocheck(p, pend, "io  ", str_spec);
		specp = &io_spec;
	} else if (res->flags & IORESOURCE_MEM) {
		p = string_nocheck(p, pend, "mem ", str_spec);
		specp = &mem_spec;
	} else if (res->flags & IORESOURCE_IRQ) {
		p = string_nocheck(p, pend, "irq ", str_spec);
		specp = &default_dec_spec;
	} else if (res->flags & IORESOURCE_DMA) {
		p = string_nocheck(p, pend, "dma ", str_spec);
		specp = &default_dec_spec;
	} else if (res->flags & IORESOURCE_BUS) {
		p = string_nocheck(p, pend, "bus ", str_spec);
		specp = &bus_spec;
	} else {
		p = string_nocheck(p, pend, "??? ", str_spec);
		specp = &mem_spec;
		decode = false;
	}

	if (decode && (res->flags & IORESOURCE_UNSET)) {
		p = string_nocheck(p, pend, "size ", str_spec);
		p = number(p, pend, res->end - res->start + 1, *specp);
	} else {
		p = number(p, pend, res->start, *specp);
		if (res->start != res->end) {
			*p++ = '-';
			p = number(p, pend, res->end, *specp);
		}
	}
	if (decode) {
		if (res->flags & IORESOURCE_MEM_64)
			p = string_nocheck(p, pend, " 64bit", str_spec);
		if (res->flags & IORESOURCE_PREFETCH)
			p = string_nocheck(p, pend, " pref", str_spec);
		if (res->flags & IORESOURCE_WINDOW)
			p = string_nocheck(p, pend, " window", str_spec);
		if (res->flags & IORESOURCE_DISABLED)
			p = string_nocheck(p, pend, " disabled", str_spec);
	} else {
		p = string_nocheck(p, pend, " flags ", str_spec);
		p = number(p, pend, res->flags, default_flag_spec);
	}
	*p++ = ']';
	*p = '\0';
	return string_nocheck(buf, end, sym, spec);
}

char *hex_string(char *buf, char *end, const u8 *addr, struct printf_spec spec, const char *fmt)
{
	char separator;
	int len = 1;

	if (spec.field_width == 0)
		return buf; /* nothing to print */
	if (check_pointer(&buf, end, addr, spec))
		return buf;

	switch (fmt[1]) {
	case 'C':
		separator = ':';
		break;
	case 'D':
		separator = '-';
		break;
	case 'N':
		separator = 0;
		break;
	default:
		separator = ' ';
		break;
	}
	if (spec.field_width > 0)
		len = min(spec.field_width, 64);

	for (int i = 0; i < len; i++) {
		buf = emit(buf, end, printf_hex_lower[addr[i] >> 4]);
		buf = emit(buf, end, printf_hex_lower[addr[i] & 0xf]);
		if (separator && i != len - 1)
			buf = emit(buf, end, separator);
	}
	return buf;
}

char *escaped_string(char *buf, char *end, const u8 *addr, struct printf_spec spec,
		     const char *fmt)
{
	unsigned int flags = 0;
	bool found = true;

	if (spec.field_width == 0)
		return buf; /* nothing to print, not even a pointer check */
	if (check_pointer(&buf, end, addr, spec))
		return buf;

	for (int count = 1; found; count++) {
		switch (fmt[count]) {
		case 'a':
			flags |= ESCAPE_ANY;
			break;
		case 'c':
			flags |= ESCAPE_SPECIAL;
			break;
		case 'h':
			flags |= ESCAPE_HEX;
			break;
		case 'n':
			flags |= ESCAPE_NULL;
			break;
		case 'o':
			flags |= ESCAPE_OCTAL;
			break;
		case 'p':
			flags |= ESCAPE_NP;
			break;
		case 's':
			flags |= ESCAPE_SPACE;
			break;
		default:
			found = false;
			break;
		}
	}
	if (!flags)
		flags = ESCAPE_ANY_NP;

	int len = spec.field_width < 0 ? 1 : spec.field_width;
	/* The escaped text goes straight into the window; the width was the input length. */
	buf += string_escape_mem((const char *)addr, len, buf, buf < end ? end - buf : 0, flags,
				 nullptr);
	return buf;
}

char *mac_address_string(char *buf, char *end, const u8 *addr, struct printf_spec spec,
			 const char *fmt)
{
	char mac_addr[sizeof("xx:xx:xx:xx:xx:xx")];
	char *p = mac_addr;
	char separator = ':';
	bool reversed = false;

	if (check_pointer(&buf, end, addr, spec))
		return buf;

	switch (fmt[1]) {
	case 'F':
		separator = '-';
		break;
	case 'R':
		reversed = true;
		break;
	default:
		break;
	}

	for (int i = 0; i < 6; i++) {
		p = printf_hex_pack(p, reversed ? addr[5 - i] : addr[i]);
		if (fmt[0] == 'M' && i != 5)
			*p++ = separator;
	}
	*p = '\0';
	return string_nocheck(buf, end, mac_addr, spec);
}

/* Four decimal quads; "i" pads each to three digits; "h" and "l" print them last to first. */
char *ip4_string(char *p, const u8 *addr, const char *fmt)
{
	const bool leading_zeros = fmt[0] == 'i';
	int index = 0, step = 1;

	switch (fmt[2]) {
	case 'h': /* host order, which is little-endian here */
	case 'l':
		index = 3;
		step = -1;
		break;
	default:
		break;
	}
	for (int i = 0; i < 4; i++) {
		char temp[4];
		int digits = num_to_str(temp, sizeof(temp), addr[index], 0);
		if (leading_zeros) {
			for (int pad = digits; pad < 3; pad++)
				*p++ = '0';
		}
		for (int d = 0; d < digits; d++)
			*p++ = temp[d];
		if (i < 3)
			*p++ = '.';
		index += step;
	}
	*p = '\0';
	return p;
}

char *ip6_string(char *p, const u8 *addr, const char *fmt)
{
	for (int i = 0; i < 8; i++) {
		p = printf_hex_pack(p, *addr++);
		p = printf_hex_pack(p, *addr++);
		if (fmt[0] == 'I' && i != 7)
			*p++ = ':';
	}
	*p = '\0';
	return p;
}

char *ip6_compressed_string(char *p, const u8 *addr)
{
	u16 groups[8];
	unsigned char zerolength[8] = {};
	int longest = 1, colonpos = -1;
	bool needcolon = false;

	for (int i = 0; i < 8; i++)
		groups[i] = (u16)(addr[2 * i] << 8 | addr[2 * i + 1]);

	/* IPv4-mapped (::ffff:a.b.c.d) and ISATAP (the 0x02 bit of byte 8 ignored) end in IPv4. */
	const bool v4mapped = !groups[0] && !groups[1] && !groups[2] && !groups[3] && !groups[4] &&
			      groups[5] == 0xffff;
	const bool isatap = (addr[8] | 0x02) == 0x02 && addr[9] == 0 && addr[10] == 0x5e &&
			    addr[11] == 0xfe;
	const bool use_ipv4 = v4mapped || isatap;
	const int range = use_ipv4 ? 6 : 8;

	/* The longest run of zero groups, the leftmost on a tie; a single zero is not a run. */
	for (int i = 0; i < range; i++)
		for (int j = i; j < range && !groups[j]; j++)
			zerolength[i]++;
	for (int i = 0; i < range; i++) {
		if (zerolength[i] > longest) {
			longest = zerolength[i];
			colonpos = i;
		}
	}

	for (int i = 0; i < range; i++) {
		if (i == colonpos) {
			if (needcolon || i == 0)
				*p++ = ':';
			*p++ = ':';
			needcolon = false;
			i += longest - 1;
			continue;
		}
		if (needcolon) {
			*p++ = ':';
			needcolon = false;
		}
		/* The group in hexadecimal without leading zeros. */
		u8 hi = groups[i] >> 8, lo = groups[i] & 0xff;
		if (hi) {
			if (hi > 0x0f)
				p = printf_hex_pack(p, hi);
			else
				*p++ = printf_hex_lower[hi];
			p = printf_hex_pack(p, lo);
		} else if (lo > 0x0f) {
			p = printf_hex_pack(p, lo);
		} else {
			*p++ = printf_hex_lower[lo];
		}
		needcolon = true;
	}

	if (use_ipv4) {
		if (needcolon)
			*p++ = ':';
		p = ip4_string(p, addr + 12, "I4");
	}
	*p = '\0';
	return p;
}

char *ip4_addr_string(char *buf, char *end, const u8 *addr, struct printf_spec spec,
		      const char *fmt)
{
	char ip4_addr[sizeof("255.255.255.255")];
	ip4_string(ip4_addr, addr, fmt);
	return string_nocheck(buf, end, ip4_addr, spec);
}

char *ip6_addr_string(char *buf, char *end, const u8 *addr, struct printf_spec spec,
		      const char *fmt)
{
	char ip6_addr[sizeof("xxxx:xxxx:xxxx:xxxx:xxxx:xxxx:255.255.255.255")];
	if (fmt[0] == 'I' && fmt[2] == 'c')
		ip6_compressed_string(ip6_addr, addr);
	else
		ip6_string(ip6_addr, addr, fmt);
	return string_nocheck(buf, end, ip6_addr, spec);
}

/* Socket-address layouts (fixed by the socket interface): family, port, then the address. */
constexpr unsigned AF_INET_FAMILY = 2;
constexpr unsigned AF_INET6_FAMILY = 10;
constexpr size_t SIN_PORT = 2, SIN_ADDR = 4;
constexpr size_t SIN6_PORT = 2, SIN6_FLOWINFO = 4, SIN6_ADDR = 8, SIN6_SCOPE_ID = 24;

char *ip4_addr_string_sa(char *buf, char *end, const u8 *sa, struct printf_spec spec,
			 const char *fmt)
{
	char ip4_addr[sizeof("255.255.255.255") + sizeof(":12345")];
	char *p, *pend = ip4_addr + sizeof(ip4_addr);
	char fmt4[4] = { fmt[0], '4', 0, 0 };
	bool have_p = false;

	/* fmt is at "IS" / "iS": the letters after them select port and byte order. */
	for (fmt += 2; isalpha(*fmt); fmt++) {
		switch (*fmt) {
		case 'p':
			have_p = true;
			break;
		case 'h':
		case 'l':
		case 'n':
		case 'b':
			fmt4[2] = *fmt;
			break;
		default:
			break;
		}
	}

	p = ip4_string(ip4_addr, sa + SIN_ADDR, fmt4);
	if (have_p) {
		*p++ = ':';
		p = number(p, pend, be16_to_host(*(const unaligned_u16 *)(sa + SIN_PORT)),
			   default_dec_spec);
	}
	*p = '\0';
	return string_nocheck(buf, end, ip4_addr, spec);
}

char *ip6_addr_string_sa(char *buf, char *end, const u8 *sa, struct printf_spec spec,
			 const char *fmt)
{
	char ip6_addr[sizeof("[xxxx:xxxx:xxxx:xxxx:xxxx:xxxx:255.255.255.255]") + sizeof(":12345") +
		      sizeof("/123456789") + sizeof("%1234567890")];
	char *p = ip6_addr, *pend = ip6_addr + sizeof(ip6_addr);
	const char fmt6[2] = { fmt[0], '6' };
	bool have_p = false, have_s = false, have_f = false, have_c = false;

	for (fmt += 2; isalpha(*fmt); fmt++) {
		switch (*fmt) {
		case 'p':
			have_p = true;
			break;
		case 'f':
			have_f = true;
			break;
		case 's':
			have_s = true;
			break;
		case 'c':
			have_c = true;
			break;
		default:
			break;
		}
	}

	const bool bracket = have_p || have_s || have_f;
	if (bracket)
		*p++ = '[';
	if (fmt6[0] == 'I' && have_c)
		p = ip6_compressed_string(p, sa + SIN6_ADDR);
	else
		p = ip6_string(p, sa + SIN6_ADDR, fmt6);
	if (bracket)
		*p++ = ']';

	/* Plain decimal numbers: the caller's width applies to the finished text only. */
	if (have_p) {
		*p++ = ':';
		p = number(p, pend, be16_to_host(*(const unaligned_u16 *)(sa + SIN6_PORT)),
			   default_dec_spec);
	}
	if (have_f) {
		*p++ = '/';
		p = number(p, pend,
			   be32_to_host(*(const unaligned_u32 *)(sa + SIN6_FLOWINFO)) & 0x0fffffff,
			   default_dec_spec);
	}
	if (have_s) {
		*p++ = '%';
		p = number(p, pend, *(const unaligned_u32 *)(sa + SIN6_SCOPE_ID), default_dec_spec);
	}
	*p = '\0';
	return string_nocheck(buf, end, ip6_addr, spec);
}

char *ip_addr_string(char *buf, char *end, const void *ptr, struct printf_spec spec,
		     const char *fmt)
{
	if (check_pointer(&buf, end, ptr, spec))
		return buf;

	switch (fmt[1]) {
	case '6':
		return ip6_addr_string(buf, end, (const u8 *)ptr, spec, fmt);
	case '4':
		return ip4_addr_string(buf, end, (const u8 *)ptr, spec, fmt);
	case 'S': {
		const u8 *sa = (const u8 *)ptr;
		switch (*(const unaligned_u16 *)sa) {
		case AF_INET_FAMILY:
			return ip4_addr_string_sa(buf, end, sa, spec, fmt);
		case AF_INET6_FAMILY:
			return ip6_addr_string_sa(buf, end, sa, spec, fmt);
		default:
			return error_string(buf, end, "(einval)", spec);
		}
	}
	default:
		return error_string(buf, end, fmt[0] == 'i' ? "(%pi?)" : "(%pI?)", spec);
	}
}

char *uuid_string(char *buf, char *end, const u8 *addr, struct printf_spec spec, const char *fmt)
{
	static constexpr u8 uuid_index[16] = { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15 };
	static constexpr u8 guid_index[16] = { 3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15 };
	char uuid[sizeof("xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx")];
	const u8 *index = uuid_index;
	bool upper = false;
	char *p = uuid;

	if (check_pointer(&buf, end, addr, spec))
		return buf;

	switch (fmt[1]) {
	case 'L':
		upper = true;
		index = guid_index;
		break;
	case 'l':
		index = guid_index;
		break;
	case 'B':
		upper = true;
		break;
	default:
		break;
	}
	for (int i = 0; i < 16; i++) {
		p = printf_hex_pack(p, addr[index[i]], upper);
		if (i == 3 || i == 5 || i == 7 || i == 9)
			*p++ = '-';
	}
	*p = '\0';
	return string_nocheck(buf, end, uuid, spec);
}

/* The calendar fields of a struct rtc_time, in their fixed order. */
struct rtc_time_fields {
	int tm_sec, tm_min, tm_hour, tm_mday, tm_mon, tm_year, tm_wday, tm_yday, tm_isdst;
};

char *date_str(char *buf, char *end, const rtc_time_fields *tm, bool raw)
{
	int year = tm->tm_year + (raw ? 0 : 1900);
	int mon = tm->tm_mon + (raw ? 0 : 1);

	buf = number(buf, end, year, default_dec04_spec);
	buf = emit(buf, end, '-');
	buf = number(buf, end, mon, default_dec02_spec);
	buf = emit(buf, end, '-');
	return number(buf, end, tm->tm_mday, default_dec02_spec);
}

char *time_str(char *buf, char *end, const rtc_time_fields *tm)
{
	buf = number(buf, end, tm->tm_hour, default_dec02_spec);
	buf = emit(buf, end, ':');
	buf = number(buf, end, tm->tm_min, default_dec02_spec);
	buf = emit(buf, end, ':');
	return number(buf, end, tm->tm_sec, default_dec02_spec);
}

char *time_and_date(char *buf, char *end, const void *ptr, struct printf_spec spec,
		    const char *fmt)
{
	if (fmt[1] != 'R')
		return error_string(buf, end, "(%ptR?)", spec);
	if (check_pointer(&buf, end, ptr, spec))
		return buf;

	const rtc_time_fields *tm = (const rtc_time_fields *)ptr;
	bool have_d = true, have_t = true;
	int count = 2;
	switch (fmt[count]) {
	case 'd':
		have_t = false;
		count++;
		break;
	case 't':
		have_d = false;
		count++;
		break;
	default:
		break;
	}
	const bool raw = fmt[count] == 'r';

	if (have_d)
		buf = date_str(buf, end, tm, raw);
	if (have_d && have_t)
		buf = emit(buf, end, 'T');
	if (have_t)
		buf = time_str(buf, end, tm);
	return buf;
}

char *va_format_string(char *buf, char *end, const struct va_format *va_fmt,
		       struct printf_spec spec)
{
	va_list va;

	if (check_pointer(&buf, end, va_fmt, spec))
		return buf;
	va_copy(va, *va_fmt->va);
	buf += vsnprintf(buf, end > buf ? end - buf : 0, va_fmt->fmt, va);
	va_end(va);
	return buf;
}

char *address_val(char *buf, char *end, const void *addr, struct printf_spec spec)
{
	if (check_pointer(&buf, end, addr, spec))
		return buf;
	/* Physical (%pa, %pap) and bus (%pad) addresses are both 64-bit here. */
	return special_hex_number(buf, end, *(const u64 *)addr, sizeof(u64));
}

char *netdev_bits(char *buf, char *end, const void *addr, struct printf_spec spec,
		  const char *fmt)
{
	if (check_pointer(&buf, end, addr, spec))
		return buf;
	if (fmt[1] != 'F')
		return error_string(buf, end, "(%pN?)", spec);
	return special_hex_number(buf, end, *(const u64 *)addr, sizeof(u64));
}

/*
 * %*pb: the map in 32-bit chunks from the most significant end, comma-separated; the first
 * chunk holds the top (nbits mod 32, or 32) bits zero-padded to whole hex digits.
 */
char *bitmap_string(char *buf, char *end, const unsigned long *bitmap, struct printf_spec spec)
{
	int nr_bits = max(spec.field_width, 0);
	if (check_pointer(&buf, end, bitmap, spec))
		return buf;

	bool first = true;
	int chunksz = nr_bits & 31 ? nr_bits & 31 : 32;
	for (int i = ALIGN(nr_bits, 32) - 32; i >= 0; i -= 32) {
		u32 val = (u32)(bitmap[i / BITS_PER_LONG] >> (i % BITS_PER_LONG));
		if (chunksz < 32)
			val &= (1U << chunksz) - 1;
		if (!first)
			buf = emit(buf, end, ',');
		for (int d = DIV_ROUND_UP(chunksz, 4) - 1; d >= 0; d--)
			buf = emit(buf, end, printf_hex_lower[(val >> (d * 4)) & 0xf]);
		chunksz = 32;
		first = false;
	}
	return buf;
}

/* %*pbl: the set bits as ascending ranges, "0-3,5,7-9". */
char *bitmap_list_string(char *buf, char *end, const unsigned long *bitmap, struct printf_spec spec)
{
	unsigned int nr_bits = (unsigned int)max(spec.field_width, 0);
	if (check_pointer(&buf, end, bitmap, spec))
		return buf;

	const struct printf_spec dec = make_printf_spec(-1, 0, 10, -1);
	bool first = true;
	for (unsigned int rbot = find_first_bit(bitmap, nr_bits); rbot < nr_bits;) {
		unsigned int rtop = find_next_zero_bit(bitmap, nr_bits, rbot + 1) - 1;
		if (!first)
			buf = emit(buf, end, ',');
		first = false;
		buf = number(buf, end, rbot, dec);
		if (rtop != rbot) {
			buf = emit(buf, end, '-');
			buf = number(buf, end, rtop, dec);
		}
		rbot = find_next_bit(bitmap, nr_bits, rtop + 1);
	}
	return buf;
}

/* There is no device tree: %pOF names no node, and no pointer is looked at. */
char *kobject_string(char *buf, char *end, struct printf_spec spec, const char *fmt)
{
	if (fmt[1] == 'F')
		return error_string(buf, end, "(%pOF?)", spec);
	return error_string(buf, end, "(%pO?)", spec);
}
}

char *pointer(const char *fmt, char *buf, char *end, void *ptr, struct printf_spec spec)
{
	switch (*fmt) {
	case 'S':
	case 's':
	case 'F':
	case 'f':
	case 'B':
		return symbol_string(buf, end, ptr, spec, fmt);
	case 'R':
	case 'r':
		return resource_string(buf, end, (const struct resource *)ptr, spec, fmt);
	case 'h':
		return hex_string(buf, end, (const u8 *)ptr, spec, fmt);
	case 'M':
	case 'm':
		return mac_address_string(buf, end, (const u8 *)ptr, spec, fmt);
	case 'I':
	case 'i':
		return ip_addr_string(buf, end, ptr, spec, fmt);
	case 'E':
		return escaped_string(buf, end, (const u8 *)ptr, spec, fmt);
	case 'U':
		return uuid_string(buf, end, (const u8 *)ptr, spec, fmt);
	case 'V':
		return va_format_string(buf, end, (const struct va_format *)ptr, spec);
	case 'K':
		return restricted_pointer(buf, end, ptr, spec);
	case 'N':
		return netdev_bits(buf, end, ptr, spec, fmt);
	case 'a':
		return address_val(buf, end, ptr, spec);
	case 't':
		return time_and_date(buf, end, ptr, spec, fmt);
	case 'O':
		return kobject_string(buf, end, spec, fmt);
	case 'x':
		return pointer_string(buf, end, ptr, spec);
	case 'b':
		if (fmt[1] == 'l')
			return bitmap_list_string(buf, end, (const unsigned long *)ptr, spec);
		return bitmap_string(buf, end, (const unsigned long *)ptr, spec);
	default:
		/*
		 * Plain %p, and the object printers whose subsystems are not built yet (dentries, files, block devices, clocks, flag names): never leak the address.
		 */
		return ptr_to_id(buf, end, ptr, spec);
	}
}

static int __init debug_boot_weak_hash_enable(char *str)
{
	debug_boot_weak_hash = 1;
	pr_info("debug_boot_weak_hash enabled\n");
	return 0;
}
early_param("debug_boot_weak_hash", debug_boot_weak_hash_enable);

/*
 * Fill the hashing key from the processor's random-number instruction when it has one. Without
 * it plain %p keeps printing "(____ptrval____)": there is no entropy pool to fill the key.
 */
static int __init initialize_ptr_random(void)
{
	siphash_key_t key;

	if (get_random_bytes_arch(&key, sizeof(key)) == (int)sizeof(key)) {
		ptr_key = key;
		barrier(); /* the key is in place before anyone may use it */
		WRITE_ONCE(not_filled_random_ptr_key, false);
	}
	return 0;
}
early_initcall(initialize_ptr_random);

/*
 * Table types of the table-driven CRCs. The tables are generated at compile time from their
 * polynomials; indexing reads like a plain array (crc16_table[i], crc32table_le[k][i]).
 */
#pragma once
#include <quarn/types.h>

/* 256 entries: the CRC register after one byte. */
template <typename T> struct crc_byte_table {
	T t[256];
	constexpr T operator[](size_t i) const { return t[i]; }
};

/* Slicing-by-8: row k is row 0 advanced by k further zero bytes. */
struct crc32_slice_table {
	u32 t[8][256];
	constexpr const u32 (&operator[](size_t k) const)[256] { return t[k]; }
};

/* Reflected (LSB-first) byte table of a reflected polynomial. */
template <typename T> constexpr crc_byte_table<T> crc_reflected_byte_table(T poly)
{
	crc_byte_table<T> tbl{};
	for (unsigned int i = 0; i < 256; i++) {
		T crc = (T)i;
		for (int bit = 0; bit < 8; bit++)
			crc = (T)((crc >> 1) ^ ((crc & 1) ? poly : 0));
		tbl.t[i] = crc;
	}
	return tbl;
}

/* Normal (MSB-first) byte table of a polynomial of the width of T. */
template <typename T> constexpr crc_byte_table<T> crc_normal_byte_table(T poly)
{
	constexpr T top = (T)((T)1 << (sizeof(T) * 8 - 1));
	crc_byte_table<T> tbl{};
	for (unsigned int i = 0; i < 256; i++) {
		T crc = (T)((T)i << (sizeof(T) * 8 - 8));
		for (int bit = 0; bit < 8; bit++)
			crc = (T)((crc & top) ? (T)(crc << 1) ^ poly : (T)(crc << 1));
		tbl.t[i] = crc;
	}
	return tbl;
}

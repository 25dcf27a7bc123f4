/* Parsing of link-layer addresses. */
#pragma once
#include <quarn/types.h>

#define ETH_ALEN 6

/*
 * True, with the 6 bytes stored, when s starts with six pairs of hexadecimal digits separated
 * by ":" (anything after them is ignored); false and nothing stored otherwise.
 */
[[nodiscard]] bool mac_pton(const char *s, u8 *mac);

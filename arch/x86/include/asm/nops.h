/*
 * Multi-byte NOP encodings. Two families: the P6 form (0f 1f with a memory operand) for CPUs
 * that decode it well, and the K8 form (operand-size prefixes on 0x90) for older decoders.
 * Entry 9 of each table is the 5-byte NOP that is written in one store (jump-label sites).
 */
#pragma once

#define ASM_NOP_MAX 8
#define NOP_ATOMIC5 (ASM_NOP_MAX + 1)

#define P6_NOP1 0x90
#define P6_NOP2 0x66, 0x90
#define P6_NOP3 0x0f, 0x1f, 0x00
#define P6_NOP4 0x0f, 0x1f, 0x40, 0x00
#define P6_NOP5 0x0f, 0x1f, 0x44, 0x00, 0x00
#define P6_NOP6 0x66, 0x0f, 0x1f, 0x44, 0x00, 0x00
#define P6_NOP7 0x0f, 0x1f, 0x80, 0x00, 0x00, 0x00, 0x00
#define P6_NOP8 0x0f, 0x1f, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00
#define P6_NOP5_ATOMIC P6_NOP5

#define K8_NOP1 0x90
#define K8_NOP2 0x66, 0x90
#define K8_NOP3 0x66, 0x66, 0x90
#define K8_NOP4 0x66, 0x66, 0x66, 0x90
#define K8_NOP5 K8_NOP3, K8_NOP2
#define K8_NOP6 K8_NOP3, K8_NOP3
#define K8_NOP7 K8_NOP4, K8_NOP3
#define K8_NOP8 K8_NOP4, K8_NOP4
#define K8_NOP5_ATOMIC 0x66, 0x66, 0x66, 0x66, 0x90

/* The NOP the compiler-side sites are built with (jump labels, padding of patch sites). */
#define STATIC_KEY_INIT_NOP P6_NOP5_ATOMIC

#ifndef __ASSEMBLY__
#include <quarn/types.h>

extern const unsigned char *const p6_nops[NOP_ATOMIC5 + 1];
extern const unsigned char *const k8_nops[NOP_ATOMIC5 + 1];
/* The table in use, chosen once for the boot CPU. */
extern const unsigned char *const *ideal_nops;
void arch_init_ideal_nops(void);
#endif

/* Checks of core files, uselib, UNAME26 and the TLS register set (ia32c_checks.cpp). */
#pragma once
#include <stdint.h>

/* The check's status, or -1 when `what` names none of these. */
int ia32c_check(const char *what);

/* What the "core" check leaves in its core file, shared with the 64-bit case that reads it. */
#define IA32C_TLS_ENTRY		12u
#define IA32C_MAIN_TLS_BASE	0x12340000u
#define IA32C_THREAD_TLS_BASE	0x56780000u
#define IA32C_XMM1_MARKER	0xfeedf00du
#define IA32C_THREAD_EBX	0x11223344u
#define IA32C_THREAD_ESI	0x55667788u

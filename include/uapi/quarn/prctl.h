/* prctl(2) options and arch_prctl(2) codes. */
#pragma once

#define PR_SET_PDEATHSIG  1
#define PR_GET_PDEATHSIG  2
#define PR_GET_DUMPABLE   3
#define PR_SET_DUMPABLE   4
#define PR_GET_KEEPCAPS   7
#define PR_SET_KEEPCAPS   8
#define PR_GET_TIMING     13
#define PR_SET_TIMING     14
#define PR_SET_NAME       15
#define PR_GET_NAME       16
#define PR_GET_ENDIAN     19
#define PR_SET_ENDIAN     20
#define PR_GET_SECCOMP    21
#define PR_SET_SECCOMP    22
#define PR_CAPBSET_READ   23
#define PR_CAPBSET_DROP   24
#define PR_GET_TSC        25
#define PR_SET_TSC        26
#define PR_GET_SECUREBITS 27
#define PR_SET_SECUREBITS 28
#define PR_SET_TIMERSLACK 29
#define PR_GET_TIMERSLACK 30
#define PR_SET_MM         35
#define PR_SET_CHILD_SUBREAPER 36
#define PR_GET_CHILD_SUBREAPER 37
#define PR_SET_NO_NEW_PRIVS 38
#define PR_GET_NO_NEW_PRIVS 39
#define PR_GET_TID_ADDRESS 40
#define PR_SET_THP_DISABLE 41
#define PR_GET_THP_DISABLE 42
#define PR_CAP_AMBIENT    47
#define PR_CAP_AMBIENT_IS_SET    1
#define PR_CAP_AMBIENT_RAISE     2
#define PR_CAP_AMBIENT_LOWER     3
#define PR_CAP_AMBIENT_CLEAR_ALL 4
/* Speculation control per task: kinds, and request and result codes. */
#define PR_GET_SPECULATION_CTRL 52
#define PR_SET_SPECULATION_CTRL 53
#define PR_SPEC_STORE_BYPASS    0
#define PR_SPEC_INDIRECT_BRANCH 1
#define PR_SPEC_NOT_AFFECTED    0
#define PR_SPEC_PRCTL           (1UL << 0)
#define PR_SPEC_ENABLE          (1UL << 1)
#define PR_SPEC_DISABLE         (1UL << 2)
#define PR_SPEC_FORCE_DISABLE   (1UL << 3)
#define PR_SPEC_DISABLE_NOEXEC  (1UL << 4)
#define PR_SET_IO_FLUSHER 57
#define PR_GET_IO_FLUSHER 58

#define ARCH_SET_GS 0x1001
#define ARCH_SET_FS 0x1002
#define ARCH_GET_FS 0x1003
#define ARCH_GET_GS 0x1004
#define ARCH_GET_CPUID 0x1011
#define ARCH_SET_CPUID 0x1012
#define ARCH_MAP_VDSO_X32 0x2001
#define ARCH_MAP_VDSO_32 0x2002
#define ARCH_MAP_VDSO_64 0x2003

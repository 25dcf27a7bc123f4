/* Model-specific register numbers and the bit fields of them that the kernel uses. */
#pragma once

/* Architectural MSRs. */
#define MSR_IA32_SPEC_CTRL            0x00000048
#define MSR_IA32_PRED_CMD             0x00000049
#define MSR_IA32_UCODE_WRITE          0x00000079
#define MSR_IA32_UCODE_REV            0x0000008b
#define MSR_IA32_UMWAIT_CONTROL       0x000000e1
#define MSR_IA32_MPERF                0x000000e7
#define MSR_IA32_APERF                0x000000e8
#define MSR_PLATFORM_INFO             0x000000ce
#define MSR_PLATFORM_INFO_CPUID_FAULT (1ULL << 31)
#define MSR_IA32_ARCH_CAPABILITIES    0x0000010a
#define MSR_IA32_TSX_CTRL             0x00000122
#define MSR_IA32_MCU_OPT_CTRL         0x00000123
#define MSR_MISC_FEATURES_ENABLES     0x00000140
#define MSR_MISC_FEATURES_ENABLES_CPUID_FAULT_BIT 0
#define MSR_MISC_FEATURES_ENABLES_RING3MWAIT_BIT  1
#define MSR_IA32_SYSENTER_CS          0x00000174
#define MSR_IA32_SYSENTER_ESP         0x00000175
#define MSR_IA32_SYSENTER_EIP         0x00000176
#define MSR_IA32_MISC_ENABLE          0x000001a0
#define MSR_IA32_MISC_ENABLE_FAST_STRING_BIT     0
#define MSR_IA32_MISC_ENABLE_BTS_UNAVAIL_BIT     11
#define MSR_IA32_MISC_ENABLE_PEBS_UNAVAIL_BIT    12
#define MSR_IA32_MISC_ENABLE_LIMIT_CPUID_BIT     22
#define MSR_IA32_MISC_ENABLE_FAST_STRING         (1ULL << MSR_IA32_MISC_ENABLE_FAST_STRING_BIT)
#define MSR_IA32_MISC_ENABLE_BTS_UNAVAIL         (1ULL << MSR_IA32_MISC_ENABLE_BTS_UNAVAIL_BIT)
#define MSR_IA32_MISC_ENABLE_PEBS_UNAVAIL        (1ULL << MSR_IA32_MISC_ENABLE_PEBS_UNAVAIL_BIT)
#define MSR_IA32_ENERGY_PERF_BIAS     0x000001b0
#define MSR_IA32_CR_PAT               0x00000277
#define MSR_MTRRdefType               0x000002ff
#define MSR_IA32_VMX_PROCBASED_CTLS   0x00000482
#define MSR_IA32_VMX_PROCBASED_CTLS2  0x0000048b
#define MSR_IA32_VMX_EPT_VPID_CAP     0x0000048c
#define MSR_IA32_TME_ACTIVATE         0x00000982

/* VMX control bits used to derive the kernel's virtualisation flags. */
#define CPU_BASED_TPR_SHADOW                 0x00200000
#define CPU_BASED_ACTIVATE_SECONDARY_CONTROLS 0x80000000
#define PIN_BASED_VIRTUAL_NMIS               0x00000020
#define SECONDARY_EXEC_VIRTUALIZE_APIC_ACCESSES 0x00000001
#define SECONDARY_EXEC_ENABLE_EPT            0x00000002
#define SECONDARY_EXEC_ENABLE_VPID           0x00000020
#define VMX_EPT_AD_BIT                       (1ULL << 21)

/* TME activation fields. */
#define TME_ACTIVATE_LOCKED(x)          ((x) & 0x1)
#define TME_ACTIVATE_ENABLED(x)         ((x) & 0x2)
#define TME_ACTIVATE_POLICY(x)          (((x) >> 4) & 0xf)
#define TME_ACTIVATE_KEYID_BITS(x)      (((x) >> 32) & 0xf)
#define TME_ACTIVATE_CRYPTO_ALGS(x)     (((x) >> 48) & 0xffff)
#define TME_ACTIVATE_CRYPTO_AES_XTS_128 1

/* Centaur / Zhaoxin. */
#define MSR_VIA_FCR                   0x00001107
#define MSR_VIA_RNG                   0x0000110b
#define MSR_ZHAOXIN_FCR57             0x00001257

/* AMD. */
#define MSR_AMD64_OSVW_ID_LENGTH      0xc0010140
#define MSR_AMD64_OSVW_STATUS         0xc0010141
#define MSR_K7_HWCR                   0xc0010015
#define MSR_K7_HWCR_SMMLOCK_BIT       0
#define MSR_K7_HWCR_IRPERF_EN_BIT     30
#define MSR_K8_SYSCFG                 0xc0010010
#define MSR_K8_SYSCFG_MEM_ENCRYPT_BIT 23
#define MSR_K8_TSEG_ADDR              0xc0010112
#define MSR_K7_PERFCTR0               0xc0010004
#define MSR_K7_EVNTSEL0               0xc0010000
#define MSR_F15H_PERF_CTL             0xc0010200
#define MSR_F15H_PERF_CTR             0xc0010201
#define MSR_F10H_DECFG                0xc0011029
#define MSR_F10H_DECFG_LFENCE_SERIALIZE_BIT 1
#define MSR_AMD64_LS_CFG              0xc0011020
#define MSR_AMD64_DE_CFG              0xc0011029
#define MSR_AMD64_BU_CFG2             0xc001102a
#define MSR_AMD64_CPUID_FN_1          0xc0011004
#define MSR_AMD64_IC_CFG              0xc0011021
#define MSR_AMD64_NB_CFG              0xc001001f
#define MSR_AMD64_VIRT_SPEC_CTRL      0xc001011f
#define MSR_F16H_L2I_PERF_CTL         0xc0010230
#define MSR_F16H_DR1_ADDR_MASK        0xc0011019
#define MSR_F16H_DR2_ADDR_MASK        0xc001101a
#define MSR_F16H_DR3_ADDR_MASK        0xc001101b
#define MSR_F16H_DR0_ADDR_MASK        0xc0011027
#define MSR_FAM10H_NODE_ID            0xc001100c
#define MSR_FAM10H_MMIO_CONF_BASE     0xc0010058
#define MSR_K8_INT_PENDING_MSG        0xc0010055
#define MSR_K7_FID_VID_CTL            0xc0010041
#define MSR_F15H_IC_CFG               0xc0011021
#define MSR_AMD64_CPUID_FEATURES      0xc0011005 /* CPUID feature override (leaf 0x80000001) */
#define MSR_F10H_BU_CFG               0xc0010048
#define MSR_K8_HWCR_PROTECTED         0xc001100d /* needs the K8 access code in EDI */
#define AMD_K8_MSR_PASSCODE           0x9c5a203a

/* Intel performance counters (bases used by the counter-reservation maps). */
#define MSR_ARCH_PERFMON_PERFCTR0     0x000000c1
#define MSR_ARCH_PERFMON_EVENTSEL0    0x00000186
#define MSR_P6_PERFCTR0               0x000000c1
#define MSR_P6_EVNTSEL0               0x00000186
#define MSR_KNC_PERFCTR0              0x00000020
#define MSR_KNC_EVNTSEL0              0x00000028
#define MSR_P4_BPU_PERFCTR0           0x00000300
#define MSR_P4_BSU_ESCR0              0x000003a0

/* Long mode: EFER, the system-call entry registers and the segment bases. */
#define MSR_EFER                      0xc0000080
#define MSR_STAR                      0xc0000081
#define MSR_LSTAR                     0xc0000082
#define MSR_CSTAR                     0xc0000083
#define MSR_SYSCALL_MASK              0xc0000084
#define MSR_FS_BASE                   0xc0000100
#define MSR_GS_BASE                   0xc0000101
#define MSR_KERNEL_GS_BASE            0xc0000102
#define MSR_TSC_AUX                   0xc0000103

/* Machine-check internals shared by the core, set-up, pool and vendor files. */
#pragma once

#include <asm/mce.h>
#include <quarn/types.h>
#include <quarn/memory_hotplug.h>

/* Services of other subsystems (stand-ins in mce_shims.cpp, replaced by their owners). */
s64 ktime_get_real_seconds(void);
extern int crashing_cpu;
int cec_add_elem(u64 pfn);
int apei_write_mce(struct mce *m);
int set_mce_nospec(unsigned long pfn, bool unmap);

/* Inside the machine-check code. */
void mce_irq_work_queue(void);
void mce_irq_work_cb(void);
/* Waits until the records handed to the decoders so far went through them. */
void mce_flush_work(void);
void mce_work_trigger(void);
void mce_unmap_kpfn(struct mce *m);
void mce_set_fake_panic(int val);
int srao_decode_notifier(struct notifier_block *nb, unsigned long val, void *data);
void quirk_sandybridge_ifu(int bank, struct mce *m, struct pt_regs *regs);
extern void (*quirk_no_way_out)(int bank, struct mce *m, struct pt_regs *regs);
extern struct notifier_block first_nb, mce_srao_nb, mce_default_nb;
extern unsigned long mce_banks_ce_disabled;
DECLARE_PER_CPU(struct mce, mces_seen);
DECLARE_PER_CPU(unsigned int, mce_exception_count);
DECLARE_PER_CPU(unsigned int, mce_poll_count);

/* Configuration changes from sysfs and the per-CPU "machinecheck" devices. */
void mce_restart(void);
void mce_disable_cmci(void *data);
void mce_enable_ce(void *all);
int mce_sysfs_init(void);
int mce_device_create(unsigned int cpu);
void mce_device_remove(unsigned int cpu);

/* Trigger program path ("trigger" file). */
extern char mce_helper[128];
ssize_t mce_set_trigger(const char *buf, size_t size);
ssize_t mce_show_trigger(char *buf, size_t size);

/*
 * The vDSO: the small shared object the kernel maps into every program, with the data pages
 * ("vvar") below it that the time code keeps current.
 */
#pragma once
#include <quarn/types.h>

struct quarn_binprm;
struct mm_struct;

struct vdso_image {
	const void *data;	/* the image, page aligned */
	unsigned long size;	/* a multiple of the page size */
	unsigned long alt, alt_len;
	long sym_vvar_start;	/* negative: where the data area starts, from the image */
	long sym_vvar_page;
	long sym_pvclock_page;
	long sym_hvclock_page;
	long sym_VDSO32_NOTE_MASK;
	long sym___kernel_sigreturn;
	long sym___kernel_rt_sigreturn;
	long sym___kernel_vsyscall;
	long sym_int80_landing_pad;
};

extern const struct vdso_image vdso_image_64;
extern unsigned int vdso64_enabled;
/* The x32 image: the 64-bit sources built for x32 programs, under the same switch ("vdso="). */
extern const struct vdso_image vdso_image_x32;
/* The 32-bit image of ia32 programs, and its switch ("vdso32=", 0 or 1). */
extern const struct vdso_image vdso_image_32;
extern unsigned int vdso32_enabled;

/* Maps the vDSO into a new program (the ELF loader calls it); 0 or a negative error. */
[[nodiscard]] int arch_setup_additional_pages(struct quarn_binprm *bprm, int uses_interp);
[[nodiscard]] int map_vdso(const struct vdso_image *image, unsigned long addr);
[[nodiscard]] int map_vdso_once(const struct vdso_image *image, unsigned long addr);
/* Maps `image` at a random page in the window above the stack. */
[[nodiscard]] int map_vdso_randomized(const struct vdso_image *image);

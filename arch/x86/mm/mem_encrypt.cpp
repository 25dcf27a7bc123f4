/*
 * Memory encryption: inactive on the platforms we run on. The steps below keep their place in
 * the boot order and change nothing while the encryption mask is 0.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/bootsteps.h>
#include "mm_internal.h"

void mem_encrypt_init(void)
{
}

void sme_early_init(void)
{
}

/* The image has no section of decrypted data to give back. */
void mem_encrypt_free_decrypted_mem(void)
{
}

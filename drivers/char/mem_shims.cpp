/*
 * Stand-ins for services the memory devices use that other areas own; each is weak and the
 * owner's definition replaces it at link time.
 */
#include <quarn/kernel.h>
#include <quarn/fs.h>
#include <quarn/printk.h>


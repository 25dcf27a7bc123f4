/* Legacy asynchronous I/O: the hooks the rest of the kernel calls. */
#pragma once
#include <quarn/types.h>

struct kiocb;
struct mm_struct;

typedef int(kiocb_cancel_fn)(struct kiocb *);

/* Kills every context of an address space being torn down and waits for their requests. */
void exit_aio(struct mm_struct *mm);
/* Makes an asynchronous read or write cancellable through io_cancel. */
void kiocb_set_cancel_fn(struct kiocb *req, kiocb_cancel_fn *cancel);

/* Slots requested by all live contexts, and their limit (fs.aio-nr, fs.aio-max-nr). */
extern unsigned long aio_nr;
extern unsigned long aio_max_nr;

/*
 * The audit subsystem's record interface as its users see it: start a record of a type, append
 * to it, emit it. Without an audit subsystem every record start finds auditing off.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/gfp.h>
#include <quarn/compiler.h>

struct audit_context;
struct audit_buffer;

#define AUDIT_TTY 1319 /* Input on an administrative TTY */

/* Per-process terminal-input switches (signal_struct.audit_tty). */
#define AUDIT_TTY_ENABLE     0x01
#define AUDIT_TTY_LOG_PASSWD 0x02

extern int audit_enabled;

struct audit_buffer *audit_log_start(struct audit_context *ctx, gfp_t gfp_mask, int type);
__printf(2, 3) void audit_log_format(struct audit_buffer *ab, const char *fmt, ...);
void audit_log_untrustedstring(struct audit_buffer *ab, const char *string);
void audit_log_n_hex(struct audit_buffer *ab, const unsigned char *buf, size_t len);
void audit_log_end(struct audit_buffer *ab);
void audit_log_lost(const char *message);

static inline struct audit_context *audit_context(void)
{
	return nullptr;
}

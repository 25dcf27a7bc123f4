/*
 * Stand-ins for the audit subsystem's record interface, which terminal-input auditing writes
 * to; each is weak and the audit subsystem's definition replaces it at link time. Until then
 * auditing is off: records are never started and buffered input is discarded.
 */
#include <quarn/kernel.h>
#include <quarn/audit.h>

__weak int audit_enabled;

__weak struct audit_buffer *audit_log_start(struct audit_context *ctx, gfp_t gfp_mask, int type)
{
	return nullptr;
}

__weak void audit_log_format(struct audit_buffer *ab, const char *fmt, ...)
{
}

__weak void audit_log_untrustedstring(struct audit_buffer *ab, const char *string)
{
}

__weak void audit_log_n_hex(struct audit_buffer *ab, const unsigned char *buf, size_t len)
{
}

__weak void audit_log_end(struct audit_buffer *ab)
{
}

__weak void audit_log_lost(const char *message)
{
}

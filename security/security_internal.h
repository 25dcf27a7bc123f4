/*
 * The framework's start-up machinery, shared by security.cpp, the wrappers in hooks.cpp and the
 * in-kernel tests (which order fake module tables with it).
 */
#pragma once
#include <quarn/lsm_hooks.h>

/* Walk one hook list: the first-failure rule (int hooks) and the all rule (void hooks). */
#define call_void_hook(FUNC, ...)                                                                  \
	do {                                                                                       \
		struct security_hook_list *P;                                                      \
		hlist_for_each_entry(P, &security_hook_heads.FUNC, list)                           \
			P->hook.FUNC(__VA_ARGS__);                                                 \
	} while (0)

#define call_int_hook(FUNC, IRC, ...)                                                              \
	({                                                                                         \
		int RC = IRC;                                                                      \
		do {                                                                               \
			struct security_hook_list *P;                                              \
			hlist_for_each_entry(P, &security_hook_heads.FUNC, list) {                 \
				RC = P->hook.FUNC(__VA_ARGS__);                                    \
				if (RC != 0)                                                       \
					break;                                                     \
			}                                                                          \
		} while (0);                                                                       \
		RC;                                                                                \
	})

/* The display record at the head of every credential blob. */
struct lsm_one_hooks {
	char *lsm;
	union security_list_options secid_to_secctx;
	union security_list_options secctx_to_secid;
	union security_list_options socket_getpeersec_stream;
};

/* One ordering pass over a module table: what the boot options chose and what came of it. */
struct lsm_ordering {
	struct lsm_info *table;
	unsigned int count;
	const char *chosen_lsm_order;  /* "lsm=" */
	const char *chosen_major_lsm;  /* "security=" */
	bool debug;                    /* "lsm.debug" */
	struct lsm_info *exclusive;
	struct lsm_info **ordered;     /* count + 1 slots, null-terminated */
	unsigned int last;
};

extern int lsm_enabled_true;
extern int lsm_enabled_false;

/* Orders st->table by the options into st->ordered (allocated by the caller). */
void lsm_order_modules(struct lsm_ordering *st);
/* Prepares one module: enabled state, exclusive choice, blob offsets into *sizes. */
void lsm_prepare(struct lsm_ordering *st, struct lsm_info *lsm, struct lsm_blob_sizes *sizes);
bool lsm_is_enabled(const struct lsm_info *lsm);
/* Appends a name to a comma-separated list (a module that registers twice appears once). */
[[nodiscard]] int lsm_append_name(char **list, const char *name);

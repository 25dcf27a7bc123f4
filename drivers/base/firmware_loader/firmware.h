/* Internals shared by the firmware loader's file search and its sysfs fallback. */
#pragma once
#include <quarn/types.h>
#include <quarn/kref.h>
#include <quarn/list.h>
#include <quarn/completion.h>
#include <quarn/mutex.h>

struct device;
struct firmware;
struct page;

enum fw_opt : u32 {
	FW_OPT_UEVENT = 1U << 0,
	FW_OPT_NOWAIT = 1U << 1,
	FW_OPT_USERHELPER = 1U << 2,
	FW_OPT_NO_WARN = 1U << 3,
	FW_OPT_NOCACHE = 1U << 4,
	FW_OPT_NOFALLBACK = 1U << 5,
};

enum fw_status {
	FW_STATUS_UNKNOWN,
	FW_STATUS_LOADING,
	FW_STATUS_DONE,
	FW_STATUS_ABORTED,
};

struct fw_state {
	struct completion completion;
	enum fw_status status; /* guarded by fw_lock */
};

struct fw_priv {
	struct kref ref;
	struct list_head list; /* on fw_cache.head; guarded by fw_cache.lock */
	struct fw_state fw_st;
	void *data;
	size_t size;
	size_t allocated_size;
	const char *fw_name;
	/* The sysfs fallback: the image arrives in pages, mapped once the load is done. */
	bool is_paged_buf;
	bool need_uevent;
	struct page **pages;
	int nr_pages;
	int page_array_size;
	struct list_head pending_list; /* on pending_fw_head; guarded by fw_lock */
};

extern struct mutex fw_lock;

static inline bool fw_state_is_done(const struct fw_priv *fw_priv)
{
	return fw_priv->fw_st.status == FW_STATUS_DONE;
}

static inline bool fw_state_is_aborted(const struct fw_priv *fw_priv)
{
	return fw_priv->fw_st.status == FW_STATUS_ABORTED;
}

static inline bool fw_state_is_loading(const struct fw_priv *fw_priv)
{
	return fw_priv->fw_st.status == FW_STATUS_LOADING;
}

/* Under fw_lock: a final state, waking every waiter. */
void __fw_state_set_final(struct fw_priv *fw_priv, enum fw_status status);
int assign_fw(struct firmware *fw, struct device *device, u32 opt_flags);
void fw_free_paged_buf(struct fw_priv *fw_priv);
int fw_grow_paged_buf(struct fw_priv *fw_priv, int pages_needed);
int fw_map_paged_buf(struct fw_priv *fw_priv);

int firmware_fallback_sysfs(struct firmware *fw, const char *name, struct device *device, u32 opt_flags,
			    int ret);
void kill_pending_fw_fallback_reqs(bool only_kill_custom);
void fw_fallback_set_cache_timeout(void);
void fw_fallback_set_default_timeout(void);
int register_sysfs_loader(void);
void unregister_sysfs_loader(void);

/* The sleep cache: set up before the loader's initcall registers its notifiers. */
void fw_cache_init(void);
int fw_cache_register(void);

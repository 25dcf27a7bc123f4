/*
 * Text search with interchangeable algorithms: algorithms register an operations table by name,
 * users prepare a configuration for a pattern and search data delivered block by block.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/list.h>

struct module;
struct ts_config;

/* Load a missing algorithm's module ("ts_<name>") on demand. */
#define TS_AUTOLOAD 1

/* Search progress; cb belongs to the block source. */
struct ts_state {
	unsigned int offset;
	char cb[40];
};

struct ts_ops {
	const char *name;
	/* A new configuration with the algorithm's private data behind it, or an error pointer. */
	struct ts_config *(*init)(const void *pattern, unsigned int len, gfp_t gfp, int flags);
	/* Position of the next match, UINT_MAX for none. */
	unsigned int (*find)(struct ts_config *conf, struct ts_state *state);
	void (*destroy)(struct ts_config *conf);
	void *(*get_pattern)(struct ts_config *conf);
	unsigned int (*get_pattern_len)(struct ts_config *conf);
	struct module *owner;
	struct list_head list; /* guarded by ts_mod_lock */
};

struct ts_config {
	struct ts_ops *ops;
	int flags;
	/* Length of the next block (its start in *dst) after consumed bytes; 0 at the end. */
	unsigned int (*get_next_block)(unsigned int consumed, const u8 **dst, struct ts_config *conf,
				       struct ts_state *state);
	void (*finish)(struct ts_config *conf, struct ts_state *state);
};

/* The block source state of a search over one contiguous buffer, kept in ts_state::cb. */
struct ts_linear_state {
	unsigned int len;
	const void *data;
};
static_assert(sizeof(struct ts_linear_state) <= sizeof(((struct ts_state *)nullptr)->cb));

#define TS_PRIV_ALIGNTO 8
#define TS_PRIV_ALIGN(len) (((len) + TS_PRIV_ALIGNTO - 1) & ~(TS_PRIV_ALIGNTO - 1))

static inline void *ts_config_priv(struct ts_config *conf)
{
	return (u8 *)conf + TS_PRIV_ALIGN(sizeof(struct ts_config));
}

/* Continues a search from state->offset. */
static inline unsigned int textsearch_next(struct ts_config *conf, struct ts_state *state)
{
	unsigned int ret = conf->ops->find(conf, state);

	if (conf->finish)
		conf->finish(conf, state);
	return ret;
}

static inline unsigned int textsearch_find(struct ts_config *conf, struct ts_state *state)
{
	state->offset = 0;
	return textsearch_next(conf, state);
}

static inline void *textsearch_get_pattern(struct ts_config *conf)
{
	return conf->ops->get_pattern(conf);
}

static inline unsigned int textsearch_get_pattern_len(struct ts_config *conf)
{
	return conf->ops->get_pattern_len(conf);
}

/* 0; -EINVAL for a table missing a required operation; -EEXIST for a name already taken. */
[[nodiscard]] int textsearch_register(struct ts_ops *ops);
/* 0, or -ENOENT when ops was not registered. */
int textsearch_unregister(struct ts_ops *ops);
/* A configuration, or -EINVAL (empty pattern), -ENOENT (unknown algorithm) or init's error. */
struct ts_config *textsearch_prepare(const char *algo, const void *pattern, unsigned int len,
				     gfp_t gfp_mask, int flags);
/* Frees a configuration (waits for the general allocator). */
void textsearch_destroy(struct ts_config *conf);
/* The first match in data[0, len), or UINT_MAX. */
unsigned int textsearch_find_continuous(struct ts_config *conf, struct ts_state *state,
					const void *data, unsigned int len);

/* The block source of textsearch_find_continuous. */
unsigned int get_linear_data(unsigned int consumed, const u8 **dst, struct ts_config *conf,
			     struct ts_state *state);

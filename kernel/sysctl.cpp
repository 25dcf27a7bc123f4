/*
 * sysctl value handlers: each turns the variable behind a /proc/sys row into text on read and
 * parses text back into it on write. Handlers work on a kernel buffer that the /proc/sys file
 * layer filled from (or copies to) user space; `*lenp` is the bytes offered or room given on
 * entry and the bytes consumed or produced on return, `*ppos` the file position.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/sysctl.h>
#include <quarn/string.h>
#include <quarn/ctype.h>
#include <quarn/kstrtox.h>
#include <quarn/slab.h>
#include <quarn/bitmap.h>
#include <quarn/log2.h>
#include <quarn/jiffies.h>
#include <quarn/capability.h>
#include <quarn/jump_label.h>
#include <quarn/mutex.h>
#include <quarn/sched.h>
#include <quarn/printk.h>
#include <asm/param.h>

const int sysctl_vals[] = { 0, 1, INT_MAX };
int sysctl_writes_strict = SYSCTL_WRITES_STRICT;

#define TMPBUFLEN 22

static const char proc_wspace_sep[] = { ' ', '\t', '\n' };

/* Space, the control blanks 0x09..0x0d and 0xa0. */
static bool sysctl_isspace(char c)
{
	unsigned char u = (unsigned char)c;
	return u == ' ' || (u >= 0x09 && u <= 0x0d) || u == 0xa0;
}

static void proc_skip_spaces(char **buf, size_t *size)
{
	while (*size && sysctl_isspace(**buf)) {
		(*size)--;
		(*buf)++;
	}
}

static void proc_skip_char(char **buf, size_t *size, const char v)
{
	while (*size) {
		if (**buf != v)
			break;
		(*size)--;
		(*buf)++;
	}
}

/* Reads one number token; the next byte must be one of `tr` (reported in *tr_out). */
static int proc_get_long(char **buf, size_t *size, unsigned long *val, bool *neg, const char *perm_tr,
			 unsigned int perm_tr_len, char *tr)
{
	char tmp[TMPBUFLEN], *p = tmp;
	if (!*size)
		return -EINVAL;
	size_t len = min(*size, (size_t)(TMPBUFLEN - 1));
	memcpy(tmp, *buf, len);
	tmp[len] = 0;
	if (*p == '-' && *size > 1) {
		*neg = true;
		p++;
	} else {
		*neg = false;
	}
	if (!isdigit(*p))
		return -EINVAL;
	unsigned int base = 0;
	const char *s = _parse_integer_fixup_radix(p, &base);
	unsigned long long llval;
	unsigned int rv = _parse_integer(s, base, &llval);
	if (rv & KSTRTOX_OVERFLOW)
		return -EINVAL;
	if (rv == 0 && s != p) {
		/* "0x" with no digit after it: only the "0" was a number. */
		if (base == 16)
			return -EINVAL;
	}
	*val = (unsigned long)llval;
	p = (char *)s + rv;
	len = (size_t)(p - tmp);
	if (len == TMPBUFLEN - 1)
		return -EINVAL;
	if (len < *size && perm_tr_len && !memchr(perm_tr, *p, perm_tr_len))
		return -EINVAL;
	if (tr && (len < *size))
		*tr = *p;
	*buf += len;
	*size -= len;
	return 0;
}

static void proc_put_long(char **buf, size_t *size, unsigned long val, bool neg)
{
	char tmp[TMPBUFLEN], *p = tmp;
	snprintf(p, sizeof(tmp), "%s%lu", neg ? "-" : "", val);
	size_t len = strlen(tmp);
	if (len > *size)
		len = *size;
	memcpy(*buf, tmp, len);
	*size -= len;
	*buf += len;
}

static void proc_put_char(char **buf, size_t *size, char c)
{
	if (*size) {
		**buf = c;
		(*size)--;
		(*buf)++;
	}
}

/* Whether a write at a non-zero position is ignored (strict) or warned about once. */
static bool proc_first_pos_non_zero_ignore(loff_t *ppos, struct ctl_table *table)
{
	if (!*ppos)
		return false;
	switch (sysctl_writes_strict) {
	case SYSCTL_WRITES_STRICT:
		return true;
	case SYSCTL_WRITES_WARN: {
		static bool warned;
		if (!warned) {
			warned = true;
			pr_warn("%s wrote to %s when file position was not 0!\n"
				"This will not be supported in the future. To silence this\n"
				"warning, set kernel.sysctl_writes_strict = -1\n",
				current->comm, table->procname);
		}
		return false;
	}
	default:
		return false;
	}
}

int proc_dostring(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	if (write)
		proc_first_pos_non_zero_ignore(ppos, table);
	char *data = (char *)table->data;
	size_t maxlen = (size_t)table->maxlen;
	if (!data || !maxlen || !*lenp) {
		*lenp = 0;
		return 0;
	}
	if (write) {
		size_t len;
		if (sysctl_writes_strict == SYSCTL_WRITES_STRICT) {
			len = strnlen(data, maxlen);
			if (len > maxlen - 1)
				len = maxlen - 1;
			if ((size_t)*ppos > len)
				return 0;
			len = (size_t)*ppos;
		} else {
			len = 0;
		}
		*ppos += (loff_t)*lenp;
		const char *p = (const char *)buffer;
		size_t left = *lenp;
		while (left && len < maxlen - 1) {
			char c = *p++;
			left--;
			if (c == 0 || c == '\n')
				break;
			data[len++] = c;
		}
		data[len] = 0;
	} else {
		size_t len = strnlen(data, maxlen);
		if ((size_t)*ppos > len) {
			*lenp = 0;
			return 0;
		}
		data += *ppos;
		len -= (size_t)*ppos;
		if (len > *lenp)
			len = *lenp;
		if (len)
			memcpy(buffer, data, len);
		if (len < *lenp) {
			((char *)buffer)[len] = '\n';
			len++;
		}
		*lenp = len;
		*ppos += (loff_t)len;
	}
	return 0;
}

typedef int int_conv_t(bool *negp, unsigned long *lvalp, int *valp, int write, void *data);

/* An int as the sign and magnitude the conversions read and print. */
static unsigned long int_to_sign_mag(int val, bool *negp)
{
	*negp = val < 0;
	return val < 0 ? 0UL - (unsigned long)(long)val : (unsigned long)val;
}

static int do_proc_dointvec_conv(bool *negp, unsigned long *lvalp, int *valp, int write, void *data)
{
	if (write) {
		if (*negp) {
			if (*lvalp > (unsigned long)INT_MAX + 1)
				return -EINVAL;
			*valp = (int)(0UL - *lvalp);
		} else {
			if (*lvalp > (unsigned long)INT_MAX)
				return -EINVAL;
			*valp = (int)*lvalp;
		}
	} else {
		*lvalp = int_to_sign_mag(*valp, negp);
	}
	return 0;
}

static int __do_proc_dointvec(void *tbl_data, struct ctl_table *table, int write, void *buffer,
			      size_t *lenp, loff_t *ppos, int_conv_t *conv, void *data)
{
	int *i, vleft, first = 1, err = 0;
	size_t left;
	char *p;
	if (!tbl_data || !table->maxlen || !*lenp || (*ppos && !write)) {
		*lenp = 0;
		return 0;
	}
	i = (int *)tbl_data;
	vleft = table->maxlen / (int)sizeof(*i);
	left = *lenp;
	if (!conv)
		conv = do_proc_dointvec_conv;
	if (write) {
		if (proc_first_pos_non_zero_ignore(ppos, table))
			goto out;
		if (left > PAGE_SIZE - 1)
			left = PAGE_SIZE - 1;
	}
	p = (char *)buffer;

	for (; left && vleft--; i++, first = 0) {
		unsigned long lval;
		bool neg;
		if (write) {
			proc_skip_spaces(&p, &left);
			if (!left)
				break;
			err = proc_get_long(&p, &left, &lval, &neg, proc_wspace_sep,
					    sizeof(proc_wspace_sep), nullptr);
			if (err)
				break;
			if (conv(&neg, &lval, i, 1, data)) {
				err = -EINVAL;
				break;
			}
		} else {
			if (conv(&neg, &lval, i, 0, data)) {
				err = -EINVAL;
				break;
			}
			if (!first)
				proc_put_char(&p, &left, '\t');
			proc_put_long(&p, &left, lval, neg);
		}
	}
	if (!write && !first && left && !err)
		proc_put_char(&p, &left, '\n');
	if (write && !err && left)
		proc_skip_spaces(&p, &left);
	if (write && first)
		return err ? err : -EINVAL;
	*lenp -= left;
out:
	*ppos += (loff_t)*lenp;
	return err;
}

static int do_proc_dointvec(struct ctl_table *table, int write, void *buffer, size_t *lenp,
			    loff_t *ppos, int_conv_t *conv, void *data)
{
	return __do_proc_dointvec(table->data, table, write, buffer, lenp, ppos, conv, data);
}

int proc_dointvec(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	return do_proc_dointvec(table, write, buffer, lenp, ppos, nullptr, nullptr);
}

struct do_proc_dointvec_minmax_conv_param {
	int *min;
	int *max;
};

static int do_proc_dointvec_minmax_conv(bool *negp, unsigned long *lvalp, int *valp, int write,
					void *data)
{
	struct do_proc_dointvec_minmax_conv_param *param =
		(struct do_proc_dointvec_minmax_conv_param *)data;
	int tmp;
	int ret = do_proc_dointvec_conv(negp, lvalp, write ? &tmp : valp, write, nullptr);
	if (ret)
		return ret;
	if (write) {
		if ((param->min && *param->min > tmp) || (param->max && *param->max < tmp))
			return -EINVAL;
		*valp = tmp;
	}
	return 0;
}

int proc_dointvec_minmax(struct ctl_table *table, int write, void *buffer, size_t *lenp,
			 loff_t *ppos)
{
	struct do_proc_dointvec_minmax_conv_param param = {
		(int *)table->extra1,
		(int *)table->extra2,
	};
	return do_proc_dointvec(table, write, buffer, lenp, ppos, do_proc_dointvec_minmax_conv,
				&param);
}

typedef int uint_conv_t(unsigned long *lvalp, unsigned int *valp, int write, void *data);

static int do_proc_douintvec_conv(unsigned long *lvalp, unsigned int *valp, int write, void *data)
{
	if (write) {
		if (*lvalp > UINT_MAX)
			return -EINVAL;
		*valp = (unsigned int)*lvalp;
	} else {
		*lvalp = *valp;
	}
	return 0;
}

static int do_proc_douintvec(struct ctl_table *table, int write, void *buffer, size_t *lenp,
			     loff_t *ppos, uint_conv_t *conv, void *data)
{
	unsigned int *i = (unsigned int *)table->data;
	if (!i || !table->maxlen || !*lenp || (*ppos && !write)) {
		*lenp = 0;
		return 0;
	}
	unsigned int vleft = (unsigned int)table->maxlen / sizeof(*i);
	if (vleft != 1) {
		*lenp = 0;
		return -EINVAL;
	}
	if (!conv)
		conv = do_proc_douintvec_conv;
	size_t left = *lenp;
	char *p = (char *)buffer;
	unsigned long lval;
	bool neg;
	if (write) {
		if (proc_first_pos_non_zero_ignore(ppos, table)) {
			*ppos += (loff_t)*lenp;
			return 0;
		}
		if (left > PAGE_SIZE - 1)
			left = PAGE_SIZE - 1;
		proc_skip_spaces(&p, &left);
		if (!left)
			return -EINVAL;
		int err = proc_get_long(&p, &left, &lval, &neg, proc_wspace_sep,
					sizeof(proc_wspace_sep), nullptr);
		if (err || neg)
			return -EINVAL;
		if (conv(&lval, i, 1, data))
			return -EINVAL;
		/* The whole count is consumed and the position stays where it was. */
		return 0;
	}
	if (conv(&lval, i, 0, data)) {
		*lenp = 0;
		return -EINVAL;
	}
	proc_put_long(&p, &left, lval, false);
	if (left)
		proc_put_char(&p, &left, '\n');
	*lenp -= left;
	*ppos += (loff_t)*lenp;
	return 0;
}

int proc_douintvec(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	return do_proc_douintvec(table, write, buffer, lenp, ppos, nullptr, nullptr);
}

struct do_proc_douintvec_minmax_conv_param {
	unsigned int *min;
	unsigned int *max;
};

static int do_proc_douintvec_minmax_conv(unsigned long *lvalp, unsigned int *valp, int write,
					 void *data)
{
	struct do_proc_douintvec_minmax_conv_param *param =
		(struct do_proc_douintvec_minmax_conv_param *)data;
	if (write) {
		if (*lvalp > UINT_MAX)
			return -EINVAL;
		unsigned int tmp = (unsigned int)*lvalp;
		if ((param->min && *param->min > tmp) || (param->max && *param->max < tmp))
			return -EINVAL;
		*valp = tmp;
		return 0;
	}
	return do_proc_douintvec_conv(lvalp, valp, write, nullptr);
}

int proc_douintvec_minmax(struct ctl_table *table, int write, void *buffer, size_t *lenp,
			  loff_t *ppos)
{
	struct do_proc_douintvec_minmax_conv_param param = {
		(unsigned int *)table->extra1,
		(unsigned int *)table->extra2,
	};
	return do_proc_douintvec(table, write, buffer, lenp, ppos, do_proc_douintvec_minmax_conv,
				 &param);
}

static int do_proc_dopipe_max_size_conv(unsigned long *lvalp, unsigned int *valp, int write,
					void *data)
{
	if (write) {
		if (*lvalp > (1UL << 31))
			return -EINVAL;
		unsigned long v = *lvalp ? roundup_pow_of_two(max(*lvalp, PAGE_SIZE)) : 0;
		if (!v)
			return -EINVAL;
		*valp = (unsigned int)v;
		return 0;
	}
	*lvalp = *valp;
	return 0;
}

int proc_dopipe_max_size(struct ctl_table *table, int write, void *buffer, size_t *lenp,
			 loff_t *ppos)
{
	return do_proc_douintvec(table, write, buffer, lenp, ppos, do_proc_dopipe_max_size_conv,
				 nullptr);
}

static int __do_proc_doulongvec_minmax(void *data, struct ctl_table *table, int write,
				       void *buffer, size_t *lenp, loff_t *ppos,
				       unsigned long convmul, unsigned long convdiv)
{
	unsigned long *i, *min, *max;
	int vleft, first = 1, err = 0;
	size_t left;
	char *p;
	if (!data || !table->maxlen || !*lenp || (*ppos && !write)) {
		*lenp = 0;
		return 0;
	}
	i = (unsigned long *)data;
	min = (unsigned long *)table->extra1;
	max = (unsigned long *)table->extra2;
	vleft = table->maxlen / (int)sizeof(unsigned long);
	left = *lenp;
	if (write) {
		if (proc_first_pos_non_zero_ignore(ppos, table))
			goto out;
		if (left > PAGE_SIZE - 1)
			left = PAGE_SIZE - 1;
	}
	p = (char *)buffer;
	for (; left && vleft--; i++, first = 0) {
		unsigned long val;
		if (write) {
			bool neg;
			proc_skip_spaces(&p, &left);
			if (!left)
				break;
			err = proc_get_long(&p, &left, &val, &neg, proc_wspace_sep,
					    sizeof(proc_wspace_sep), nullptr);
			if (err)
				break;
			if (neg)
				continue;
			val = convmul * val / convdiv;
			if ((min && val < *min) || (max && val > *max)) {
				err = -EINVAL;
				break;
			}
			*i = val;
		} else {
			val = convdiv * (*i) / convmul;
			if (!first)
				proc_put_char(&p, &left, '\t');
			proc_put_long(&p, &left, val, false);
		}
	}
	if (!write && !first && left && !err)
		proc_put_char(&p, &left, '\n');
	if (write && !err)
		proc_skip_spaces(&p, &left);
	if (write && first)
		return err ? err : -EINVAL;
	*lenp -= left;
out:
	*ppos += (loff_t)*lenp;
	return err;
}

int proc_doulongvec_minmax(struct ctl_table *table, int write, void *buffer, size_t *lenp,
			   loff_t *ppos)
{
	return __do_proc_doulongvec_minmax(table->data, table, write, buffer, lenp, ppos, 1, 1);
}

int proc_doulongvec_ms_jiffies_minmax(struct ctl_table *table, int write, void *buffer,
				      size_t *lenp, loff_t *ppos)
{
	return __do_proc_doulongvec_minmax(table->data, table, write, buffer, lenp, ppos, HZ, 1000);
}

static int do_proc_dointvec_jiffies_conv(bool *negp, unsigned long *lvalp, int *valp, int write,
					 void *data)
{
	if (write) {
		if (*lvalp > (unsigned long)(INT_MAX / HZ))
			return 1;
		*valp = *negp ? -(int)(*lvalp * HZ) : (int)(*lvalp * HZ);
	} else {
		unsigned long lval = int_to_sign_mag(*valp, negp);
		*lvalp = lval / HZ;
	}
	return 0;
}

static int do_proc_dointvec_userhz_jiffies_conv(bool *negp, unsigned long *lvalp, int *valp,
						int write, void *data)
{
	if (write) {
		if (USER_HZ < HZ && *lvalp > (unsigned long)(LONG_MAX / HZ) * USER_HZ)
			return 1;
		*valp = (int)clock_t_to_jiffies(*negp ? 0UL - *lvalp : *lvalp);
	} else {
		unsigned long lval = int_to_sign_mag(*valp, negp);
		*lvalp = (unsigned long)jiffies_to_clock_t(lval);
	}
	return 0;
}

static int do_proc_dointvec_ms_jiffies_conv(bool *negp, unsigned long *lvalp, int *valp,
					    int write, void *data)
{
	if (write) {
		unsigned long jif = msecs_to_jiffies(*negp ? 0U - (unsigned int)*lvalp
							   : (unsigned int)*lvalp);
		if (jif > INT_MAX)
			return 1;
		*valp = (int)jif;
	} else {
		unsigned long lval = int_to_sign_mag(*valp, negp);
		*lvalp = jiffies_to_msecs(lval);
	}
	return 0;
}

int proc_dointvec_jiffies(struct ctl_table *table, int write, void *buffer, size_t *lenp,
			  loff_t *ppos)
{
	return do_proc_dointvec(table, write, buffer, lenp, ppos, do_proc_dointvec_jiffies_conv,
				nullptr);
}

int proc_dointvec_userhz_jiffies(struct ctl_table *table, int write, void *buffer, size_t *lenp,
				 loff_t *ppos)
{
	return do_proc_dointvec(table, write, buffer, lenp, ppos,
				do_proc_dointvec_userhz_jiffies_conv, nullptr);
}

int proc_dointvec_ms_jiffies(struct ctl_table *table, int write, void *buffer, size_t *lenp,
			     loff_t *ppos)
{
	return do_proc_dointvec(table, write, buffer, lenp, ppos, do_proc_dointvec_ms_jiffies_conv,
				nullptr);
}

int proc_do_large_bitmap(struct ctl_table *table, int write, void *buffer, size_t *lenp,
			 loff_t *ppos)
{
	int err = 0;
	size_t left = *lenp;
	unsigned long bitmap_len = (unsigned long)table->maxlen;
	unsigned long *bitmap = *(unsigned long **)table->data;
	unsigned long *tmp_bitmap = nullptr;
	char tr_a[] = { '-', ',', '\n' }, tr_b[] = { ',', '\n', 0 }, c;

	if (!bitmap || !bitmap_len || !left || (*ppos && !write)) {
		*lenp = 0;
		return 0;
	}
	if (write) {
		char *p = (char *)buffer;
		size_t skipped = 0;
		if (left > PAGE_SIZE - 1) {
			left = PAGE_SIZE - 1;
			skipped = *lenp - left;
		}
		tmp_bitmap = (unsigned long *)kcalloc(BITS_TO_LONGS(bitmap_len), sizeof(unsigned long), GFP_KERNEL);
		if (!tmp_bitmap)
			return -ENOMEM;
		proc_skip_char(&p, &left, '\n');
		while (!err && left) {
			unsigned long val_a, val_b;
			bool neg;
			size_t saved_left;
			saved_left = left;
			err = proc_get_long(&p, &left, &val_a, &neg, tr_a, sizeof(tr_a), &c);
			if ((left <= 1) && skipped) {
				left = saved_left;
				break;
			}
			if (err)
				break;
			if (val_a >= bitmap_len || neg) {
				err = -EINVAL;
				break;
			}
			val_b = val_a;
			if (left) {
				p++;
				left--;
			}
			if (c == '-') {
				err = proc_get_long(&p, &left, &val_b, &neg, tr_b, sizeof(tr_b), &c);
				if ((left <= 1) && skipped) {
					left = saved_left;
					break;
				}
				if (err)
					break;
				if (val_b >= bitmap_len || neg || val_a > val_b) {
					err = -EINVAL;
					break;
				}
				if (left) {
					p++;
					left--;
				}
			}
			bitmap_set(tmp_bitmap, (unsigned int)val_a, (unsigned int)(val_b - val_a + 1));
			proc_skip_char(&p, &left, '\n');
		}
		left += skipped;
	} else {
		char *p = (char *)buffer;
		unsigned long bit_a, bit_b = 0;
		bool first = true;
		while (left) {
			bit_a = find_next_bit(bitmap, bitmap_len, bit_b);
			if (bit_a >= bitmap_len)
				break;
			bit_b = find_next_zero_bit(bitmap, bitmap_len, bit_a + 1) - 1;
			if (!first)
				proc_put_char(&p, &left, ',');
			proc_put_long(&p, &left, bit_a, false);
			if (bit_a != bit_b) {
				proc_put_char(&p, &left, '-');
				proc_put_long(&p, &left, bit_b, false);
			}
			first = false;
			bit_b++;
		}
		proc_put_char(&p, &left, '\n');
	}
	if (!err) {
		if (write) {
			if (*ppos)
				bitmap_or(bitmap, bitmap, tmp_bitmap, (unsigned int)bitmap_len);
			else
				bitmap_copy(bitmap, tmp_bitmap, (unsigned int)bitmap_len);
		}
		*lenp -= left;
		*ppos += (loff_t)*lenp;
	}
	kfree(tmp_bitmap);
	return err;
}

int proc_dointvec_minmax_sysadmin(struct ctl_table *table, int write, void *buffer, size_t *lenp,
				  loff_t *ppos)
{
	if (write && !capable(CAP_SYS_ADMIN))
		return -EPERM;
	return proc_dointvec_minmax(table, write, buffer, lenp, ppos);
}

int proc_taint(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	struct ctl_table t;
	unsigned long tmptaint = get_taint();
	if (write && !capable(CAP_SYS_ADMIN))
		return -EPERM;
	t = *table;
	t.data = &tmptaint;
	int err = proc_doulongvec_minmax(&t, write, buffer, lenp, ppos);
	if (err < 0)
		return err;
	if (write) {
		for (int i = 0; i < BITS_PER_LONG && tmptaint >> i; i++)
			if ((tmptaint >> i) & 1)
				add_taint((unsigned int)i, LOCKDEP_STILL_OK);
	}
	return err;
}

int proc_do_static_key(struct ctl_table *table, int write, void *buffer, size_t *lenp,
		       loff_t *ppos)
{
	static DEFINE_MUTEX(static_key_mutex);
	struct static_key *key = (struct static_key *)table->data;
	int val;
	struct ctl_table tmp = {
		.data = &val,
		.maxlen = sizeof(val),
		.mode = table->mode,
		.extra1 = SYSCTL_ZERO,
		.extra2 = SYSCTL_ONE,
	};
	if (write && !capable(CAP_SYS_ADMIN))
		return -EPERM;
	mutex_lock(&static_key_mutex);
	val = static_key_count(key) > 0;
	int ret = proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);
	if (write && !ret) {
		if (val)
			static_key_enable(key);
		else
			static_key_disable(key);
	}
	mutex_unlock(&static_key_mutex);
	return ret;
}

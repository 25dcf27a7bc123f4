/*
 * Typed mount parameters: a file system lists its options with their types once, and fs_parse
 * matches a parameter against that list, converts its value and reports the option number.
 * The validators check such lists (and constant tables) when a file system registers.
 */
#include <quarn/kernel.h>
#include <quarn/fs.h>
#include <quarn/fs_context.h>
#include <quarn/fs_parser.h>
#include <quarn/namei.h>
#include <quarn/path.h>
#include <quarn/string.h>
#include <quarn/err.h>
#include <quarn/printk.h>

static const struct constant_table bool_names[] = {
	{ "0", false }, { "1", true }, { "false", false },
	{ "no", false }, { "true", true }, { "yes", true },
};

static const struct fs_parameter_spec *fs_lookup_key(const struct fs_parameter_description *desc,
						     const char *name)
{
	if (!desc->specs)
		return nullptr;
	for (const struct fs_parameter_spec *p = desc->specs; p->name; p++)
		if (strcmp(p->name, name) == 0)
			return p;
	return nullptr;
}

int fs_parse(struct fs_context *fc, const struct fs_parameter_description *desc,
	     struct fs_parameter *param, struct fs_parse_result *result)
{
	result->has_value = !!param->string;
	result->negated = false;
	result->uint_64 = 0;

	const struct fs_parameter_spec *p = fs_lookup_key(desc, param->key);
	if (!p) {
		/* "noxxx" may negate an option that says so, if it came without a value. */
		if (result->has_value || param->key[0] != 'n' || param->key[1] != 'o' ||
		    !param->key[2])
			return -ENOPARAM;
		p = fs_lookup_key(desc, param->key + 2);
		if (!p || !(p->flags & fs_param_neg_with_no))
			return -ENOPARAM;
		result->boolean = false;
		result->negated = true;
	}

	if (p->flags & fs_param_deprecated)
		logfc(fc ? fc->log : nullptr, nullptr, 'w', "%s: Deprecated parameter '%s'",
		      desc->name, param->key);

	if (result->negated)
		return p->opt;

	bool bad = false;
	switch (p->type) {
	case __fs_param_wasnt_defined:
		return -EINVAL;
	case fs_param_is_u32:
	case fs_param_is_u32_octal:
	case fs_param_is_u32_hex:
	case fs_param_is_s32:
	case fs_param_is_u64:
	case fs_param_is_enum:
	case fs_param_is_string:
		if (param->type != fs_value_is_string)
			bad = true;
		else if (!result->has_value) {
			if (!(p->flags & fs_param_v_optional))
				bad = true;
			else
				return p->opt;
		}
		break;
	default:
		break;
	}
	if (bad)
		goto bad_value;

	switch (p->type) {
	case fs_param_is_flag:
		if (param->type != fs_value_is_flag &&
		    (param->type != fs_value_is_string || result->has_value))
			return invalf(fc, "%s: Unexpected value for '%s'", desc->name, param->key);
		result->boolean = true;
		return p->opt;
	case fs_param_is_bool: {
		if (param->type == fs_value_is_flag) {
			result->boolean = true;
			return p->opt;
		}
		if (param->type != fs_value_is_string)
			goto bad_value;
		if (param->size == 0) {
			result->boolean = true;
			return p->opt;
		}
		int b = __lookup_constant(bool_names, ARRAY_SIZE(bool_names), param->string, -1);
		if (b < 0)
			goto bad_value;
		result->boolean = b;
		return p->opt;
	}
	case fs_param_is_u32:
		if (kstrtouint(param->string, 0, &result->uint_32) < 0)
			goto bad_value;
		return p->opt;
	case fs_param_is_u32_octal:
		if (kstrtouint(param->string, 8, &result->uint_32) < 0)
			goto bad_value;
		return p->opt;
	case fs_param_is_u32_hex:
		if (kstrtouint(param->string, 16, &result->uint_32) < 0)
			goto bad_value;
		return p->opt;
	case fs_param_is_s32:
		if (kstrtoint(param->string, 0, &result->int_32) < 0)
			goto bad_value;
		return p->opt;
	case fs_param_is_u64: {
		unsigned long long v;
		if (kstrtoull(param->string, 0, &v) < 0)
			goto bad_value;
		result->uint_64 = v;
		return p->opt;
	}
	case fs_param_is_enum:
		for (const struct fs_parameter_enum *e = desc->enums; e && e->name[0]; e++) {
			if (e->opt == p->opt && strcmp(e->name, param->string) == 0) {
				result->uint_32 = e->value;
				return p->opt;
			}
		}
		goto bad_value;
	case fs_param_is_string:
		return p->opt;
	case fs_param_is_blob:
		if (param->type != fs_value_is_blob)
			goto bad_value;
		return p->opt;
	case fs_param_is_fd:
		switch (param->type) {
		case fs_value_is_string:
			if (!result->has_value || kstrtouint(param->string, 0, &result->uint_32) < 0)
				goto bad_value;
			break;
		case fs_value_is_file:
			result->uint_32 = param->dirfd;
			break;
		default:
			goto bad_value;
		}
		if (result->uint_32 > INT_MAX)
			goto bad_value;
		return p->opt;
	case fs_param_is_blockdev:
	case fs_param_is_path:
		return p->opt;
	default:
		/* A type the validator lets through cannot get here. */
		BUG();
	}

bad_value:
	return invalf(fc, "%s: Bad value for '%s'", desc->name, param->key);
}

int fs_lookup_param(struct fs_context *fc, struct fs_parameter *param, bool want_bdev,
		    struct path *path)
{
	struct filename *f;
	bool put_f;
	unsigned int flags = 0;

	switch (param->type) {
	case fs_value_is_string:
		f = getname_kernel(param->string);
		if (IS_ERR(f))
			return PTR_ERR(f);
		put_f = true;
		break;
	case fs_value_is_filename_empty:
		flags = ND_EMPTY;
		[[fallthrough]];
	case fs_value_is_filename:
		f = param->name;
		put_f = false;
		break;
	default:
		return invalf(fc, "%s: not usable as path", param->key);
	}

	int ret = filename_lookup(param->dirfd, f, flags, path, nullptr);
	if (ret < 0) {
		errorf(fc, "%s: Lookup failure for '%s'", param->key, f->name);
		goto out;
	}
	if (want_bdev && !S_ISBLK(d_backing_inode(path->dentry)->i_mode)) {
		path_put(path);
		path->dentry = nullptr;
		path->mnt = nullptr;
		errorf(fc, "%s: Non-blockdev passed as '%s'", param->key, f->name);
		ret = -ENOTBLK;
	}
out:
	if (put_f)
		putname(f);
	return ret;
}

bool validate_constant_table(const struct constant_table *tbl, size_t tbl_size, int low,
			     int high, int special)
{
	if (tbl_size == 0) {
		pr_warn("VALIDATE C-TBL: Empty\n");
		return true;
	}
	bool good = true;
	for (size_t i = 0; i < tbl_size; i++) {
		if (!tbl[i].name) {
			pr_err("VALIDATE C-TBL[%zu]: Null\n", i);
			good = false;
		}
		if (i > 0 && tbl[i].name) {
			/* Compare with the last entry that had a name. */
			size_t j = i;
			while (j > 0 && !tbl[j - 1].name)
				j--;
			if (j > 0) {
				int c = strcmp(tbl[j - 1].name, tbl[i].name);
				if (c == 0) {
					pr_err("VALIDATE C-TBL[%zu]: Duplicate %s\n", i, tbl[i].name);
					good = false;
				} else if (c > 0) {
					pr_err("VALIDATE C-TBL[%zu]: Missorted %s>=%s\n", i,
					       tbl[j - 1].name, tbl[i].name);
					good = false;
				}
			}
		}
		if (tbl[i].value != special && (tbl[i].value < low || tbl[i].value > high)) {
			pr_err("VALIDATE C-TBL[%zu]: %s->%d const out of range (%d-%d)\n", i,
			       tbl[i].name, tbl[i].value, low, high);
			good = false;
		}
	}
	return good;
}

bool fs_validate_description(const struct fs_parameter_description *desc)
{
	const char *name = desc->name;
	bool good = true;

	pr_notice("*** VALIDATE %s ***\n", name);
	if (!name[0]) {
		pr_err("VALIDATE Parser: No name\n");
		name = "Unknown";
		good = false;
	}

	const struct fs_parameter_spec *param;
	bool enums = false;
	if (desc->specs) {
		for (param = desc->specs; param->name; param++) {
			if (param->type == __fs_param_wasnt_defined ||
			    param->type >= nr__fs_parameter_type) {
				pr_err("VALIDATE %s: PARAM[%s] Bad type %u\n", name, param->name,
				       (unsigned int)param->type);
				good = false;
			}
			if (param->type == fs_param_is_enum)
				enums = true;
			for (const struct fs_parameter_spec *p2 = desc->specs; p2 < param; p2++) {
				if (strcmp(param->name, p2->name) == 0) {
					pr_err("VALIDATE %s: PARAM[%s]: Duplicate\n", name,
					       param->name);
					good = false;
				}
			}
		}
	}

	if (desc->enums) {
		if (!desc->specs || !desc->specs->name) {
			pr_err("VALIDATE %s: Enum table but no parameters\n", name);
			return false;
		}
		if (!enums) {
			pr_err("VALIDATE %s: Enum table but no enum-type values\n", name);
			return false;
		}
		for (const struct fs_parameter_enum *e = desc->enums; e->name[0]; e++) {
			for (param = desc->specs; param->name; param++) {
				if (param->opt == e->opt && param->type != fs_param_is_enum) {
					pr_err("VALIDATE %s: e[%tu] enum val for %s\n", name,
					       e - desc->enums, param->name);
					good = false;
				}
			}
		}
		for (param = desc->specs; param->name; param++) {
			if (param->type != fs_param_is_enum)
				continue;
			bool found = false;
			for (const struct fs_parameter_enum *e = desc->enums; e->name[0]; e++) {
				if (e->opt == param->opt) {
					found = true;
					break;
				}
			}
			if (!found) {
				pr_err("VALIDATE %s: PARAM[%s] enum with no values\n", name,
				       param->name);
				good = false;
			}
		}
	} else if (enums) {
		pr_err("VALIDATE %s: enum-type values, but no enum table\n", name);
		good = false;
	}
	return good;
}

/*
 * Page initialisation switches: zeroing on allocation or on free, and page poisoning (the
 * poison value is zero here, so poisoned free pages are zeroed pages as well).
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/string.h>
#include <quarn/kstrtox.h>
#include <quarn/mm.h>

bool init_on_alloc = true;
bool init_on_free;
/* The debug configuration poisons freed pages unless "page_poison=0" says otherwise. */
#ifdef CONFIG_PAGE_POISONING_ON
static bool want_page_poisoning = true;
#else
static bool want_page_poisoning;
#endif
DEFINE_STATIC_KEY_FALSE(page_poisoning_key);

#ifdef CONFIG_PAGE_POISONING_ON
bool page_poisoning_enabled(void)
{
	return want_page_poisoning;
}
#endif

static int __init early_init_on_alloc(char *buf)
{
	bool bool_result;

	if (!buf)
		return -EINVAL;
	int ret = kstrtobool(buf, &bool_result);
	if (ret)
		return ret;
	if (bool_result && page_poisoning_enabled())
		pr_info("mem auto-init: CONFIG_PAGE_POISONING is on, will take precedence over init_on_alloc\n");
	init_on_alloc = bool_result;
	return 0;
}
early_param("init_on_alloc", early_init_on_alloc);

static int __init early_init_on_free(char *buf)
{
	bool bool_result;

	if (!buf)
		return -EINVAL;
	int ret = kstrtobool(buf, &bool_result);
	if (ret)
		return ret;
	if (bool_result && page_poisoning_enabled())
		pr_info("mem auto-init: CONFIG_PAGE_POISONING is on, will take precedence over init_on_free\n");
	init_on_free = bool_result;
	return 0;
}
early_param("init_on_free", early_init_on_free);

static int __init early_page_poison_param(char *buf)
{
	if (!buf)
		return -EINVAL;
	int ret = kstrtobool(buf, &want_page_poisoning);
	if (ret)
		return ret;
	if (want_page_poisoning)
		static_branch_enable(&page_poisoning_key);
	else
		static_branch_disable(&page_poisoning_key);
	return 0;
}
early_param("page_poison", early_page_poison_param);

void clear_highpage(struct page *page)
{
	memset(page_address(page), 0, PAGE_SIZE);
}

/* Freed pages are overwritten with the poison byte; allocation writes nothing. */
void kernel_poison_pages(struct page *page, int numpages, int enable)
{
	if (!page_poisoning_enabled() || enable)
		return;
	for (int i = 0; i < numpages; i++)
		memset(page_address(page + i), 0x00, PAGE_SIZE);
}

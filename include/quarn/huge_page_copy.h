/*
 * Clearing and copying the sub-pages of a huge page around a faulting address (mm/huge_page_copy.cpp).
 * Each may sleep between sub-pages.
 */
#pragma once
#include <quarn/mm.h>

/*
 * Calls process_subpage for every sub-page of the huge page that holds addr_hint: the far ones
 * first, the target sub-page last, its neighbours just before it.
 */
void process_huge_page(unsigned long addr_hint, unsigned int pages_per_huge_page,
		       void (*process_subpage)(unsigned long addr, int idx, void *arg), void *arg);
void clear_huge_page(struct page *page, unsigned long addr_hint, unsigned int pages_per_huge_page);
void copy_user_huge_page(struct page *dst, struct page *src, unsigned long addr_hint,
			 struct vm_area_struct *vma, unsigned int pages_per_huge_page);
/* Copies from user memory into the sub-pages in order; returns the bytes not copied. */
long copy_huge_page_from_user(struct page *dst_page, user_ptr<const void> usr_src,
			      unsigned int pages_per_huge_page, bool allow_pagefault);

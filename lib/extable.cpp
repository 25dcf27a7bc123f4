/* Exception tables: sorting by instruction address and binary search. */
#include <quarn/kernel.h>
#include <quarn/extable.h>

/* Compare by absolute instruction address: comparisons, never a subtraction that can overflow. */
static int cmp_ex_sort(const struct exception_table_entry *a, const struct exception_table_entry *b)
{
	unsigned long x = ex_insn_addr(a), y = ex_insn_addr(b);
	return x > y ? 1 : x < y ? -1 : 0;
}

static int cmp_ex_search(unsigned long key, const struct exception_table_entry *e)
{
	unsigned long a = ex_insn_addr(e);
	return key > a ? 1 : key < a ? -1 : 0;
}

/*
 * Exchange two entries. Their fields are relative to their own addresses, so each field is
 * corrected by the distance its entry moved and still reaches the same target.
 */
void swap_ex(struct exception_table_entry *a, struct exception_table_entry *b)
{
	int delta = (int)((char *)b - (char *)a);
	struct exception_table_entry tmp = *a;
	a->insn = b->insn + delta;
	a->fixup = b->fixup + delta;
	a->handler = b->handler + delta;
	b->insn = tmp.insn - delta;
	b->fixup = tmp.fixup - delta;
	b->handler = tmp.handler - delta;
}

/* Heap sort: no allocation, bounded stack, fine for a table sorted once. */
void sort_extable(struct exception_table_entry *start, struct exception_table_entry *finish)
{
	size_t n = finish - start;
	if (n < 2)
		return;
	auto sift_down = [start](size_t root, size_t end) {
		for (;;) {
			size_t child = 2 * root + 1;
			if (child >= end)
				return;
			if (child + 1 < end && cmp_ex_sort(&start[child], &start[child + 1]) < 0)
				child++;
			if (cmp_ex_sort(&start[root], &start[child]) >= 0)
				return;
			swap_ex(&start[root], &start[child]);
			root = child;
		}
	};
	for (size_t i = n / 2; i-- > 0;)
		sift_down(i, n);
	for (size_t end = n - 1; end > 0; end--) {
		swap_ex(&start[0], &start[end]);
		sift_down(0, end);
	}
}

const struct exception_table_entry *search_extable(const struct exception_table_entry *base,
						   size_t num, unsigned long value)
{
	while (num) {
		const struct exception_table_entry *mid = base + num / 2;
		int c = cmp_ex_search(value, mid);
		if (c == 0)
			return mid;
		if (c > 0) {
			base = mid + 1;
			num -= num / 2 + 1;
		} else {
			num /= 2;
		}
	}
	return nullptr;
}

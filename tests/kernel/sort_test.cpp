/* Heapsort against a plain insertion sort, for several element sizes and input shapes. */
#include <quarn/ktest.h>
#include <quarn/sort.h>

static int cmp_calls;

static int cmp_int(const void *a, const void *b)
{
	cmp_calls++;
	int x = *(const int *)a, y = *(const int *)b;
	return x < y ? -1 : x > y;
}

/* Elements of a given size whose key is their first 4 bytes (the rest is payload). */
template <size_t N> struct elem {
	u32 key;
	u8 payload[N - 4];
};

template <size_t N> static int cmp_elem(const void *a, const void *b)
{
	u32 x = ((const elem<N> *)a)->key, y = ((const elem<N> *)b)->key;
	return x < y ? -1 : x > y;
}

static int cmp_desc_r(const void *a, const void *b, const void *priv)
{
	(*(int *)priv)++;
	int x = *(const int *)a, y = *(const int *)b;
	return x > y ? -1 : x < y;
}

static u32 rng_state = 12345;
static u32 next_rand(void)
{
	rng_state = rng_state * 1103515245 + 12345;
	return rng_state >> 8;
}

template <size_t N> static void insertion_sort(elem<N> *a, size_t n)
{
	for (size_t i = 1; i < n; i++) {
		elem<N> x = a[i];
		size_t j = i;
		for (; j > 0 && a[j - 1].key > x.key; j--)
			a[j] = a[j - 1];
		a[j] = x;
	}
}

/* Random keys (with many duplicates) and payloads that must travel with their key. */
template <size_t N> static bool check_random(struct ktest *t, size_t n)
{
	static elem<N> a[300], b[300];
	for (size_t i = 0; i < n; i++) {
		a[i].key = next_rand() % (n / 2 + 1);
		for (size_t k = 0; k < N - 4; k++)
			a[i].payload[k] = (u8)(a[i].key * 31 + k);
	}
	memcpy(b, a, n * sizeof(a[0]));
	sort(a, n, sizeof(a[0]), cmp_elem<N>, nullptr);
	insertion_sort(b, n);
	for (size_t i = 0; i < n; i++) {
		if (a[i].key != b[i].key || memcmp(a[i].payload, b[i].payload, N - 4)) {
			ktest_fail(t, __FILE__, __LINE__, "element size %zu, %zu elements: index %zu", N, n,
				   i);
			return false;
		}
	}
	return true;
}

static void sort_random_arrays(struct ktest *t)
{
	static const size_t counts[] = { 2, 3, 4, 5, 7, 16, 31, 100, 299 };
	for (size_t n : counts) {
		/* 6 bytes swap bytewise, 12 as 32-bit words, 8 and 16 as 64-bit words. */
		if (!check_random<6>(t, n) || !check_random<8>(t, n) || !check_random<12>(t, n) ||
		    !check_random<16>(t, n) || !check_random<20>(t, n))
			return;
	}
}

static void sort_small_and_fixed(struct ktest *t)
{
	int one[1] = { 42 };

	cmp_calls = 0;
	sort(one, 1, sizeof(int), cmp_int, nullptr);
	sort(one, 0, sizeof(int), cmp_int, nullptr);
	sort(one, 5, 0, cmp_int, nullptr);
	KEXPECT_EQ(t, cmp_calls, 0);
	KEXPECT_EQ(t, one[0], 42);

	int v[5] = { 5, 1, 4, 1, 3 };
	const int want[5] = { 1, 1, 3, 4, 5 };
	sort(v, 5, sizeof(int), cmp_int, nullptr);
	KEXPECT_MEMEQ(t, v, want, sizeof(want));
}

static void sort_sorted_and_reversed(struct ktest *t)
{
	static int a[1000];

	for (int i = 0; i < 1000; i++)
		a[i] = i;
	sort(a, 1000, sizeof(int), cmp_int, nullptr);
	for (int i = 0; i < 1000; i++)
		if (a[i] != i)
			return (void)KEXPECT_EQ(t, a[i], i);
	for (int i = 0; i < 1000; i++)
		a[i] = 1000 - i;
	cmp_calls = 0;
	sort(a, 1000, sizeof(int), cmp_int, nullptr);
	for (int i = 0; i < 1000; i++)
		if (a[i] != i + 1)
			return (void)KEXPECT_EQ(t, a[i], i + 1);
	/* Heapsort bound: well under 2 n log2 n comparisons. */
	KEXPECT_LT(t, cmp_calls, 2 * 1000 * 10);
}

static int swap_calls;
static void counting_swap(void *a, void *b, int size)
{
	swap_calls++;
	for (int i = 0; i < size; i++) {
		u8 t = ((u8 *)a)[i];
		((u8 *)a)[i] = ((u8 *)b)[i];
		((u8 *)b)[i] = t;
	}
}

static void sort_custom_swap_and_priv(struct ktest *t)
{
	int v[8] = { 3, 8, 1, 7, 2, 6, 5, 4 };
	const int want[8] = { 8, 7, 6, 5, 4, 3, 2, 1 };
	int calls = 0;

	swap_calls = 0;
	sort_r(v, 8, sizeof(int), cmp_desc_r, counting_swap, &calls);
	KEXPECT_MEMEQ(t, v, want, sizeof(want));
	KEXPECT_GT(t, swap_calls, 0);
	KEXPECT_GT(t, calls, 0);
}

KTEST_SUITE(sort,
	    KTEST_CASE(sort_random_arrays),
	    KTEST_CASE(sort_small_and_fixed),
	    KTEST_CASE(sort_sorted_and_reversed),
	    KTEST_CASE(sort_custom_swap_and_priv));

/*
 * A user-space address. It holds the address as an integer and offers no dereference, no
 * subscript and no conversion to a kernel pointer: the only way to the memory behind it is
 * through the user-copy primitives (<quarn/uaccess.h>, <asm/uaccess.h>), which check the range
 * and survive a fault. Arithmetic keeps it a user pointer.
 *
 *	long sys_example(user_ptr<struct timespec> uts)   (the system-call door builds it)
 *	{
 *		struct timespec ts;
 *		if (copy_from_user(&ts, uts, sizeof(ts)))
 *			return -EFAULT;
 *		...
 *	}
 *
 * It is one unsigned long, trivially copyable: passing and storing it costs what a pointer
 * costs, and a structure that holds one (struct iovec) keeps its layout.
 */
#pragma once
#include <quarn/compiler.h>

template <typename T> class user_ptr;

namespace uptr_detail {
/* Whether a From * converts implicitly to a To * (void *, adding const). */
template <typename To> void sink(To *);
template <typename From, typename To>
concept implicit = requires(From *f) { uptr_detail::sink<To>(f); };

template <typename T> struct elem_size { static constexpr unsigned long value = sizeof(T); };
/* Steps over void advance by bytes, as GNU C does. */
template <> struct elem_size<void> { static constexpr unsigned long value = 1; };
template <> struct elem_size<const void> { static constexpr unsigned long value = 1; };
template <> struct elem_size<volatile void> { static constexpr unsigned long value = 1; };
template <> struct elem_size<const volatile void> { static constexpr unsigned long value = 1; };

template <typename T> struct strip_const { using type = T; };
template <typename T> struct strip_const<const T> { using type = T; };

template <typename M, typename T> constexpr user_ptr<M> member_at(user_ptr<T> p, unsigned long off);

template <typename P> struct elem_of;
template <typename T> struct elem_of<user_ptr<T>> { using type = T; };
template <typename T> struct elem_of<const user_ptr<T>> { using type = T; };
template <typename P> using elem_t = typename elem_of<P>::type;
template <typename P> using object_t = typename strip_const<elem_t<P>>::type;

template <typename P> struct is_user_ptr { static constexpr bool value = false; };
template <typename T> struct is_user_ptr<user_ptr<T>> { static constexpr bool value = true; };
} // namespace uptr_detail

/* True for any user_ptr<T>: lets generic code pick the user-copy path. */
template <typename P> inline constexpr bool is_user_ptr_v = uptr_detail::is_user_ptr<P>::value;

template <typename T> class user_ptr {
public:
	using element_type = T;

	/* Uninitialised like a pointer, so structures and unions holding one stay trivial. */
	user_ptr() = default;
	constexpr user_ptr(decltype(nullptr)) : addr_(0) {}
	/* From a register or a field that user space filled in. */
	constexpr explicit user_ptr(unsigned long addr) : addr_(addr) {}

	/* Implicit where the pointer conversion is (T * to void *, adding const)... */
	template <typename U>
		requires uptr_detail::implicit<U, T>
	constexpr user_ptr(user_ptr<U> other) : addr_(other.addr()) {}
	/* ...explicit for any other view of the same user memory. */
	template <typename U>
		requires(!uptr_detail::implicit<U, T>)
	constexpr explicit user_ptr(user_ptr<U> other) : addr_(other.addr()) {}

	/* The address, for range checks and address arithmetic that leaves the type. */
	constexpr unsigned long addr() const { return addr_; }
	constexpr explicit operator bool() const { return addr_ != 0; }

	/* Element steps (bytes for void); T need only be complete where arithmetic is done. */
	static constexpr unsigned long step() { return uptr_detail::elem_size<T>::value; }
	constexpr user_ptr operator+(long n) const { return user_ptr(addr_ + (unsigned long)n * step()); }
	constexpr user_ptr operator-(long n) const { return user_ptr(addr_ - (unsigned long)n * step()); }
	constexpr user_ptr &operator+=(long n) { addr_ += (unsigned long)n * step(); return *this; }
	constexpr user_ptr &operator-=(long n) { addr_ -= (unsigned long)n * step(); return *this; }
	constexpr user_ptr &operator++() { addr_ += step(); return *this; }
	constexpr user_ptr &operator--() { addr_ -= step(); return *this; }
	constexpr user_ptr operator++(int) { user_ptr old = *this; addr_ += step(); return old; }
	constexpr user_ptr operator--(int) { user_ptr old = *this; addr_ -= step(); return old; }
	/* Distance in elements. */
	constexpr long operator-(user_ptr o) const { return (long)(addr_ - o.addr_) / (long)step(); }

	/* The same type moved by a byte count, whatever T is. */
	constexpr user_ptr byte_offset(long off) const { return user_ptr(addr_ + (unsigned long)off); }

	friend constexpr bool operator==(user_ptr a, user_ptr b) { return a.addr_ == b.addr_; }
	friend constexpr bool operator==(user_ptr a, decltype(nullptr)) { return a.addr_ == 0; }
	friend constexpr bool operator<(user_ptr a, user_ptr b) { return a.addr_ < b.addr_; }
	friend constexpr bool operator<=(user_ptr a, user_ptr b) { return a.addr_ <= b.addr_; }
	friend constexpr bool operator>(user_ptr a, user_ptr b) { return a.addr_ > b.addr_; }
	friend constexpr bool operator>=(user_ptr a, user_ptr b) { return a.addr_ >= b.addr_; }

	/* No operator*, operator-> or operator[]: user memory is reached by copying. */
	void operator*() const = delete;
	void operator->() const = delete;
	void operator[](long) const = delete;

private:
	unsigned long addr_;
};

template <typename M, typename T>
constexpr user_ptr<M> uptr_detail::member_at(user_ptr<T> p, unsigned long off)
{
	return user_ptr<M>(p.addr() + off);
}

/*
 * The user address of `field` (a member, or a path such as `a.b`) of the object p points to,
 * typed as that member and const when the object is: what `&p->field` would be.
 */
#define user_member(p, field)                                                                   \
	uptr_detail::member_at<__typeof__(((uptr_detail::elem_t<__typeof__(p)> *)nullptr)->field)>( \
		(p), __builtin_offsetof(                                                        \
			     uptr_detail::object_t<__typeof__(p)>, field))

static_assert(sizeof(user_ptr<int>) == sizeof(void *) && alignof(user_ptr<int>) == alignof(void *));
static_assert(__is_trivially_copyable(user_ptr<int>) && __is_trivial(user_ptr<void>));

/*
 * The system-call lists the kernel's tables are generated from, read through the same macros
 * on the host: one line per number in ascending order (a repeated number would silently
 * replace an entry in the generated table), ABIs in their number ranges, entry points named
 * after their calls, and numbers user space knows by heart.
 */
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

struct Line {
	unsigned long nr;
	std::string abi, name, entry;
};

const std::vector<Line> &table_64()
{
	static const std::vector<Line> lines = {
#define __SYSCALL_64(nr, abi, name, entry) { nr, #abi, #name, #entry },
#define __SYSCALL_64_NI(nr, abi, name) { nr, #abi, #name, "" },
#include "syscalls/syscall_64.tbl"
#undef __SYSCALL_64
#undef __SYSCALL_64_NI
	};
	return lines;
}

const std::vector<Line> &table_32()
{
	static const std::vector<Line> lines = {
#define __SYSCALL_I386(nr, abi, name, entry) { nr, #abi, #name, #entry },
#define __SYSCALL_I386_NI(nr, abi, name) { nr, #abi, #name, "" },
#include "syscalls/syscall_32.tbl"
#undef __SYSCALL_I386
#undef __SYSCALL_I386_NI
	};
	return lines;
}

unsigned long number_of(const std::vector<Line> &t, const std::string &name)
{
	for (const auto &l : t)
		if (l.name == name)
			return l.nr;
	return ~0UL;
}

bool starts_with(const std::string &s, const std::string &prefix)
{
	return s.compare(0, prefix.size(), prefix) == 0;
}

/* The compatibility signal returns are the architecture's own entry points. */
bool arch_sigreturn(const Line &l)
{
	return l.name.find("sigreturn") != std::string::npos && starts_with(l.entry, "sys32_");
}

TEST(SyscallTables, NumbersAscendWithoutRepeats)
{
	for (const auto *t : { &table_64(), &table_32() }) {
		ASSERT_FALSE(t->empty());
		for (size_t i = 1; i < t->size(); i++)
			EXPECT_LT((*t)[i - 1].nr, (*t)[i].nr) << (*t)[i].name;
	}
}

TEST(SyscallTables, AbisKeepToTheirRanges)
{
	for (const auto &l : table_64()) {
		if (l.abi == "x32")
			EXPECT_GE(l.nr, 512u) << l.name;
		else if (l.abi == "common" || l.abi == "64")
			EXPECT_LT(l.nr, 512u) << l.name;
		else
			ADD_FAILURE() << l.name << ": ABI " << l.abi;
	}
	for (const auto &l : table_32())
		EXPECT_EQ(l.abi, "i386") << l.name;
}

TEST(SyscallTables, EntryPointsFollowTheirTable)
{
	for (const auto &l : table_64()) {
		if (!l.entry.empty() && !arch_sigreturn(l)) {
			EXPECT_TRUE(starts_with(l.entry, "__x64_sys_") || starts_with(l.entry, "__x32_compat_sys_"))
				<< l.name << ": " << l.entry;
		}
	}
	for (const auto &l : table_32()) {
		if (!l.entry.empty() && !arch_sigreturn(l)) {
			EXPECT_TRUE(starts_with(l.entry, "__ia32_sys_") || starts_with(l.entry, "__ia32_compat_sys_"))
				<< l.name << ": " << l.entry;
		}
	}
}

TEST(SyscallTables, WellKnownNumbers)
{
	const struct {
		const char *name;
		unsigned long nr64, nr32;
	} known[] = {
		{ "read", 0, 3 },     { "write", 1, 4 },      { "open", 2, 5 },
		{ "getpid", 39, 20 }, { "exit", 60, 1 },      { "execve", 59, 11 },
		{ "clone3", 435, 435 },
	};
	for (const auto &k : known) {
		EXPECT_EQ(number_of(table_64(), k.name), k.nr64) << k.name;
		EXPECT_EQ(number_of(table_32(), k.name), k.nr32) << k.name;
	}
}

} // namespace

// SPDX-License-Identifier: MIT
// The engine's seccomp filter, which the build made from the sandbox's rules,
// against the filter libseccomp builds from the same rules at run time: both
// run by an interpreter of the kernel's filter programs over every call
// number, both architectures' tables and the arguments the rules look at.

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sandbox.h"
#include "sandbox_rules.h"

namespace {

// Past the highest number any table has yet, as the kernel adds calls.
constexpr int last_number_tried = 1023;

// What libseccomp makes of the rules at run time, for the process `pid`.
std::vector<sock_filter> built_at_run_time(std::uint32_t pid)
{
	std::vector<sock_filter> program;
	scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ERRNO(EPERM));
	const int file = memfd_create("filter", MFD_CLOEXEC);
	if (filter != nullptr && file >= 0 && add_sandbox_rules(filter, pid) &&
	    seccomp_export_bpf(filter, file) == 0) {
		const off_t size = lseek(file, 0, SEEK_END);
		program.resize(std::size_t(size) / sizeof(sock_filter));
		const auto bytes = static_cast<ssize_t>(program.size() * sizeof(sock_filter));
		if (pread(file, program.data(), std::size_t(bytes), 0) != bytes) {
			program.clear();
		}
	}
	if (file >= 0) {
		close(file);
	}
	seccomp_release(filter);
	return program;
}

// The kernel's reading of a filter program, for the instructions a seccomp
// program may hold; `unknown` for any other, or a jump out of the program.
constexpr std::uint32_t unknown = 0xffffffffU;

std::uint32_t decision(const sock_filter *program, std::size_t size, const seccomp_data &call)
{
	std::uint32_t accumulator = 0;
	std::uint32_t index = 0;
	std::uint32_t scratch[BPF_MEMWORDS] = {};
	for (std::size_t at = 0; at < size; ++at) {
		const sock_filter &instruction = program[at];
		const std::uint32_t k = instruction.k;
		bool taken = false;
		switch (instruction.code) {
		case BPF_LD | BPF_W | BPF_ABS:
			if (k % 4 != 0 || k + 4 > sizeof call) {
				return unknown;
			}
			std::memcpy(&accumulator, reinterpret_cast<const char *>(&call) + k, 4);
			continue;
		case BPF_LD | BPF_W | BPF_LEN:
			accumulator = sizeof call;
			continue;
		case BPF_LD | BPF_IMM:
			accumulator = k;
			continue;
		case BPF_LDX | BPF_IMM:
			index = k;
			continue;
		case BPF_LD | BPF_MEM:
		case BPF_LDX | BPF_MEM:
		case BPF_ST:
		case BPF_STX:
			if (k >= BPF_MEMWORDS) {
				return unknown;
			}
			if (instruction.code == (BPF_LD | BPF_MEM)) {
				accumulator = scratch[k];
			} else if (instruction.code == (BPF_LDX | BPF_MEM)) {
				index = scratch[k];
			} else {
				scratch[k] = instruction.code == BPF_ST ? accumulator : index;
			}
			continue;
		case BPF_MISC | BPF_TAX:
			index = accumulator;
			continue;
		case BPF_MISC | BPF_TXA:
			accumulator = index;
			continue;
		case BPF_ALU | BPF_AND | BPF_K:
			accumulator &= k;
			continue;
		case BPF_ALU | BPF_OR | BPF_K:
			accumulator |= k;
			continue;
		case BPF_RET | BPF_K:
			return k;
		case BPF_RET | BPF_A:
			return accumulator;
		case BPF_JMP | BPF_JA:
			at += k;
			continue;
		case BPF_JMP | BPF_JEQ | BPF_K:
			taken = accumulator == k;
			break;
		case BPF_JMP | BPF_JGT | BPF_K:
			taken = accumulator > k;
			break;
		case BPF_JMP | BPF_JGE | BPF_K:
			taken = accumulator >= k;
			break;
		case BPF_JMP | BPF_JSET | BPF_K:
			taken = (accumulator & k) != 0;
			break;
		default:
			return unknown;
		}
		at += taken ? instruction.jt : instruction.jf;
	}
	return unknown;
}

struct Difference {
	seccomp_data call;
	std::uint32_t generated;
	std::uint32_t at_run_time;
};

std::string described(const Difference &difference)
{
	std::ostringstream text;
	text << std::hex << "call " << difference.call.nr << " of arch " << difference.call.arch
	     << " with a0 " << difference.call.args[0] << " and a2 " << difference.call.args[2]
	     << ": generated 0x" << difference.generated << ", at run time 0x"
	     << difference.at_run_time;
	return text.str();
}

// Every call number of both the engine's table and another one (which the
// filter ends the process for), with each argument the rules compare: tgkill's
// process (its own, another, one that differs only in the upper half) and
// mmap's and mprotect's protection (with and without PROT_EXEC).
std::vector<Difference> differences(std::uint32_t pid)
{
	const SandboxProgram generated = sandbox_program(pid_t(pid));
	const std::vector<sock_filter> at_run_time = built_at_run_time(pid);
	if (at_run_time.empty()) {
		ADD_FAILURE() << "libseccomp made no program at run time";
		return {};
	}
	const std::uint64_t upper = std::uint64_t(1) << 32;
	const std::uint64_t processes[] = {0, pid, pid + 1, pid | upper, ~std::uint64_t(0)};
	const std::uint64_t protections[] = {0,
					     PROT_READ | PROT_WRITE,
					     PROT_EXEC,
					     PROT_READ | PROT_EXEC,
					     ~std::uint64_t(PROT_EXEC),
					     ~std::uint64_t(0)};
	const std::uint32_t native = seccomp_arch_native();
	const std::uint32_t architectures[] = {native, native ^ __AUDIT_ARCH_64BIT};
	// Numbers as they are, and with the bit that marks a 64-bit x86 kernel's
	// x32 table.
	const std::uint32_t table_bits[] = {0, 0x40000000U};
	std::vector<Difference> found;
	for (const std::uint32_t architecture : architectures) {
		for (const std::uint32_t bits : table_bits) {
			for (int number = -1; number <= last_number_tried; ++number) {
				for (const std::uint64_t process : processes) {
					for (const std::uint64_t protection : protections) {
						seccomp_data call{};
						call.nr = int(std::uint32_t(number) | bits);
						call.arch = architecture;
						call.args[0] = process;
						call.args[2] = protection;
						const std::uint32_t ours = decision(
							generated.data(), generated.size(), call);
						const std::uint32_t theirs =
							decision(at_run_time.data(),
								 at_run_time.size(), call);
						if (ours != theirs || ours == unknown) {
							found.push_back({call, ours, theirs});
						}
					}
				}
			}
		}
	}
	return found;
}

// For this process, and for others (the lowest and highest numbers a process
// may have): the number goes where the build left its place.
TEST(SandboxFilter, DecidesEveryCallAsLibseccompsOwnBuild)
{
	const std::uint32_t pids[] = {std::uint32_t(getpid()), 1, 4194304};
	for (const std::uint32_t pid : pids) {
		std::vector<std::string> described_differences;
		for (const Difference &difference : differences(pid)) {
			if (described_differences.size() < 20) {
				described_differences.push_back(described(difference));
			}
		}
		EXPECT_EQ(described_differences, std::vector<std::string>{}) << "for pid " << pid;
	}
}

// The interpreter is no more lenient than the kernel: a call the filter lets
// through and one it refuses are told apart, and tgkill is let through for
// the process the program was made for only.
TEST(SandboxFilter, LetsThroughOnlyWhatTheRulesSay)
{
	const pid_t pid = getpid();
	const SandboxProgram program = sandbox_program(pid);
	seccomp_data call{};
	call.arch = seccomp_arch_native();
	call.nr = seccomp_syscall_resolve_name("tgkill");
	call.args[0] = std::uint64_t(pid);
	EXPECT_EQ(decision(program.data(), program.size(), call), SECCOMP_RET_ALLOW);
	call.args[0] = std::uint64_t(pid) + 1;
	EXPECT_EQ(decision(program.data(), program.size(), call), SECCOMP_RET_ERRNO | EPERM);
	call.nr = seccomp_syscall_resolve_name("openat");
	EXPECT_EQ(decision(program.data(), program.size(), call), SECCOMP_RET_ERRNO | EPERM);
	call.nr = seccomp_syscall_resolve_name("mmap");
	call.args[2] = PROT_READ;
	EXPECT_EQ(decision(program.data(), program.size(), call), SECCOMP_RET_ALLOW);
	call.args[2] = PROT_READ | PROT_EXEC;
	EXPECT_EQ(decision(program.data(), program.size(), call), SECCOMP_RET_ERRNO | EPERM);
}

} // namespace

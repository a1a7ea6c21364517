// SPDX-License-Identifier: MIT
// Makes the engine's seccomp filter at build time: libseccomp turns the
// sandbox's rules into a program for the architecture the engine is built
// for, shaped as a binary tree of call numbers, and this writes it as a C++
// header. It runs on the build machine, which may not be the engine's.
//
// Usage: sandbox_generator ARCHITECTURE HEADER
//   ARCHITECTURE  libseccomp's name for the engine's ("x86_64", "aarch64")

#include "sandbox_rules.h"

#include <linux/audit.h>
#include <linux/filter.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

// The program as libseccomp exports it, in the target's byte order.
std::vector<unsigned char> exported_program(scmp_filter_ctx filter)
{
	std::FILE *file = std::tmpfile();
	std::vector<unsigned char> bytes;
	if (file == nullptr) {
		return bytes;
	}
	if (seccomp_export_bpf(filter, fileno(file)) == 0) {
		std::rewind(file);
		unsigned char block[4096];
		for (std::size_t read = 0; (read = std::fread(block, 1, sizeof block, file)) > 0;) {
			bytes.insert(bytes.end(), block, block + read);
		}
	}
	std::fclose(file);
	return bytes;
}

std::uint32_t number_at(const unsigned char *bytes, int size, bool little_endian)
{
	std::uint32_t value = 0;
	for (int at = 0; at < size; ++at) {
		const int byte = little_endian ? size - 1 - at : at;
		value = value << 8 | bytes[byte];
	}
	return value;
}

std::vector<sock_filter> decoded(const std::vector<unsigned char> &bytes, bool little_endian)
{
	std::vector<sock_filter> program;
	for (std::size_t at = 0; at + sizeof(sock_filter) <= bytes.size();
	     at += sizeof(sock_filter)) {
		const unsigned char *instruction = &bytes[at];
		program.push_back(
			{static_cast<std::uint16_t>(number_at(instruction, 2, little_endian)),
			 instruction[2], instruction[3],
			 number_at(instruction + 4, 4, little_endian)});
	}
	return program;
}

bool fail(const std::string &message)
{
	std::fprintf(stderr, "sandbox_generator: %s\n", message.c_str());
	return false;
}

bool generate(const std::string &architecture_name, const std::string &header_path)
{
	const std::uint32_t architecture = seccomp_arch_resolve_name(architecture_name.c_str());
	if (architecture == 0) {
		return fail("libseccomp knows no architecture " + architecture_name);
	}
	scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ERRNO(EPERM));
	if (filter == nullptr) {
		return fail("no filter");
	}
	// The rules name calls by the build machine's numbers: libseccomp
	// translates them by name into the engine's architecture. The build
	// machine's is taken out first, as a filter's architectures share a
	// byte order.
	const bool made = (architecture == seccomp_arch_native() ||
			   (seccomp_arch_remove(filter, SCMP_ARCH_NATIVE) == 0 &&
			    seccomp_arch_add(filter, architecture) == 0)) &&
			  seccomp_attr_set(filter, SCMP_FLTATR_CTL_OPTIMIZE, 2) == 0 &&
			  add_sandbox_rules(filter, pid_placeholder);
	const std::vector<unsigned char> bytes =
		made ? exported_program(filter) : std::vector<unsigned char>{};
	seccomp_release(filter);
	if (bytes.empty() || bytes.size() % sizeof(sock_filter) != 0) {
		return fail("libseccomp made no program for " + architecture_name);
	}
	const std::vector<sock_filter> program =
		decoded(bytes, (architecture & __AUDIT_ARCH_LE) != 0);

	// Where the engine puts its own number: each comparison with the
	// placeholder, and nothing else that holds it.
	std::vector<std::size_t> pid_at;
	for (std::size_t at = 0; at < program.size(); ++at) {
		if (program[at].k != pid_placeholder) {
			continue;
		}
		if (program[at].code != (BPF_JMP | BPF_JEQ | BPF_K)) {
			return fail("the process number is used otherwise than compared");
		}
		pid_at.push_back(at);
	}
	if (pid_at.empty()) {
		return fail("the program compares no process number");
	}

	std::ofstream header(header_path, std::ios::trunc);
	header << "// The engine's seccomp filter for " << architecture_name
	       << ", made by sandbox_generator\n"
	       << "// from the rules of engine/sandbox.cpp.\n"
	       << "#include <linux/filter.h>\n\n#include <array>\n\n"
	       << "namespace generated_sandbox {\n\n"
	       << "constexpr std::array<sock_filter, " << program.size() << "> program = {{\n";
	for (const sock_filter &instruction : program) {
		header << "\t{" << instruction.code << ", " << unsigned(instruction.jt) << ", "
		       << unsigned(instruction.jf) << ", " << instruction.k << "U},\n";
	}
	header << "}};\n\n// The comparisons with the engine's process number.\n"
	       << "constexpr std::array<unsigned, " << pid_at.size() << "> pid_at = {";
	for (std::size_t at = 0; at < pid_at.size(); ++at) {
		header << (at == 0 ? "" : ", ") << pid_at[at];
	}
	header << "};\n\n} // namespace generated_sandbox\n";
	header.close();
	if (!header.good()) {
		std::remove(header_path.c_str());
		return fail("cannot write " + header_path);
	}
	return true;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc != 3) {
		std::fprintf(stderr, "usage: sandbox_generator ARCHITECTURE HEADER\n");
		return 2;
	}
	return generate(argv[1], argv[2]) ? 0 : 1;
}

// SPDX-License-Identifier: MIT
// Put before every other library of a process (LD_PRELOAD), appends to the
// file GETENV_LOG names each variable that the program's own code, not a
// library's, looks up with getenv or secure_getenv, one name a line.

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace {

using Lookup = char *(*)(const char *);

// The address ranges of the program's own loaded segments.
struct Segment {
	std::uintptr_t start;
	std::uintptr_t end;
};
Segment program_segments[16];
std::size_t program_segment_count = 0;

int note_program(dl_phdr_info *info, std::size_t /*size*/, void * /*unused*/)
{
	// The program comes first, whatever else is loaded.
	for (int i = 0; i < info->dlpi_phnum && program_segment_count < 16; ++i) {
		const ElfW(Phdr) &header = info->dlpi_phdr[i];
		if (header.p_type == PT_LOAD) {
			const std::uintptr_t start = info->dlpi_addr + header.p_vaddr;
			program_segments[program_segment_count++] = {start, start + header.p_memsz};
		}
	}
	return 1;
}

bool from_the_program(const void *caller)
{
	if (program_segment_count == 0) {
		dl_iterate_phdr(note_program, nullptr);
	}
	const auto address = reinterpret_cast<std::uintptr_t>(caller);
	for (std::size_t i = 0; i < program_segment_count; ++i) {
		if (address >= program_segments[i].start && address < program_segments[i].end) {
			return true;
		}
	}
	return false;
}

Lookup next(const char *name)
{
	return reinterpret_cast<Lookup>(dlsym(RTLD_NEXT, name));
}

void log_lookup(const void *caller, const char *name)
{
	if (!from_the_program(caller)) {
		return;
	}
	static const Lookup real_getenv = next("getenv");
	const char *log = real_getenv("GETENV_LOG");
	const int fd =
		log == nullptr ? -1 : open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
	if (fd >= 0) {
		const std::string line = std::string(name) + "\n";
		(void)write(fd, line.data(), line.size());
		close(fd);
	}
}

} // namespace

extern "C" char *getenv(const char *name)
{
	static const Lookup real = next("getenv");
	log_lookup(__builtin_return_address(0), name);
	return real(name);
}

extern "C" char *secure_getenv(const char *name)
{
	static const Lookup real = next("secure_getenv");
	log_lookup(__builtin_return_address(0), name);
	return real(name);
}

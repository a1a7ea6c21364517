// SPDX-License-Identifier: MIT
#include "thread_state.h"

#include <fcntl.h>
#include <unistd.h>

char thread_state(const std::string &task)
{
	// Read through a descriptor of its own, close-on-exec: a host's child
	// exec'd meanwhile is not given it.
	const int file = open((task + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
	if (file < 0) {
		return '\0';
	}
	char line[1024];
	const ssize_t size = read(file, line, sizeof line);
	close(file);
	// The state follows the thread's name, which may hold anything (up to 64
	// bytes) but ends at the line's last parenthesis.
	const std::string read_line(line, size > 0 ? std::size_t(size) : 0);
	const std::string::size_type name_end = read_line.rfind(')');
	return name_end != std::string::npos && name_end + 2 < read_line.size()
		       ? read_line[name_end + 2]
		       : '\0';
}

// SPDX-License-Identifier: MIT
#include "thread_state.h"

#include <fcntl.h>
#include <unistd.h>

char thread_state(const std::string &task)
{
	const std::string line = small_file_text(task + "/stat");
	// The state follows the thread's name, which may hold anything (up to 64
	// bytes) but ends at the line's last parenthesis.
	const std::string::size_type name_end = line.rfind(')');
	return name_end != std::string::npos && name_end + 2 < line.size() ? line[name_end + 2]
									   : '\0';
}

std::string small_file_text(const std::string &path)
{
	std::string text;
	const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (file < 0) {
		return text;
	}
	char block[4096];
	for (ssize_t size = 0; text.size() < (std::size_t(64) << 10) &&
			       (size = read(file, block, sizeof block)) > 0;) {
		text.append(block, std::size_t(size));
	}
	close(file);
	return text;
}

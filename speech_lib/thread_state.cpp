// SPDX-License-Identifier: MIT
#include "thread_state.h"

#include <fstream>

char thread_state(const std::string &task)
{
	std::ifstream stat(task + "/stat");
	std::string line;
	// The state follows the thread's name, which may hold anything but ends
	// at the line's last parenthesis.
	const std::string::size_type name_end =
		std::getline(stat, line) ? line.rfind(')') : std::string::npos;
	return name_end != std::string::npos && name_end + 2 < line.size() ? line[name_end + 2]
									   : '\0';
}

// SPDX-License-Identifier: MIT
#include "manual_page.h"

#include <sstream>

std::vector<std::string> manual_page_files(const std::string &page)
{
	std::vector<std::string> files;
	std::istringstream lines(page);
	bool in_files = false;
	for (std::string line; std::getline(lines, line);) {
		if (line.rfind(".SH ", 0) == 0) {
			// The whole line must match, so any other section heading turns collecting off again.
			in_files = line == ".SH FILES";
		} else if (in_files && line.rfind(".I ", 0) == 0) {
			// Drops the three matched characters: ".I /etc/x" gives "/etc/x".
			files.push_back(line.substr(3));
		}
	}
	return files;
}

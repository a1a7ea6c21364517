// SPDX-License-Identifier: MIT
// What an installed manual page says, for the tests of the installs.
#ifndef TESTS_MANUAL_PAGE_H
#define TESTS_MANUAL_PAGE_H

#include <string>
#include <vector>

// The paths that the FILES section of `page` (its roff source) names, in
// order.
std::vector<std::string> manual_page_files(const std::string &page);

#endif

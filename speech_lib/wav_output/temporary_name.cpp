// SPDX-License-Identifier: MIT
#include "temporary_name.h"

#include <random>

// Eight random characters follow a fixed prefix, 19 in all; each thread seeds its own generator
// once.
std::string temporary_name()
{
	static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
	thread_local std::minstd_rand random(std::random_device{}());
	std::string name = ".velmarith-";
	for (int i = 0; i < 8; ++i) {
		name += letters[random() % (sizeof letters - 1)];
	}
	return name;
}

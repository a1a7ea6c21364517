// SPDX-License-Identifier: MIT
#include "machine_load.h"

#include <sched.h>

#include <algorithm>
#include <fstream>

namespace {

// The CPUs this process may run on: fewer than the machine's when a
// container or an affinity mask holds it to some.
double usable_cpus()
{
	cpu_set_t cpus;
	CPU_ZERO(&cpus);
	if (sched_getaffinity(0, sizeof cpus, &cpus) != 0) {
		return 1;
	}
	return std::max(1, CPU_COUNT(&cpus));
}

// The tasks runnable now, besides the one reading, and the average of
// runnable and waiting tasks over the last minute.
double runnable_tasks()
{
	std::ifstream loadavg("/proc/loadavg");
	double last_minute = 0;
	double five_minutes = 0;
	double fifteen_minutes = 0;
	int runnable_now = 1;
	char slash = 0;
	if (!(loadavg >> last_minute >> five_minutes >> fifteen_minutes >> runnable_now >> slash)) {
		return 0;
	}
	return std::max(double(runnable_now - 1), last_minute);
}

} // namespace

MachineLoad::MachineLoad() : busiest_(runnable_tasks()) {}

double MachineLoad::slowdown() const
{
	return std::max(1.0, std::max(busiest_, runnable_tasks()) / usable_cpus());
}

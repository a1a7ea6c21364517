// SPDX-License-Identifier: MIT
// How much a busy machine stretches the work around a bounded wait.
#ifndef TESTS_MACHINE_LOAD_H
#define TESTS_MACHINE_LOAD_H

// A bound is checked as the figure plus a margin for what follows it (waking
// up, ending a process), and that margin is measured on an idle machine. On a
// machine whose CPUs are shared by more runnable tasks than it has (a second
// test run beside this one, a parallel build), the same work takes longer
// without anything being stuck. So the margin is multiplied by this: the most
// tasks runnable per CPU, at the start, at the end and over the last minute,
// and never less than 1, so that an idle machine keeps the tight figure that
// tells a changed bound from the right one.
class MachineLoad {
public:
	MachineLoad(); // the load as the measured call starts
	double slowdown() const;

private:
	double busiest_;
};

#endif

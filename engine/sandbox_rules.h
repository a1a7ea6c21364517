// SPDX-License-Identifier: MIT
// The engine's sandbox as libseccomp rules, which the build turns into the
// filter the engine loads, and which the tests build at run time to compare.
#ifndef ENGINE_SANDBOX_RULES_H
#define ENGINE_SANDBOX_RULES_H

#include <seccomp.h>

#include <cstdint>

// Adds to `filter` a rule for each call the engine may make once its data is
// loaded, tgkill's for the process `engine_pid` alone. False when libseccomp
// refuses one.
bool add_sandbox_rules(scmp_filter_ctx filter, std::uint32_t engine_pid);

// The process number the build's filter is made for, which the engine
// replaces with its own as it loads it. No process has it: it is above the
// kernel's highest (2^22), and unlike any other value the filter compares.
constexpr std::uint32_t pid_placeholder = 0x5eccf11dU;

#endif

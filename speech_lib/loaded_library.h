// SPDX-License-Identifier: MIT
// Libraries that only some outputs need, loaded the first time one of them
// does: a host that writes a WAV file never maps libasound, nor libacl and
// libattr unless a replaced file carries an ACL or extended attributes.
#ifndef SPEECH_LIB_LOADED_LIBRARY_H
#define SPEECH_LIB_LOADED_LIBRARY_H

#include <dlfcn.h>

#include <atomic>
#include <memory>

// Resolves `name` in `library` into `function`; false when it is missing.
template <typename Function> bool resolve(void *library, const char *name, Function &function)
{
	function = reinterpret_cast<Function>(dlsym(library, name));
	return function != nullptr;
}

// The functions `Functions` holds, from the library `soname`, loaded and
// resolved at the first call and kept for the process's life; nullptr when
// the library or one of its functions cannot be loaded (asked again at the
// next call). `Functions::resolve_in(void *library)` resolves them all, false
// when one is missing. Threads may race here: the first to finish is kept.
template <typename Functions>
const Functions *load_library(std::atomic<const Functions *> &loaded, const char *soname)
{
	const Functions *functions = loaded.load(std::memory_order_acquire);
	if (functions != nullptr) {
		return functions;
	}
	void *const library = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
	if (library == nullptr) {
		return nullptr;
	}
	auto resolved = std::make_unique<Functions>();
	if (!resolved->resolve_in(library)) {
		dlclose(library);
		return nullptr;
	}
	const Functions *expected = nullptr;
	if (!loaded.compare_exchange_strong(expected, resolved.get(), std::memory_order_acq_rel)) {
		// Another thread's are kept, with its reference to the library.
		dlclose(library);
		return expected;
	}
	return resolved.release();
}

#endif

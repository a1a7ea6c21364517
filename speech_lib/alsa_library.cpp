// SPDX-License-Identifier: MIT
#include "alsa_library.h"

#include "loaded_library.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>

namespace {

// Binds libasound's functions at run time, keeps its messages quiet and keeps descriptors opened
// meanwhile from the host's children. load_alsa() swaps in the silent handler and remembers the
// one it displaced, which restore_alsa_messages() puts back. The descriptor functions work as a
// pair: the list taken before an opening is handed to close_on_exec_since() after it.
std::atomic<const AlsaLibrary *> loaded{nullptr};
// The host's handler, given back when ALSA's messages are (nullptr: ALSA's
// default).
std::atomic<snd_lib_error_handler_t> hosts_handler{nullptr};

// ALSA's error handler is a C variadic function by its type.
// NOLINTNEXTLINE(cert-dcl50-cpp)
void silent_alsa_error(const char * /*file*/, int /*line*/, const char * /*function*/, int /*err*/,
		       const char * /*fmt*/, ...)
{
}

} // namespace

bool AlsaLibrary::resolve_in(void *library)
{
	// The chain stops with false at the first name that cannot be resolved, so the names after it
	// are not looked up.
	return resolve(library, "snd_pcm_open", pcm_open) &&
	       resolve(library, "snd_pcm_set_params", pcm_set_params) &&
	       resolve(library, "snd_pcm_close", pcm_close) &&
	       resolve(library, "snd_pcm_writei", pcm_writei) &&
	       resolve(library, "snd_pcm_recover", pcm_recover) &&
	       resolve(library, "snd_pcm_drain", pcm_drain) &&
	       resolve(library, "snd_pcm_drop", pcm_drop) &&
	       resolve(library, "snd_pcm_prepare", pcm_prepare) &&
	       resolve(library, "snd_pcm_state", pcm_state) &&
	       resolve(library, "snd_pcm_poll_descriptors_count", pcm_poll_descriptors_count) &&
	       resolve(library, "snd_pcm_poll_descriptors", pcm_poll_descriptors) &&
	       resolve(library, "snd_pcm_poll_descriptors_revents", pcm_poll_descriptors_revents) &&
	       resolve(library, "snd_lib_error_set_handler", lib_error_set_handler) &&
	       // Where the host takes the variable itself, its copy is the one in
	       // use: the first found from the process's global scope.
	       (resolve(RTLD_DEFAULT, "snd_lib_error", lib_error) ||
		resolve(library, "snd_lib_error", lib_error));
}

const AlsaLibrary *load_alsa()
{
	const AlsaLibrary *const alsa = load_library(loaded, "libasound.so.2");
	if (alsa != nullptr) {
		const snd_lib_error_handler_t in_use = *alsa->lib_error;
		// A second call without a restore in between finds the silent handler in use; saving that
		// would lose the host's, and the restore would then install silence.
		if (in_use != silent_alsa_error) {
			hosts_handler = in_use;
		}
		alsa->lib_error_set_handler(silent_alsa_error);
	}
	return alsa;
}

void restore_alsa_messages()
{
	// Looks without loading: where no ALSA output was ever opened there is no handler to give
	// back.
	const AlsaLibrary *const alsa = loaded.load(std::memory_order_acquire);
	if (alsa != nullptr) {
		alsa->lib_error_set_handler(hosts_handler);
	}
}

std::vector<int> inheritable_descriptors()
{
	std::vector<int> found;
	DIR *const folder = opendir("/proc/self/fd");
	if (folder == nullptr) {
		return found;
	}
	while (const dirent *const entry = readdir(folder)) {
		char *end = nullptr;
		const long fd = std::strtol(entry->d_name, &end, 10);
		// The entries "." and ".." hold no digits, so they drop out here, as does the descriptor
		// of this listing itself, which closedir() ends.
		if (end != entry->d_name && *end == '\0' && fd != dirfd(folder)) {
			const int flags = fcntl(static_cast<int>(fd), F_GETFD);
			if (flags >= 0 && (flags & FD_CLOEXEC) == 0) {
				found.push_back(static_cast<int>(fd));
			}
		}
	}
	closedir(folder);
	return found;
}

void close_on_exec_since(const std::vector<int> &before)
{
	for (const int fd : inheritable_descriptors()) {
		// With 0, 1 and 2 listed before and 0, 1, 2 and 7 now, only 7 is marked.
		if (std::find(before.begin(), before.end(), fd) == before.end()) {
			(void)fcntl(fd, F_SETFD, FD_CLOEXEC);
		}
	}
}

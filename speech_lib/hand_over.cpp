// SPDX-License-Identifier: MIT
#include "hand_over.h"

#include "bounded_call.h"
#include "output_calls.h"
#include "velmarith_espeak.h"

#include <pthread.h>

#include <cstddef>
#include <new>

namespace {

// A text this large takes the caller tens of milliseconds to free (its
// memory is unmapped page by page): a thread of its own frees it.
const std::size_t large_text = std::size_t(16) << 20;

} // namespace

int hand_over(const std::shared_ptr<Session> &speech, const char *text, std::string &copy,
	      std::unique_ptr<std::shared_ptr<Session>> &for_thread, Deadline deadline,
	      void (*ended_late)(const std::shared_ptr<Session> &))
{
	try {
		copy = text;
		for_thread = std::make_unique<std::shared_ptr<Session>>(speech);
		// The thread making the file holds the session through its output.
		return prepare_by(std::shared_ptr<Output>(speech, speech->output.get()),
				  speech->cancellation, deadline,
				  [speech, ended_late] { ended_late(speech); });
	} catch (const std::bad_alloc &) {
		// An output left unprepared is prepared again by the next speech.
		return VELMARITH_ERROR_NO_MEMORY;
	}
}

void free_text(std::string &text)
{
	if (text.capacity() < large_text) {
		std::string().swap(text);
		return;
	}
	std::unique_ptr<std::string> for_thread(new (std::nothrow) std::string);
	pthread_t freer;
	if (for_thread) {
		for_thread->swap(text);
		if (start_quiet_thread(
			    &freer,
			    [](void *argument) -> void * {
				    delete static_cast<std::string *>(argument);
				    return nullptr;
			    },
			    for_thread.get()) == 0) {
			(void)for_thread.release(); // the thread's now
			pthread_detach(freer);
		}
	}
}

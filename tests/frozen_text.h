// SPDX-License-Identifier: MIT
// A text whose reading is held partway until the test lets it go, so that a
// call that copies it (SpeakText) stops mid-copy at a point the test knows,
// and other calls can be made in that window on purpose rather than by luck.
// The held pages are missing pages under userfaultfd: reading them waits, in
// user space, until the test supplies them.
#ifndef TESTS_FROZEN_TEXT_H
#define TESTS_FROZEN_TEXT_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

class FrozenText {
public:
	// `text`, readable up to about `held_from` bytes (rounded down to a
	// page), then held.
	FrozenText(const std::string &text, std::size_t held_from);
	~FrozenText();
	FrozenText(const FrozenText &) = delete;
	FrozenText &operator=(const FrozenText &) = delete;

	// Why the text cannot be held here ("" when it can): tests skip then.
	const std::string &unavailable() const { return unavailable_; }
	const char *c_str() const { return text_; }
	// Waits at most `bound` for a reader to reach the held part; false when
	// none did.
	bool wait_until_reached(std::chrono::milliseconds bound);
	// Supplies the rest of the text: a reader held goes on to its end.
	void let_go();

private:
	void serve();

	std::string unavailable_;
	char *text_ = nullptr;
	std::size_t mapped_ = 0;
	std::size_t held_at_ = 0;
	char *rest_ = nullptr; // what the held pages are filled with
	int faults_ = -1;
	int wake_ = -1;
	std::mutex mutex_;
	std::condition_variable changed_;
	bool reached_ = false;
	bool let_go_ = false;
	std::thread server_;
};

// Runs `call` on a thread of its own and waits at most `bound` for it:
// whether it returned. One that did not is let go by `text.let_go()` and
// joined before this returns, so a call that waits for the held copy fails
// the test rather than hanging it.
template <typename Call>
bool returns_while_held(FrozenText &text, Call call, std::chrono::milliseconds bound)
{
	std::mutex mutex;
	std::condition_variable done_changed;
	bool done = false;
	std::thread caller([&] {
		call();
		const std::lock_guard<std::mutex> lock(mutex);
		done = true;
		done_changed.notify_all();
	});
	std::unique_lock<std::mutex> lock(mutex);
	const bool returned = done_changed.wait_for(lock, bound, [&done] { return done; });
	lock.unlock();
	if (!returned) {
		text.let_go();
	}
	caller.join();
	return returned;
}

#endif

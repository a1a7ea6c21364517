// SPDX-License-Identifier: MIT
#include "frozen_text.h"

#include <fcntl.h>
#include <linux/userfaultfd.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {

std::size_t page_size()
{
	return std::size_t(sysconf(_SC_PAGESIZE));
}

std::size_t round_up(std::size_t size, std::size_t step)
{
	// Integer division drops the remainder, so an exact multiple stays as it is: with a step of
	// 4096, 4096 gives 4096 and 4097 gives 8192.
	return (size + step - 1) / step * step;
}

char *map_pages(std::size_t size)
{
	void *const pages =
		mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (pages == MAP_FAILED) {
		return nullptr;
	}
	// Where the kernel gives huge pages to any mapping, the one that the
	// copy of the text's first part fills would fill held pages too.
	(void)madvise(pages, size, MADV_NOHUGEPAGE);
	return static_cast<char *>(pages);
}

} // namespace

FrozenText::FrozenText(const std::string &text, std::size_t held_from)
{
	const std::size_t page = page_size();
	// The extra byte is the terminating NUL. It is never written, because anonymous pages start
	// out zeroed.
	mapped_ = round_up(text.size() + 1, page);
	// Faults come by whole pages, so the held part starts at the page boundary at or below
	// held_from: with 4096-byte pages, 5000 becomes 4096. Capping at the text's size keeps at
	// least one page held, since mapped_ is always larger than that.
	held_at_ = std::min(held_from, text.size()) / page * page;
	text_ = map_pages(mapped_);
	rest_ = map_pages(mapped_ - held_at_);
	if (text_ == nullptr || rest_ == nullptr) {
		unavailable_ = "no memory for the text";
		return;
	}
	// Only the part before held_at_ is written here. Writing to a held page would populate it, and
	// a later read would then raise no missing-page fault.
	std::memcpy(text_, text.data(), held_at_);
	std::memcpy(rest_, text.data() + held_at_, text.size() - held_at_);
	// Faults in user space only: what unprivileged processes are allowed.
	faults_ = int(syscall(SYS_userfaultfd, O_CLOEXEC | O_NONBLOCK | UFFD_USER_MODE_ONLY));
	uffdio_api api{};
	api.api = UFFD_API;
	uffdio_register held{};
	held.range.start = std::uint64_t(reinterpret_cast<std::uintptr_t>(text_ + held_at_));
	held.range.len = mapped_ - held_at_;
	held.mode = UFFDIO_REGISTER_MODE_MISSING;
	if (faults_ < 0 || ioctl(faults_, UFFDIO_API, &api) != 0 ||
	    ioctl(faults_, UFFDIO_REGISTER, &held) != 0) {
		unavailable_ =
			std::string("userfaultfd is not available here: ") + std::strerror(errno);
		return;
	}
	wake_ = eventfd(0, EFD_CLOEXEC);
	if (wake_ < 0) {
		unavailable_ = "no eventfd";
		return;
	}
	// Started last, since serve() uses both descriptors and both mappings.
	server_ = std::thread([this] { serve(); });
}

FrozenText::~FrozenText()
{
	// The server polls without a timeout, so it must be let go before the join. The descriptors
	// and mappings it uses are released only after it has ended.
	let_go();
	if (server_.joinable()) {
		server_.join();
	}
	for (const int fd : {faults_, wake_}) {
		if (fd >= 0) {
			close(fd);
		}
	}
	if (text_ != nullptr) {
		munmap(text_, mapped_);
	}
	if (rest_ != nullptr) {
		munmap(rest_, mapped_ - held_at_);
	}
}

bool FrozenText::wait_until_reached(std::chrono::milliseconds bound)
{
	std::unique_lock<std::mutex> lock(mutex_);
	return changed_.wait_for(lock, bound, [this] { return reached_; });
}

void FrozenText::let_go()
{
	{
		// The flag is set before the eventfd is written, so the server finds it true when that
		// write wakes it.
		const std::lock_guard<std::mutex> lock(mutex_);
		let_go_ = true;
	}
	if (wake_ >= 0) {
		(void)eventfd_write(wake_, 1);
	}
}

// Notes the first fault, then once let go fills every held page at once, which
// wakes every reader waiting for them.
void FrozenText::serve()
{
	pollfd watched[2] = {{faults_, POLLIN, 0}, {wake_, POLLIN, 0}};
	for (;;) {
		if (poll(watched, 2, -1) < 0 && errno != EINTR) {
			break;
		}
		uffd_msg message{};
		if ((watched[0].revents & POLLIN) != 0 &&
		    read(faults_, &message, sizeof message) == ssize_t(sizeof message) &&
		    message.event == UFFD_EVENT_PAGEFAULT) {
			// The fault is only recorded: its reader stays blocked until the copy below fills the
			// page.
			const std::lock_guard<std::mutex> lock(mutex_);
			reached_ = true;
			changed_.notify_all();
		}
		bool going = false;
		{
			const std::lock_guard<std::mutex> lock(mutex_);
			going = let_go_;
		}
		if (going) {
			uffdio_copy copy{};
			copy.dst =
				std::uint64_t(reinterpret_cast<std::uintptr_t>(text_ + held_at_));
			copy.src = std::uint64_t(reinterpret_cast<std::uintptr_t>(rest_));
			copy.len = mapped_ - held_at_;
			(void)ioctl(faults_, UFFDIO_COPY, &copy);
			return;
		}
	}
}

// SPDX-License-Identifier: MIT
// A stand-in for velmarith-engine that sends the library whatever a test
// scripts, so that the library's side of the protocol can be tried with
// messages the real engine never sends. tests/engine_double.h puts it beside
// a copy of the library as that copy's engine.
//
// It reads its script from the file `engine-script` in its own folder. Each
// line is one step, run in order; blank lines and lines starting with `#` are
// skipped. Numbers are decimal; a REASON is the number of a Failure of
// protocol.h, or any other.
//
//   ready                a ready message
//   failed REASON        a failed message carrying REASON
//   samples COUNT        a samples message announcing COUNT samples, and COUNT
//                        samples (a square wave of +-1000; any COUNT, 0 and
//                        above the protocol's maximum included)
//   done REASON          a done message carrying REASON (0: none)
//   header KIND VALUE    a header of any kind and value, and nothing after it
//   bytes COUNT          COUNT bytes of samples, with no header
//   half-header          the first half of a samples message's header
//   read                 reads one speak message, header and text, from the
//                        library (at the socket's end, or on any other message,
//                        the double ends with status 0)
//   take COUNT           reads COUNT bytes of what the library sends, a
//                        message or not, and drops them
//   speak COUNT          read, then COUNT samples in messages of the protocol's
//                        maximum size, then done with no failure: a speech
//                        as the real engine sends it
//   trickle MS           from here on, each byte is sent on its own, MS
//                        milliseconds after the one before (0: all at once)
//   sleep MS             sends nothing for MS milliseconds
//   uninterruptible MS   sends nothing for MS milliseconds in state D, outside
//                        any call that touches a file (the parent of a vfork
//                        whose child sleeps), as a thread waiting for a disk
//                        may be
//   work MS              sends nothing while it uses MS milliseconds of CPU
//                        time
//   spin                 sends nothing and uses CPU time, ever
//   pace WORK SLEEP      from here on, work and spin sleep SLEEP milliseconds
//                        after each WORK milliseconds of CPU time: an engine
//                        that the machine gives part of a CPU (0 0: all of
//                        one)
//   hang                 sends nothing, ever
//   stop                 stops itself with SIGSTOP; continued, it goes on
//   raise SIGNAL         raises SIGNAL (SIGSEGV, SIGBUS, SIGFPE and SIGILL at
//                        their defaults, whatever the build: it crashes)
//   exit STATUS          ends at once with STATUS
//
// Once the script has run out, it reads and drops what the library sends
// until the socket's end, then ends with status 0, as an idle engine does.
// A message that cannot be sent (the library has gone) ends it with status 0.
//
// A script may hold several sections, separated by lines of `---`: the first
// engine started runs the first section, the second the second, and so on;
// every engine after the last section runs the last one again. An engine that
// fails mid-speech is replaced by a new one, which runs the next section.
//
// Every engine appends lines to `engine-log` in the same folder:
//
//   start PID BLOCKED IGNORED   as it starts: its pid, and the signals it
//                               started with blocked and ignored (the SigBlk
//                               and SigIgn masks of /proc/self/status, in hex)
//   text SIZE                   for each speak message read: its text's bytes

#include "protocol.h"
#include "read_exactly.h"

#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using engine_protocol::Header;
using engine_protocol::Kind;
const int library = engine_protocol::socket_descriptor;

std::chrono::milliseconds byte_interval(0);
std::chrono::milliseconds work_stretch(0);
std::chrono::milliseconds work_pause(0);

std::chrono::nanoseconds cpu_time()
{
	timespec used{};
	clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
	return std::chrono::seconds(used.tv_sec) + std::chrono::nanoseconds(used.tv_nsec);
}

// Uses `amount` of CPU time, at the pace set.
void work(std::chrono::nanoseconds amount)
{
	const std::chrono::nanoseconds until = cpu_time() + amount;
	std::chrono::nanoseconds stretch_ends = cpu_time() + work_stretch;
	for (std::chrono::nanoseconds now = cpu_time(); now < until; now = cpu_time()) {
		if (work_pause.count() > 0 && now >= stretch_ends) {
			std::this_thread::sleep_for(work_pause);
			stretch_ends = cpu_time() + work_stretch;
		}
	}
}

// Sends all of `data`, byte by byte while trickling. Ends the process once
// the library has gone.
void send_all(const void *data, std::size_t size)
{
	const auto *at = static_cast<const char *>(data);
	while (size > 0) {
		const std::size_t part = byte_interval.count() > 0 ? 1 : size;
		const ssize_t sent = send(library, at, part, MSG_NOSIGNAL);
		if (sent < 0 && errno == EINTR) {
			continue;
		}
		if (sent <= 0) {
			_exit(0);
		}
		at += sent;
		size -= static_cast<std::size_t>(sent);
		if (byte_interval.count() > 0) {
			std::this_thread::sleep_for(byte_interval);
		}
	}
}

void send_header(std::uint32_t kind, std::uint32_t value)
{
	const Header header{static_cast<Kind>(kind), value};
	send_all(&header, sizeof header);
}

// `count` bytes of a square wave, in blocks of a message's most samples, so
// that the wave starts afresh with each message.
void send_sample_bytes(std::uint64_t count)
{
	std::vector<short> block(engine_protocol::max_samples);
	for (std::size_t i = 0; i < block.size(); ++i) {
		block[i] = (i / 25) % 2 == 0 ? 1000 : -1000;
	}
	while (count > 0) {
		// At most a block: a size on every architecture.
		const auto part = static_cast<std::size_t>(
			std::min<std::uint64_t>(count, block.size() * sizeof(short)));
		send_all(block.data(), part);
		count -= part;
	}
}

void send_samples(std::uint32_t count)
{
	send_header(std::uint32_t(Kind::samples), count);
	send_sample_bytes(std::uint64_t(count) * sizeof(short));
}

bool read_from_library(void *into, std::size_t size)
{
	return read_exactly(library, into, size);
}

// Reads one speak message and logs its size; ends the process otherwise.
void read_text(std::ofstream &log)
{
	Header header{};
	if (!read_from_library(&header, sizeof header) ||
	    (header.kind != Kind::speak && header.kind != Kind::speak_to_file)) {
		_exit(0);
	}
	std::string text(header.value, '\0');
	if (!read_from_library(text.data(), text.size())) {
		_exit(0);
	}
	// Which the library asked for: full messages for a file, or the first
	// samples at once for an output that plays or streams them.
	log << "text " << header.value
	    << (header.kind == Kind::speak_to_file ? " for a file" : " for a stream") << std::endl;
}

// Where /proc does not show this process (one of another PID namespace's),
// the path it was started by.
std::string folder_of_this_program()
{
	std::string path(4096, '\0');
	const ssize_t size = readlink("/proc/self/exe", path.data(), path.size());
	path.resize(size > 0 ? std::size_t(size) : 0);
	if (path.empty()) {
		// The auxiliary vector gives the path's address as a number.
		// NOLINTNEXTLINE(performance-no-int-to-ptr)
		path = reinterpret_cast<const char *>(getauxval(AT_EXECFN));
	}
	return path.substr(0, path.rfind('/') + 1);
}

std::string status_mask(const std::string &name)
{
	std::ifstream status("/proc/self/status");
	for (std::string line; std::getline(status, line);) {
		if (line.rfind(name + ":", 0) == 0) {
			return line.substr(line.find_first_not_of(" \t", name.size() + 1));
		}
	}
	return "?";
}

// The section of `script` that the engine started as number `start` (from
// 0) runs.
std::vector<std::string> section(const std::string &script, std::size_t start)
{
	std::vector<std::vector<std::string>> sections(1);
	std::istringstream lines(script);
	for (std::string line; std::getline(lines, line);) {
		if (line == "---") {
			sections.emplace_back();
		} else if (!line.empty() && line[0] != '#') {
			sections.back().push_back(line);
		}
	}
	return sections[std::min(start, sections.size() - 1)];
}

std::size_t engines_started_before(const std::string &log_path)
{
	std::ifstream log(log_path);
	std::size_t starts = 0;
	for (std::string line; std::getline(log, line);) {
		starts += line.rfind("start ", 0) == 0 ? 1 : 0;
	}
	return starts;
}

void run(const std::string &step, std::ofstream &log)
{
	std::istringstream words(step);
	std::string verb;
	std::uint64_t first = 0;
	std::uint64_t second = 0;
	words >> verb >> first >> second;
	const auto value = static_cast<std::uint32_t>(first);
	if (verb == "ready") {
		send_header(std::uint32_t(Kind::ready), 0);
	} else if (verb == "failed") {
		send_header(std::uint32_t(Kind::failed), value);
	} else if (verb == "samples") {
		send_samples(value);
	} else if (verb == "done") {
		send_header(std::uint32_t(Kind::done), value);
	} else if (verb == "header") {
		send_header(value, static_cast<std::uint32_t>(second));
	} else if (verb == "bytes") {
		send_sample_bytes(first);
	} else if (verb == "half-header") {
		const Header header{Kind::samples, 1};
		send_all(&header, sizeof header / 2);
	} else if (verb == "read") {
		read_text(log);
	} else if (verb == "take") {
		std::vector<char> taken(static_cast<std::size_t>(first));
		if (!read_from_library(taken.data(), taken.size())) {
			_exit(0);
		}
	} else if (verb == "speak") {
		read_text(log);
		for (std::uint64_t left = first; left > 0;) {
			const std::uint32_t part = static_cast<std::uint32_t>(
				std::min<std::uint64_t>(left, engine_protocol::max_samples));
			send_samples(part);
			left -= part;
		}
		send_header(std::uint32_t(Kind::done),
			    std::uint32_t(engine_protocol::Failure::none));
	} else if (verb == "trickle") {
		byte_interval = std::chrono::milliseconds(first);
	} else if (verb == "sleep") {
		std::this_thread::sleep_for(std::chrono::milliseconds(first));
	} else if (verb == "uninterruptible") {
		const timespec interval{static_cast<time_t>(first / 1000),
					static_cast<long>(first % 1000) * 1000000};
		// The parent's wait for a vfork child is in state D; the child
		// only sleeps and ends.
		const pid_t child = vfork(); // NOLINT(clang-analyzer-security.insecureAPI.vfork)
		if (child == 0) {
			nanosleep(&interval, nullptr); // NOLINT(clang-analyzer-unix.Vfork)
			_exit(0);
		}
		if (child > 0) {
			waitpid(child, nullptr, 0);
		}
	} else if (verb == "work") {
		work(std::chrono::milliseconds(first));
	} else if (verb == "spin") {
		for (;;) {
			work(std::chrono::hours(1));
		}
	} else if (verb == "pace") {
		work_stretch = std::chrono::milliseconds(first);
		work_pause = std::chrono::milliseconds(second);
	} else if (verb == "hang") {
		for (;;) {
			pause();
		}
	} else if (verb == "stop") {
		raise(SIGSTOP);
	} else if (verb == "raise") {
		raise(static_cast<int>(first));
	} else if (verb == "exit") {
		_exit(static_cast<int>(first));
	} else {
		log << "unknown step: " << step << std::endl;
		_exit(2);
	}
}

} // namespace

int main()
{
	const std::string folder = folder_of_this_program();
	std::ifstream script_file(folder + "engine-script");
	const std::string script{std::istreambuf_iterator<char>(script_file),
				 std::istreambuf_iterator<char>()};
	const std::string log_path = folder + "engine-log";
	const std::size_t start = engines_started_before(log_path);
	std::ofstream log(log_path, std::ios::app);
	log << "start " << getpid() << ' ' << status_mask("SigBlk") << ' ' << status_mask("SigIgn")
	    << std::endl;

	// A raised signal ends it at once, as it does an engine without a
	// sanitizer's handlers, which would write a report first.
	for (const int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) {
		signal(fault, SIG_DFL);
	}
	for (const std::string &step : section(script, start)) {
		run(step, log);
	}
	char dropped[4096];
	while (read(library, dropped, sizeof dropped) > 0) {
	}
	_exit(0);
}

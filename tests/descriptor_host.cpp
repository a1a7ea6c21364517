// SPDX-License-Identifier: MIT
// A host that execs a child at each point of a cycle, the child listing the
// descriptors it was given: before InitSpeech, mid-speech, once the speech
// has ended (the output still open) and after CleanupSpeech.
//
//   descriptor_host        prints the statuses of InitSpeech, SpeakText
//                          and WaitUntilSpeechIsDone on a line, then each
//                          list on a line of its own
//   descriptor_host list   prints its own descriptors, on one line
//
// It starts with only its standard streams, whatever it was given.

#include "velmarith_espeak.h"

#include <dirent.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void list_own()
{
	DIR *const folder = opendir("/proc/self/fd");
	if (folder == nullptr) {
		std::printf("no /proc\n");
		return;
	}
	std::string listed;
	while (const dirent *const entry = readdir(folder)) {
		if (entry->d_name[0] != '.' &&
		    std::strtol(entry->d_name, nullptr, 10) != dirfd(folder)) {
			listed += std::string(listed.empty() ? "" : " ") + entry->d_name;
		}
	}
	closedir(folder);
	std::printf("%s\n", listed.c_str());
}

// What a child exec'd now is given.
void list_in_child(const char *self)
{
	std::fflush(stdout);
	const pid_t child = fork();
	if (child == 0) {
		char list[] = "list";
		char *const arguments[] = {const_cast<char *>(self), list, nullptr};
		execv(self, arguments);
		_exit(127);
	}
	int status = 0;
	(void)waitpid(child, &status, 0);
}

} // namespace

int main(int argc, char **argv)
{
	if (argc > 1 && std::strcmp(argv[1], "list") == 0) {
		list_own();
		return 0;
	}
	(void)syscall(SYS_close_range, 3U, ~0U, 0U);
	list_in_child(argv[0]);
	const int init = InitSpeech();
	const int speak = init == VELMARITH_OK ? SpeakText("Hello, this is a test.") : -1;
	list_in_child(argv[0]);
	const int wait = speak == VELMARITH_OK ? WaitUntilSpeechIsDone(10000) : -1;
	list_in_child(argv[0]);
	CleanupSpeech();
	list_in_child(argv[0]);
	std::printf("%d %d %d\n", init, speak, wait);
	return 0;
}

// SPDX-License-Identifier: MIT
// A speech library for tests of its callers. Each function returns the status
// a test asks for and appends one line per call to a log, so that the order,
// count and arguments of the calls can be checked from outside the process.
//
// Environment:
//   SCRIPTED_SPEECH_LOG      file each call is appended to (unset: no log)
//   SCRIPTED_INIT_STATUS     what InitSpeech returns (unset: 0)
//   SCRIPTED_SPEAK_STATUS    what SpeakText returns (unset: 0)
//   SCRIPTED_WAIT_STATUS     what WaitUntilSpeechIsDone returns (unset: 0)
//   SCRIPTED_CLEANUP_STATUS  what CleanupSpeech returns (unset: 0)
//
// Log lines, each ending in "\n" on every platform:
//   InitSpeech
//   SpeakText <length in bytes> <bytes in lowercase hex>
//   WaitUntilSpeechIsDone <limit>
//   CleanupSpeech

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "velmarith.h"

namespace {

int scripted_status(const char *variable)
{
	const char *value = std::getenv(variable);
	return value == nullptr ? 0 : static_cast<int>(std::strtol(value, nullptr, 10));
}

void log_call(const std::string &line)
{
	const char *path = std::getenv("SCRIPTED_SPEECH_LOG");
	if (path == nullptr) {
		return;
	}
	// Opened for each call, in binary append mode, so that lines land in call
	// order next to anything else appended to the same file.
	std::FILE *log = std::fopen(path, "ab");
	if (log == nullptr) {
		std::abort();
	}
	std::fputs((line + "\n").c_str(), log);
	std::fclose(log);
}

std::string hex(const char *bytes, std::size_t length)
{
	static const char digits[] = "0123456789abcdef";
	std::string text;
	for (std::size_t i = 0; i < length; ++i) {
		const auto byte = static_cast<unsigned char>(bytes[i]);
		text += digits[byte >> 4U];
		text += digits[byte & 0xfU];
	}
	return text;
}

} // namespace

int VELMARITH_CALL InitSpeech(void)
{
	log_call("InitSpeech");
	return scripted_status("SCRIPTED_INIT_STATUS");
}

int VELMARITH_CALL SpeakText(const char *text)
{
	const std::size_t length = std::strlen(text);
	log_call("SpeakText " + std::to_string(length) + " " + hex(text, length));
	return scripted_status("SCRIPTED_SPEAK_STATUS");
}

int VELMARITH_CALL WaitUntilSpeechIsDone(int limit)
{
	log_call("WaitUntilSpeechIsDone " + std::to_string(limit));
	return scripted_status("SCRIPTED_WAIT_STATUS");
}

int VELMARITH_CALL CleanupSpeech(void)
{
	log_call("CleanupSpeech");
	return scripted_status("SCRIPTED_CLEANUP_STATUS");
}

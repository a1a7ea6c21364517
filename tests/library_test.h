// SPDX-License-Identifier: MIT
// A test of the speech library called in this process: standard error is
// captured from the start, and the test ends with the library released and
// nothing written there, whatever the library or its engine did.
#ifndef TESTS_LIBRARY_TEST_H
#define TESTS_LIBRARY_TEST_H

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "harness.h"
#include "velmarith_espeak.h"

// Enough text that synthesising all of it takes far longer than any wait in
// these tests.
inline std::string long_text()
{
	return sentence_repeated(2000);
}

// Whichever copy of the library the test calls, linked or loaded.
class QuietLibraryTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		std::fflush(stderr);
		saved_stderr_ = dup(2);
		const int capture = open((streams_ / "stderr").c_str(),
					 O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
		ASSERT_GE(capture, 0);
		dup2(capture, 2);
		close(capture);
	}

	void TearDown() override
	{
		EXPECT_EQ(release(), VELMARITH_OK);
		std::fflush(stderr);
		dup2(saved_stderr_, 2);
		close(saved_stderr_);
		EXPECT_EQ(read_file(streams_ / "stderr"), "")
			<< "the library wrote to standard error";
	}

	// CleanupSpeech of the library the test calls.
	virtual int release() = 0;

private:
	ScratchDir streams_;
	int saved_stderr_ = -1;
};

// The library this test program is linked with.
class LibraryTest : public QuietLibraryTest {
protected:
	int release() override { return CleanupSpeech(); }
};

#endif

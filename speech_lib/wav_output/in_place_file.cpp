// SPDX-License-Identifier: MIT
#include "targets.h"

#include "file_output.h"

#include <unistd.h>

#include <new>

namespace {

// A regular file that cannot be replaced but may be written, written into.
// Not atomic (docs/library.md, "A file written in place"): until the speech
// is complete, its header gives the lengths as unknown, so that a file cut
// short still plays up to where it stopped.
class InPlaceFile : public FileOutput {
public:
	InPlaceFile(int file, const PathTarget &target, int sample_rate)
	    : FileOutput(sample_rate, file), path_(target.path())
	{
	}

	bool write(const short *samples, std::size_t count) override
	{
		return (begun_ || take_over_file()) && FileOutput::write(samples, count);
	}

	// Cut short, the file keeps the samples written so far, as a process
	// killed at that moment would leave it. A file that the path no longer
	// leads to (removed, replaced by another, the mount over the name or the
	// folder gone, whatever other names it keeps) took the speech with it.
	bool finish(bool complete) override
	{
		const bool written = complete && (begun_ || take_over_file()) &&
				     write_rest_and_lengths() &&
				     ftruncate(file_.get(), end()) == 0 &&
				     fsync(file_.get()) == 0 && leads_to(path_, file_.get());
		block_.clear();
		return written;
	}

private:
	bool prepare() override
	{
		start_speech({});
		begun_ = false;
		return true;
	}

	// The old content goes only once the speech has samples to write.
	bool take_over_file()
	{
		begun_ = ftruncate(file_.get(), 0) == 0 && lseek(file_.get(), 0, SEEK_SET) == 0 &&
			 write_all(file_.get(), wav_header(sample_rate_, unknown_data_bytes), false,
				   cancellation());
		return begun_;
	}

	std::string path_;
	bool begun_ = false;
};

} // namespace

std::unique_ptr<Output> in_place_file(int file, const PathTarget &target, int sample_rate)
{
	return std::unique_ptr<Output>(new (std::nothrow) InPlaceFile(file, target, sample_rate));
}

// SPDX-License-Identifier: MIT
#include "targets.h"

#include "../file_attributes.h"
#include "../output_calls.h"
#include "file_output.h"
#include "temporary_name.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <string>
#include <utility>

namespace {

// A regular file, replaced atomically when each speech is complete.
class ReplacedFile : public FileOutput {
public:
	// `original`, the file at the path (or -1 when there is none yet), is
	// the replacement's model and this output's from here on.
	ReplacedFile(int folder, PathTarget target, int sample_rate, int original)
	    : FileOutput(sample_rate), folder_(folder), target_(std::move(target)),
	      original_(original)
	{
	}
	~ReplacedFile() override { discard(); }
	ReplacedFile(const ReplacedFile &) = delete;
	ReplacedFile &operator=(const ReplacedFile &) = delete;

	bool begin_may_wait() const override { return file_.get() < 0; }

	bool finish(bool complete) override
	{
		bool placed = complete && write_rest_and_lengths();
		if (placed && original_.get() >= 0) {
			// Writing would have cleared them.
			carry_over_privileges(original_.get(), file_.get());
		}
		placed = placed && fsync(file_.get()) == 0 && place();
		block_.clear();
		if (placed) {
			// The file now at the path is the next replacement's model.
			// The one it replaced is closed once the speech's end is
			// told: its last close frees its blocks.
			replaced_.reset(original_.release());
			original_.reset(file_.release());
		}
		discard();
		// A folder renamed away meanwhile took the speech with it: the
		// path does not lead to it.
		return placed && leads_to(target_.folder, folder_.get());
	}

	void after_speech() override { close_by(replaced_.release()); }

	// Creates the file the next speech is written to: unnamed where the file
	// system allows it, so that nothing is left behind whatever happens.
	// It takes over what the original carries before any sample is in it.
	bool create()
	{
		file_.reset(openat(folder_.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, new_mode()));
		if (file_.get() < 0 &&
		    (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
			for (int attempt = 0; attempt < 100 && file_.get() < 0; ++attempt) {
				std::string name = temporary_name();
				file_.reset(openat(folder_.get(), name.c_str(),
						   O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC,
						   new_mode()));
				if (file_.get() >= 0) {
					temporary_name_ = std::move(name);
				} else if (errno != EEXIST) {
					break;
				}
			}
		}
		if (file_.get() < 0) {
			return false;
		}
		if (original_.get() >= 0 && !carry_over_attributes(original_.get(), file_.get())) {
			discard();
			return false;
		}
		return true;
	}

private:
	bool prepare() override
	{
		if (file_.get() < 0 && !create()) {
			return false;
		}
		start_speech(wav_header(sample_rate_, 0), original_.get());
		return true;
	}

	// A replacement is made readable by its owner alone until it has the
	// original's permissions, in case it has a name meanwhile.
	mode_t new_mode() const { return original_.get() >= 0 ? 0600 : 0666; }

	// Gives the complete file the target's name.
	bool place()
	{
		bool placed = false;
		if (!temporary_name_.empty()) {
			placed = renameat(folder_.get(), temporary_name_.c_str(), folder_.get(),
					  target_.name.c_str()) == 0;
		} else {
			// Straight to the name where nothing is there yet; otherwise
			// under a name of its own first, then renamed over the target
			// (a process killed between the two leaves that name). A file
			// replaced is known to be there.
			placed = original_.get() < 0 && link_as(target_.name);
			if (!placed && (original_.get() >= 0 || errno == EEXIST)) {
				std::string name;
				for (int attempt = 0; attempt < 100 && !placed; ++attempt) {
					name = temporary_name();
					placed = link_as(name);
					if (!placed && errno != EEXIST) {
						return false;
					}
				}
				if (placed && renameat(folder_.get(), name.c_str(), folder_.get(),
						       target_.name.c_str()) != 0) {
					unlinkat(folder_.get(), name.c_str(), 0);
					placed = false;
				}
			}
		}
		if (placed) {
			// The folder is not synced: after a crash it may still name
			// the old file, which is complete too.
			temporary_name_.clear();
		}
		return placed;
	}

	bool link_as(const std::string &name) const
	{
		const std::string self = "/proc/self/fd/" + std::to_string(file_.get());
		if (linkat(AT_FDCWD, self.c_str(), folder_.get(), name.c_str(),
			   AT_SYMLINK_FOLLOW) == 0) {
			return true;
		}
		// Without /proc, naming the descriptor itself takes a privilege.
		return errno == ENOENT &&
		       linkat(file_.get(), "", folder_.get(), name.c_str(), AT_EMPTY_PATH) == 0;
	}

	void discard()
	{
		file_.reset();
		if (!temporary_name_.empty()) {
			unlinkat(folder_.get(), temporary_name_.c_str(), 0);
			temporary_name_.clear();
		}
	}

	Descriptor folder_;
	PathTarget target_;
	Descriptor original_;
	Descriptor replaced_;        // the file the last speech replaced, until it is closed
	std::string temporary_name_; // empty while the file has no name
};

} // namespace

std::unique_ptr<Output> replaced_file(int folder, PathTarget target, int sample_rate, int original)
{
	std::unique_ptr<ReplacedFile> file(
		new (std::nothrow) ReplacedFile(folder, std::move(target), sample_rate, original));
	if (!file) {
		close(folder);
		if (original >= 0) {
			close(original);
		}
		return nullptr;
	}
	if (!file->create()) {
		return nullptr;
	}
	return file;
}

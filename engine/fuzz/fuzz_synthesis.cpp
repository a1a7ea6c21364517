// SPDX-License-Identifier: MIT
// Feeds eSpeak NG arbitrary texts through the engine's own synthesis path, as
// the engine gets them from a host: whatever the bytes, synthesis must end
// without a memory fault, an abort or a hang.
#include "synthesis.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

bool take_samples(const short * /*samples*/, std::size_t /*count*/)
{
	return true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int * /*argc*/, char *** /*argv*/)
{
	if (load_synthesis() != engine_protocol::Failure::none ||
	    prepare_synthesis() != engine_protocol::Failure::none) {
		std::abort();
	}
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	// The engine hands eSpeak NG a text ended by a NUL, as a host's C string
	// is; bytes after an embedded NUL are never read.
	const std::string text(reinterpret_cast<const char *>(data), size);
	synthesise(text.c_str(), text.size() + 1, take_samples);
	return 0;
}

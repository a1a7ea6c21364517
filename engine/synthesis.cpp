// SPDX-License-Identifier: MIT
#include "synthesis.h"

#include "velmarith_espeak.h"

#include <espeak-ng/espeak_ng.h>
#include <espeak-ng/speak_lib.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <string>

namespace {

// eSpeak NG 1.51 hangs when it is brought up again in a process that has
// released it, so it stays loaded until the process ends.
bool loaded = false;
SampleSink current_sink = nullptr;
bool sink_refused = false;

// eSpeak NG's parameters (rate, volume, pitch, range, punctuation, capitals,
// word gap, intonation) as the English voice sets them. A text's embedded
// commands (control-A, a number and a letter) change them for every later
// text too, so each speech starts from these again.
std::array<int, espeakINTONATION + 1> voice_parameters{};

void for_each_parameter(void (*act)(espeak_PARAMETER parameter))
{
	for (int parameter = espeakRATE; parameter <= espeakINTONATION; ++parameter) {
		act(static_cast<espeak_PARAMETER>(parameter));
	}
}

int on_samples(short *samples, int count, espeak_EVENT * /*events*/)
{
	if (samples == nullptr || count <= 0) {
		return 0;
	}
	if (!current_sink(samples, static_cast<std::size_t>(count))) {
		sink_refused = true;
		return 1;
	}
	return 0;
}

std::uint32_t int32_at(const unsigned char *bytes, std::size_t at)
{
	return std::uint32_t(bytes[at]) | std::uint32_t(bytes[at + 1]) << 8 |
	       std::uint32_t(bytes[at + 2]) << 16 | std::uint32_t(bytes[at + 3]) << 24;
}

// Whether `bytes` hold a sound dictionary: its table of 1024 hash chains,
// each entry led by its length and each chain ended by a 0, fills exactly the
// length the header gives, and the rules after it end with the end-of-group
// mark and a 0.
bool dictionary_is_sound(const unsigned char *bytes, std::size_t size)
{
	const std::size_t hash_chains = 1024;
	const unsigned char end_of_group = 7;
	if (size < 8 + hash_chains + 2 || int32_at(bytes, 0) != hash_chains ||
	    bytes[size - 2] != end_of_group || bytes[size - 1] != 0) {
		return false;
	}
	const std::size_t rules_at = int32_at(bytes, 4);
	if (rules_at > size - 2) {
		return false;
	}
	std::size_t at = 8;
	for (std::size_t chain = 0; chain < hash_chains; ++chain) {
		while (at < rules_at && bytes[at] != 0) {
			at += bytes[at];
		}
		++at;
	}
	return at == rules_at;
}

// eSpeak NG reads its dictionaries trusting their lengths: a damaged one
// makes it print on standard error, or read past its end. The English one is
// checked first, where it lies in the page cache: mapped, not copied, as
// eSpeak NG has just read its own copy.
bool english_dictionary_is_sound()
{
	const char *data_path = nullptr;
	espeak_Info(&data_path);
	if (data_path == nullptr) {
		return false;
	}
	const int file = open((std::string(data_path) + "/en_dict").c_str(), O_RDONLY | O_CLOEXEC);
	if (file < 0) {
		return false;
	}
	struct stat status {};
	void *mapped = MAP_FAILED;
	if (fstat(file, &status) == 0 && status.st_size > 0) {
		mapped = mmap(nullptr, static_cast<std::size_t>(status.st_size), PROT_READ,
			      MAP_PRIVATE | MAP_POPULATE, file, 0);
	}
	close(file);
	if (mapped == MAP_FAILED) {
		return false;
	}
	const auto size = static_cast<std::size_t>(status.st_size);
	const bool sound = dictionary_is_sound(static_cast<const unsigned char *>(mapped), size);
	munmap(mapped, size);
	return sound;
}

int load()
{
	// eSpeak NG reads its text and data through the C library's wide-character
	// functions, which need a UTF-8 character type, and uses no other part of
	// the locale; the process is the engine's own.
	setlocale(LC_CTYPE, "C.UTF-8");
	espeak_ng_InitializePath(nullptr);
	espeak_ng_ERROR_CONTEXT context = nullptr;
	const espeak_ng_STATUS status = espeak_ng_Initialize(&context);
	espeak_ng_ClearErrorContext(&context);
	if (status != ENS_OK) {
		return VELMARITH_ERROR_SYNTHESIS;
	}
	if (!english_dictionary_is_sound()) {
		return VELMARITH_ERROR_VOICE;
	}
	// The English voice by its file, which eSpeak NG loads directly; by its
	// name alone, eSpeak NG reads every voice file it has to find it.
	if (espeak_ng_SetVoiceByName("gmw/en") != ENS_OK &&
	    espeak_ng_SetVoiceByName("en") != ENS_OK) {
		return VELMARITH_ERROR_VOICE;
	}
	for_each_parameter([](espeak_PARAMETER parameter) {
		voice_parameters[parameter] = espeak_GetParameter(parameter, 1);
	});
	return VELMARITH_OK;
}

} // namespace

int load_synthesis()
{
	if (loaded) {
		return VELMARITH_OK;
	}
	const int status = load();
	loaded = status == VELMARITH_OK;
	return status;
}

int prepare_synthesis()
{
	if (espeak_ng_InitializeOutput(ENOUTPUT_MODE_SYNCHRONOUS, 0, nullptr) != ENS_OK) {
		return VELMARITH_ERROR_SYNTHESIS;
	}
	espeak_SetSynthCallback(on_samples);
	return VELMARITH_OK;
}

int synthesis_sample_rate()
{
	return espeak_ng_GetSampleRate();
}

bool synthesise(const char *text, std::size_t size, SampleSink sink)
{
	current_sink = sink;
	sink_refused = false;
	for_each_parameter([](espeak_PARAMETER parameter) {
		espeak_SetParameter(parameter, voice_parameters[parameter], 0);
	});
	const espeak_ng_STATUS status =
		espeak_ng_Synthesize(text, size, 0, POS_CHARACTER, 0,
				     espeakCHARS_AUTO | espeakENDPAUSE, nullptr, nullptr);
	return status == ENS_OK && !sink_refused;
}

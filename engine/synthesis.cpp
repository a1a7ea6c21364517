// SPDX-License-Identifier: MIT
#include "synthesis.h"

#include "data_checks.h"

#include <espeak-ng/espeak_ng.h>
#include <espeak-ng/speak_lib.h>
#include <locale.h>

#include <array>
#include <string>

namespace {

using engine_protocol::Failure;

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

// The folder eSpeak NG took its data from; empty when it says none.
std::string data_folder()
{
	const char *data_path = nullptr;
	espeak_Info(&data_path);
	return data_path != nullptr ? data_path : "";
}

Failure load()
{
	// eSpeak NG reads its text and data through the C library's wide-character
	// functions, which need a UTF-8 character type, and uses no other part of
	// the locale; the process is the engine's own.
	setlocale(LC_CTYPE, "C.UTF-8");
	espeak_ng_InitializePath(nullptr);
	// The phoneme data is checked before eSpeak NG reads it, as it loads.
	const std::string folder = data_folder();
	if (folder.empty() || !phoneme_data_is_sound(folder)) {
		return Failure::data_damaged;
	}
	espeak_ng_ERROR_CONTEXT context = nullptr;
	const espeak_ng_STATUS status = espeak_ng_Initialize(&context);
	espeak_ng_ClearErrorContext(&context);
	if (status != ENS_OK) {
		return Failure::setup_failed;
	}
	// The dictionary, before eSpeak NG reads it for the voice.
	if (!english_dictionary_is_sound(folder)) {
		return Failure::voice_unusable;
	}
	// The English voice by its file, which eSpeak NG loads directly; by its
	// name alone, eSpeak NG reads every voice file it has to find it.
	if (espeak_ng_SetVoiceByName("gmw/en") != ENS_OK &&
	    espeak_ng_SetVoiceByName("en") != ENS_OK) {
		return Failure::voice_unusable;
	}
	for_each_parameter([](espeak_PARAMETER parameter) {
		voice_parameters[parameter] = espeak_GetParameter(parameter, 1);
	});
	return Failure::none;
}

} // namespace

Failure load_synthesis()
{
	if (loaded) {
		return Failure::none;
	}
	const Failure failure = load();
	loaded = failure == Failure::none;
	return failure;
}

Failure prepare_synthesis()
{
	if (espeak_ng_InitializeOutput(ENOUTPUT_MODE_SYNCHRONOUS, 0, nullptr) != ENS_OK) {
		return Failure::setup_failed;
	}
	espeak_SetSynthCallback(on_samples);
	return Failure::none;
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

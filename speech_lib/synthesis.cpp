#include "synthesis.h"

#include "velmarith_espeak.h"

#include <espeak-ng/espeak_ng.h>
#include <locale.h>

#include <string>

namespace {

// eSpeak NG 1.51 hangs when it is brought up again in a process that has
// released it, so it stays loaded from the first InitSpeech until the process
// ends.
bool loaded = false;
SampleSink current_sink = nullptr;
bool sink_refused = false;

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

// eSpeak NG reads its text and data through the C library's wide-character
// functions, which need a UTF-8 character type; the host's own locale is not
// eSpeak NG's to change, so each thread that calls it uses one of its own.
class Utf8Locale {
public:
	Utf8Locale()
	    : locale_(newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr))),
	      previous_(locale_ != static_cast<locale_t>(nullptr) ? uselocale(locale_)
								  : static_cast<locale_t>(nullptr))
	{
	}
	~Utf8Locale()
	{
		if (locale_ != static_cast<locale_t>(nullptr)) {
			uselocale(previous_);
			freelocale(locale_);
		}
	}
	Utf8Locale(const Utf8Locale &) = delete;
	Utf8Locale &operator=(const Utf8Locale &) = delete;

private:
	locale_t locale_;
	locale_t previous_;
};

int load()
{
	// eSpeak NG sets the process's character type as it starts.
	const char *const host_ctype = setlocale(LC_CTYPE, nullptr);
	const std::string saved_ctype = host_ctype != nullptr ? host_ctype : "C";
	espeak_ng_InitializePath(nullptr);
	espeak_ng_ERROR_CONTEXT context = nullptr;
	const espeak_ng_STATUS status = espeak_ng_Initialize(&context);
	espeak_ng_ClearErrorContext(&context);
	setlocale(LC_CTYPE, saved_ctype.c_str());
	return status == ENS_OK ? VELMARITH_OK : VELMARITH_ERROR_SYNTHESIS;
}

} // namespace

int load_synthesis()
{
	if (loaded) {
		return VELMARITH_OK;
	}
	const Utf8Locale utf8;
	const int status = load();
	loaded = status == VELMARITH_OK;
	return status;
}

int prepare_synthesis()
{
	const Utf8Locale utf8;
	if (espeak_ng_InitializeOutput(ENOUTPUT_MODE_SYNCHRONOUS, 0, nullptr) != ENS_OK) {
		return VELMARITH_ERROR_SYNTHESIS;
	}
	espeak_SetSynthCallback(on_samples);
	// The English voice by its file, which eSpeak NG loads directly; by its
	// name alone, eSpeak NG reads every voice file it has to find it.
	if (espeak_ng_SetVoiceByName("gmw/en") != ENS_OK &&
	    espeak_ng_SetVoiceByName("en") != ENS_OK) {
		return VELMARITH_ERROR_VOICE;
	}
	return VELMARITH_OK;
}

int synthesis_sample_rate()
{
	return espeak_ng_GetSampleRate();
}

bool synthesise(const char *text, std::size_t size, SampleSink sink)
{
	const Utf8Locale utf8;
	current_sink = sink;
	sink_refused = false;
	const espeak_ng_STATUS status =
		espeak_ng_Synthesize(text, size, 0, POS_CHARACTER, 0,
				     espeakCHARS_AUTO | espeakENDPAUSE, nullptr, nullptr);
	return status == ENS_OK && !sink_refused;
}

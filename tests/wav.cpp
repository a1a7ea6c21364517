#include "wav.h"

#include <sndfile.h>

#include <cmath>
#include <vector>

WavSummary summarise_wav(const std::string &path)
{
	WavSummary summary;
	SF_INFO info = {};
	SNDFILE *file = sf_open(path.c_str(), SFM_READ, &info);
	if (file == nullptr) {
		return summary;
	}
	summary.readable = true;
	summary.format = info.format;
	summary.channels = info.channels;
	summary.sample_rate = info.samplerate;
	summary.frames = info.frames;
	std::vector<double> samples(static_cast<std::size_t>(info.frames * info.channels));
	const sf_count_t read = sf_read_double(file, samples.data(), sf_count_t(samples.size()));
	double sum_of_squares = 0.0;
	sf_count_t first_loud = -1;
	sf_count_t last_loud = -1;
	for (sf_count_t i = 0; i < read; ++i) {
		const double sample = samples[std::size_t(i)];
		sum_of_squares += sample * sample;
		if (std::fabs(sample) > 0.01) {
			last_loud = i;
			first_loud = first_loud < 0 ? i : first_loud;
		}
	}
	if (first_loud >= 0 && info.samplerate > 0) {
		const sf_count_t loud_frames = (last_loud - first_loud) / info.channels + 1;
		summary.sound_seconds = double(loud_frames) / info.samplerate;
	}
	summary.rms = read > 0 ? std::sqrt(sum_of_squares / double(read)) : 0.0;
	sf_close(file);
	return summary;
}

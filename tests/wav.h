// Reads back the WAV files the speech library writes.
#ifndef TESTS_WAV_H
#define TESTS_WAV_H

#include <string>

struct WavSummary {
	bool readable = false;
	int format = 0; // libsndfile's SF_FORMAT_* bits
	int channels = 0;
	int sample_rate = 0;
	long long frames = 0;
	double rms = 0.0; // of the samples, full scale being 1.0
	// From the first sample louder than 1% of full scale to the last one.
	double sound_seconds = 0.0;

	double seconds() const { return sample_rate > 0 ? double(frames) / sample_rate : 0.0; }
};

WavSummary summarise_wav(const std::string &path);

#endif

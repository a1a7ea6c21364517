// SPDX-License-Identifier: MIT
// eSpeak NG's data, checked before it is trusted: eSpeak NG reads its files
// trusting the lengths and offsets they hold, so that a damaged one makes it
// read past its end, print on standard error, or speak nothing.
#ifndef ENGINE_DATA_CHECKS_H
#define ENGINE_DATA_CHECKS_H

#include <string>

// Whether the English dictionary in `folder` (eSpeak NG's data folder) is
// whole: its hash chains fill the length its header gives, and its rules
// end as they must.
bool english_dictionary_is_sound(const std::string &folder);

// Whether the phoneme data in `folder` is whole: the phoneme tables fill
// their file, each phoneme's program starts at an instruction of the index,
// the index's instructions end with it, every sound, envelope and procedure
// they name lies within its file, and there are intonations.
bool phoneme_data_is_sound(const std::string &folder);

#endif

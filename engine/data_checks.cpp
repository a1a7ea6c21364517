// SPDX-License-Identifier: MIT
#include "data_checks.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// A file of the data, mapped where it lies in the page cache rather than
// copied, as eSpeak NG reads its own copy from there too. Empty when it
// cannot be.
class MappedFile {
public:
	explicit MappedFile(const std::string &path)
	{
		const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
		if (file < 0) {
			return;
		}
		struct stat status {};
		if (fstat(file, &status) == 0 && status.st_size > 0) {
			void *const mapped = mmap(nullptr, static_cast<std::size_t>(status.st_size),
						  PROT_READ, MAP_PRIVATE | MAP_POPULATE, file, 0);
			if (mapped != MAP_FAILED) {
				bytes_ = static_cast<const unsigned char *>(mapped);
				size_ = static_cast<std::size_t>(status.st_size);
			}
		}
		close(file);
	}
	~MappedFile()
	{
		if (bytes_ != nullptr) {
			munmap(const_cast<unsigned char *>(bytes_), size_);
		}
	}
	MappedFile(const MappedFile &) = delete;
	MappedFile &operator=(const MappedFile &) = delete;

	const unsigned char *bytes() const { return bytes_; }
	std::size_t size() const { return size_; }

private:
	const unsigned char *bytes_ = nullptr;
	std::size_t size_ = 0;
};

std::uint32_t int32_at(const unsigned char *bytes, std::size_t at)
{
	return std::uint32_t(bytes[at]) | std::uint32_t(bytes[at + 1]) << 8 |
	       std::uint32_t(bytes[at + 2]) << 16 | std::uint32_t(bytes[at + 3]) << 24;
}

// eSpeak NG reads its phoneme files as they lie in memory: words in the
// machine's order.
std::uint16_t word_at(const unsigned char *bytes, std::size_t at)
{
	std::uint16_t word = 0;
	std::memcpy(&word, bytes + at, sizeof word);
	return word;
}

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

// The phoneme tables: a count, then for each table a count of phonemes, the
// table it includes (an earlier one, counted from 1; 0 for none), its name,
// and its phonemes, each naming its program in the index (0 for none).
const std::size_t table_header_bytes = 36;
const std::size_t phoneme_bytes = 16;
const std::size_t program_at = 8;

// Whether the tables fill the file exactly, and each phoneme's program is
// none or starts an instruction of the index (`starts`, one byte a word).
bool tables_are_sound(const MappedFile &tables, const std::vector<unsigned char> &starts)
{
	if (tables.size() < 4 || tables.bytes()[0] == 0) {
		return false;
	}
	const unsigned char *const bytes = tables.bytes();
	std::size_t at = 4;
	for (unsigned table = 0; table < bytes[0]; ++table) {
		if (tables.size() - at < table_header_bytes || bytes[at + 1] > table) {
			return false;
		}
		const std::size_t phonemes = bytes[at];
		at += table_header_bytes;
		if ((tables.size() - at) / phoneme_bytes < phonemes) {
			return false;
		}
		for (const std::size_t end = at + phonemes * phoneme_bytes; at < end;
		     at += phoneme_bytes) {
			const std::uint16_t program = word_at(bytes, at + program_at);
			if (program != 0 && (program >= starts.size() || starts[program] == 0)) {
				return false;
			}
		}
	}
	return at == tables.size();
}

// The least a sound (its frame count or length) and an envelope take in the
// phoneme data.
const std::size_t least_sound_bytes = 4;
const std::size_t envelope_bytes = 128;
const std::size_t phoneme_data_header_bytes = 8;

// Where in the phoneme data the sound that the two words at `at` name ends
// at the least, as a switch on a vowel's type names its six.
std::size_t vowel_sound_end(const unsigned char *index, std::size_t at)
{
	return ((std::size_t(word_at(index, 2 * at) & 0xf) << 16) + word_at(index, 2 * at + 2)) *
		       4 +
	       least_sound_bytes;
}

// Whether every instruction of the index (`words` 16-bit words, each kind in
// its top four bits) is whole and names what is there: a sound or envelope
// within the phoneme data of `data_size` bytes, a procedure at an
// instruction. Marks where each instruction starts.
bool index_is_sound(const unsigned char *index, std::size_t words, std::size_t data_size,
		    std::vector<unsigned char> &starts)
{
	std::vector<std::size_t> procedures;
	std::size_t at = 0;
	while (at < words) {
		starts[at] = 1;
		const unsigned word = word_at(index, 2 * at);
		const unsigned operand = (word >> 8) & 0xf;
		const std::size_t left = words - at;
		std::size_t length = 1;
		std::size_t furthest = 0;
		switch (word >> 12) {
		case 0:
			// A phoneme's IPA name: its bytes follow, two to a word.
			length = operand == 0xd ? ((word & 0xff) + 1) / 2 + 1 : 1;
			break;
		case 2:
		case 3:
			// A condition whose subject is in the next word.
			length = operand == 0x6 || operand == 0xd ? 2 : 1;
			break;
		case 6:
			// A switch on the next or last vowel's type: six sounds follow.
			if (operand >> 1 == 5 || operand >> 1 == 6) {
				length = 13;
				if (left < length) {
					return false;
				}
				for (std::size_t sound = 0; sound < 6; ++sound) {
					furthest = std::max(
						furthest,
						vowel_sound_end(index, at + 1 + 2 * sound));
				}
			}
			break;
		case 9:
			length = 2;
			if (left < length) {
				return false;
			}
			if (operand == 1) {
				procedures.push_back((std::size_t(word & 0xf) << 16) +
						     word_at(index, 2 * at + 2));
			} else {
				furthest = (std::size_t(word & 0xf) << 16) +
					   word_at(index, 2 * at + 2) + envelope_bytes;
			}
			break;
		case 10:
			length = 4;
			break;
		case 11:
		case 12:
		case 13:
		case 14:
		case 15:
			// A sound.
			length = 2;
			if (left < length) {
				return false;
			}
			furthest = (std::size_t(word & 0xf) << 18) +
				   (std::size_t(word_at(index, 2 * at + 2)) << 2) +
				   least_sound_bytes;
			break;
		default:
			break;
		}
		if (left < length || furthest > data_size) {
			return false;
		}
		at += length;
	}
	for (const std::size_t procedure : procedures) {
		if (procedure >= words || starts[procedure] == 0) {
			return false;
		}
	}
	return true;
}

} // namespace

bool english_dictionary_is_sound(const std::string &folder)
{
	const MappedFile dictionary(folder + "/en_dict");
	return dictionary.bytes() != nullptr &&
	       dictionary_is_sound(dictionary.bytes(), dictionary.size());
}

bool phoneme_data_is_sound(const std::string &folder)
{
	const MappedFile tables(folder + "/phontab");
	const MappedFile index(folder + "/phonindex");
	// Of the sounds and the intonations only the sizes matter: without
	// intonations, eSpeak NG speaks nothing.
	struct stat data {};
	struct stat intonations {};
	if (index.size() < 2 || index.size() % 2 != 0 ||
	    stat((folder + "/phondata").c_str(), &data) != 0 ||
	    data.st_size < off_t(phoneme_data_header_bytes) ||
	    stat((folder + "/intonations").c_str(), &intonations) != 0 ||
	    intonations.st_size == 0) {
		return false;
	}
	std::vector<unsigned char> starts(index.size() / 2, 0);
	return index_is_sound(index.bytes(), starts.size(), std::size_t(data.st_size), starts) &&
	       tables_are_sound(tables, starts);
}

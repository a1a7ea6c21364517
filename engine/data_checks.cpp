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

// Collects each phoneme's program; false when the tables do not fill the
// file exactly.
bool read_tables(const MappedFile &tables, std::vector<std::uint16_t> &programs)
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
		for (std::size_t phoneme = 0; phoneme < phonemes; ++phoneme) {
			programs.push_back(word_at(bytes, at + program_at));
			at += phoneme_bytes;
		}
	}
	return at == tables.size();
}

// What an instruction of the index names in another place.
enum class Reference { none, sound, envelope, procedure, vowel_sounds };

// The index's instructions, a 16-bit word or more each, the kind in the top
// four bits: the words each takes, and what it names.
struct Instruction {
	std::size_t words;
	Reference reference;
};

Instruction instruction_at(const std::vector<std::uint16_t> &index, std::size_t at)
{
	const unsigned word = index[at];
	const unsigned kind = word >> 12;
	const unsigned operand = (word >> 8) & 0xf;
	switch (kind) {
	case 0:
		// A phoneme's IPA name: its bytes follow, two to a word.
		return {operand == 0xd ? ((word & 0xff) + 1) / 2 + 1 : 1, Reference::none};
	case 2:
	case 3:
		// A condition whose subject is in the next word.
		return {(word & 0xf00) == 0x600 || (word & 0xf00) == 0xd00 ? 2U : 1U,
			Reference::none};
	case 6:
		// A switch on the next or last vowel's type: six sounds follow.
		return operand >> 1 == 5 || operand >> 1 == 6
			       ? Instruction{13, Reference::vowel_sounds}
			       : Instruction{1, Reference::none};
	case 9:
		return {2, operand == 1 ? Reference::procedure : Reference::envelope};
	case 10:
		return {4, Reference::none};
	case 11:
	case 12:
	case 13:
	case 14:
	case 15:
		return {2, Reference::sound};
	default:
		return {1, Reference::none};
	}
}

// The least a sound (its frame count or length) and an envelope take in the
// phoneme data.
const std::size_t least_sound_bytes = 4;
const std::size_t envelope_bytes = 128;
const std::size_t phoneme_data_header_bytes = 8;

// Whether every instruction of `index` is whole and names what is there:
// a sound or envelope within the phoneme data of `data_size` bytes, a
// procedure at an instruction. Marks where each instruction starts.
bool index_is_sound(const std::vector<std::uint16_t> &index, std::size_t data_size,
		    std::vector<bool> &starts)
{
	std::vector<std::size_t> procedures;
	std::size_t at = 0;
	while (at < index.size()) {
		starts[at] = true;
		const Instruction instruction = instruction_at(index, at);
		if (index.size() - at < instruction.words) {
			return false;
		}
		const unsigned low = index[at] & 0xf;
		std::size_t furthest = 0;
		switch (instruction.reference) {
		case Reference::sound:
			furthest = (std::size_t(low) << 18) + (std::size_t(index[at + 1]) << 2) +
				   least_sound_bytes;
			break;
		case Reference::envelope:
			furthest = (std::size_t(low) << 16) + index[at + 1] + envelope_bytes;
			break;
		case Reference::procedure:
			procedures.push_back((std::size_t(low) << 16) + index[at + 1]);
			break;
		case Reference::vowel_sounds:
			for (std::size_t sound = 0; sound < 6; ++sound) {
				const std::size_t first = at + 1 + 2 * sound;
				furthest = std::max(furthest,
						    ((std::size_t(index[first] & 0xf) << 16) +
						     index[first + 1]) *
								    4 +
							    least_sound_bytes);
			}
			break;
		case Reference::none:
			break;
		}
		if (furthest > data_size) {
			return false;
		}
		at += instruction.words;
	}
	for (const std::size_t procedure : procedures) {
		if (procedure >= index.size() || !starts[procedure]) {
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
	const MappedFile index_file(folder + "/phonindex");
	// Of the sounds and the intonations only the sizes matter: without
	// intonations, eSpeak NG speaks nothing.
	struct stat data {};
	struct stat intonations {};
	if (index_file.size() < 2 || index_file.size() % 2 != 0 ||
	    stat((folder + "/phondata").c_str(), &data) != 0 ||
	    data.st_size < off_t(phoneme_data_header_bytes) ||
	    stat((folder + "/intonations").c_str(), &intonations) != 0 ||
	    intonations.st_size == 0) {
		return false;
	}
	std::vector<std::uint16_t> programs;
	if (!read_tables(tables, programs)) {
		return false;
	}
	std::vector<std::uint16_t> index(index_file.size() / 2);
	std::memcpy(index.data(), index_file.bytes(), index_file.size());
	std::vector<bool> starts(index.size(), false);
	if (!index_is_sound(index, std::size_t(data.st_size), starts)) {
		return false;
	}
	for (const std::uint16_t program : programs) {
		if (program != 0 && (program >= index.size() || !starts[program])) {
			return false;
		}
	}
	return true;
}

#pragma once

#include <cstddef>
#include <string>
#include <vector>

class byte_reader;
class byte_writer;

// The string list of control messages: a u16 count, then count strings, each
// a u16 length and its bytes (no terminator, no character set assumed).
namespace string_list {

// Reads a list from the size bytes at hand into out (cleared first). Returns
// the number of bytes taken, or -1 when the list runs past the bytes; out then
// holds the strings that were read whole.
int read(unsigned char const* bytes, size_t size, std::vector<std::string>& out);
// The same on a reader, which stops on a cut list.
bool read(byte_reader& in, std::vector<std::string>& out);

// Writes the list and returns its size in bytes; 0, with nothing usable
// written, when it does not fit in space or has more than 65535 entries or an
// entry longer than 65535 bytes.
int write(unsigned char* out, size_t space, std::vector<std::string> const& list);
bool write(byte_writer& out, std::vector<std::string> const& list);

}  // namespace string_list

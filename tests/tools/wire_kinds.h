#pragma once

// Test-side access to every native control record by a kind name: read bytes
// into the record, dump its fields as text, write it again, and make random
// records. The dump is the same "name=value" text that tests/tools/
// wire_model.py prints for its own reading of the bytes, so the two can be
// held against each other.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace wire_kinds {

using bytes = std::vector<unsigned char>;

struct kind {
  const char* name;
  // Reads the bytes and dumps the record's fields.
  std::string (*dump)(const bytes& in);
  // Reads the bytes and writes the record again (empty when the writer refused).
  bytes (*rewrite)(const bytes& in);
  // A random record, written.
  bytes (*generate)(std::mt19937_64& rng);
};

const std::vector<kind>& all();
const kind* find(const std::string& name);

std::string to_hex(const bytes& b);
bool from_hex(const std::string& text, bytes& out);

}  // namespace wire_kinds

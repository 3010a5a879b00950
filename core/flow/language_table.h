#pragma once

#include <cstddef>

// One row of the audio-language table: a three-letter code and the English
// name used as the track label.
struct language_row {
  const char* code;
  const char* name;
};

// The row whose code equals `code` (exact, case-sensitive), else the fallback
// row named "Unknown". The table is constant; any thread.
const language_row& GetLang_2T(const char* code);
// Rows in the table, the fallback not counted.
size_t language_table_size();

/*
 * Cuts a pattern holding one wildcard token into literal and wildcard pieces, then runs data
 * through those pieces in order. process_pattern seeds valid_sub_pattern with the token's first
 * offset, valid_sub_pattern walks the pattern emitting pieces, and process_data passes one shared
 * position through each piece's match.
 */
#include "core/common/pattern_matcher.h"

#include <algorithm>

bool pattern_matcher::exact_match::match(const std::string& data, unsigned long& position, std::string*) {
  // Checking the remaining length first keeps compare from reading past the end; a position equal
  // to the size is allowed and matches only an empty literal.
  if (position > data.size() || data.size() - position < text_.size()) return false;
  if (data.compare(position, text_.size(), text_) != 0) return false;
  position += text_.size();
  return true;
}

bool pattern_matcher::any_match_until_token::match(const std::string& data, unsigned long& position,
                                                   std::string* capture) {
  if (position > data.size()) return false;
  // Takes the literal's first occurrence, so the run is the shortest possible: "*.example.com"
  // against "a.b.example.com" finds the literal at 3 and leaves position at 15, the data's size.
  const std::string::size_type found = data.find(text_, position);
  if (found == std::string::npos) return false;
  if (capture) *capture = data.substr(position, found - position);
  position = found + text_.size();
  return true;
}

bool pattern_matcher::grab_the_rest::match(const std::string& data, unsigned long& position,
                                           std::string* capture) {
  // Position npos means an earlier piece consumed everything, so there is nothing left to capture.
  if (position == npos) return true;
  if (capture) *capture = position < data.size() ? data.substr(position) : std::string();
  position = npos;
  return true;
}

bool pattern_matcher::process_pattern(const std::string& pattern) {
  std::list<pattern_offset> offsets;
  // Without a token the list stays empty and the whole pattern becomes one literal; a token absent
  // from the pattern gets offset npos, and the literal branch then takes the whole pattern.
  if (!token_.empty()) offsets.push_back({token_, pattern.find(token_)});
  sub_patterns_.clear();
  unsigned long position = 0;
  return valid_sub_pattern(pattern, position, offsets, sub_patterns_);
}

bool pattern_matcher::valid_sub_pattern(const std::string& pattern, unsigned long& position,
                                        std::list<pattern_offset>& offsets, sub_pattern_list& sub_patterns) {
  if (offsets.empty()) {
    sub_patterns.push_back(std::make_shared<exact_match>(pattern));
    return true;
  }
  while (position != npos) {
    const pattern_offset first = offsets.front();
    if (position < first.offset) {
      // The literal before the token, or the rest when the token is missing.
      const std::string literal = pattern.substr(position, first.offset - position);
      sub_patterns.push_back(std::make_shared<exact_match>(literal));
      position += literal.size();
      if (position == pattern.size()) return true;
    }
    position += first.token.size();
    offsets.pop_front();
    const unsigned long next = position >= pattern.size() ? npos : pattern.find(first.token, position);
    const pattern_offset entry{first.token, next};
    offsets.insert(std::upper_bound(offsets.begin(), offsets.end(), entry), entry);

    const pattern_offset& now = offsets.front();
    // Two adjacent tokens, as in "**", leave no literal between them to search for, so the pattern
    // is refused.
    if (now.offset == position) return false;  // the token follows itself
    if (now.offset == npos) {
      if (position < pattern.size())
        sub_patterns.push_back(std::make_shared<any_match_until_token>(now.token, pattern.substr(position)));
      else
        sub_patterns.push_back(std::make_shared<grab_the_rest>(now.token));
      position = npos;
    } else {
      sub_patterns.push_back(
          std::make_shared<any_match_until_token>(now.token, pattern.substr(position, now.offset - position)));
      position = now.offset;
    }
  }
  return true;
}

int pattern_matcher::process_data(const std::string& data, std::map<std::string, std::string>&) {
  if (sub_patterns_.empty()) return 3;
  unsigned long position = 0;
  for (const auto& p : sub_patterns_) {
    if (!p->match(data, position, nullptr)) return 0;
  }
  // grab_the_rest leaves position at npos, which passes this test; any data left after the last
  // literal's first occurrence gives 0.
  return position >= data.size() ? 1 : 0;
}

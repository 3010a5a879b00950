#pragma once

#include <list>
#include <map>
#include <memory>
#include <string>

// Matches a text against a pattern in which one token text (the certificate
// check uses "*") stands for any run of characters: a server's host name
// against a wildcard name of its certificate. The pattern is cut once by
// process_pattern into literal and wildcard sub-patterns; process_data then
// matches greedily from the left without backtracking. No state is shared;
// one thread at a time per object.
class pattern_matcher {
 public:
  // One piece of a cut pattern. match() tries the piece at position in data:
  // on success position moves past what it matched (npos: everything up to
  // the end was consumed); on failure position is not to be used further.
  class pattern_match {
   public:
    pattern_match(const std::string& token, const std::string& text) : token_(token), text_(text) {}
    virtual ~pattern_match() = default;
    virtual bool match(const std::string& data, unsigned long& position, std::string* capture) = 0;

    const std::string& token() const { return token_; }
    const std::string& text() const { return text_; }

   protected:
    std::string token_;  // empty for a literal
    std::string text_;
  };

  // A literal that must stand at the position.
  class exact_match : public pattern_match {
   public:
    explicit exact_match(const std::string& literal) : pattern_match(std::string(), literal) {}
    bool match(const std::string& data, unsigned long& position, std::string* capture) override;
  };

  // The token followed by a literal: the shortest run of characters up to the
  // literal's first occurrence, and the literal.
  class any_match_until_token : public pattern_match {
   public:
    any_match_until_token(const std::string& token, const std::string& text) : pattern_match(token, text) {}
    bool match(const std::string& data, unsigned long& position, std::string* capture) override;
  };

  // The token at the end of the pattern: all the rest.
  class grab_the_rest : public pattern_match {
   public:
    explicit grab_the_rest(const std::string& token) : pattern_match(token, std::string()) {}
    bool match(const std::string& data, unsigned long& position, std::string* capture) override;
  };

  // A token and its next offset in the pattern (npos when it does not occur
  // again); a missing token sorts after every real offset.
  struct pattern_offset {
    std::string token;
    unsigned long offset;
    bool operator<(const pattern_offset& o) const { return offset < o.offset; }
  };

  using sub_pattern_list = std::list<std::shared_ptr<pattern_match>>;

  static constexpr unsigned long npos = static_cast<unsigned long>(-1);

  explicit pattern_matcher(const std::string& token) : token_(token) {}

  // Rebuilds the sub-patterns; false when the token follows itself (the
  // pieces cut before that point are kept).
  bool process_pattern(const std::string& pattern);

  // The cutting step behind process_pattern; uses only its arguments.
  static bool valid_sub_pattern(const std::string& pattern, unsigned long& position,
                                std::list<pattern_offset>& offsets, sub_pattern_list& sub_patterns);

  // 1: every piece matched and all of data was consumed; 0: a piece failed or
  // data remains; 3: there is no pattern. The wildcard's run is not
  // captured; captures is left as it was.
  int process_data(const std::string& data, std::map<std::string, std::string>& captures);

  const sub_pattern_list& sub_patterns() const { return sub_patterns_; }

 private:
  std::string token_;
  sub_pattern_list sub_patterns_;
};

#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/number.h"
#include "platform/shared_data.h"

namespace platform {

class dictionary;
using dictionary_ref = std::shared_ptr<const dictionary>;

// Text keys to numbers, byte objects or texts: the format and statistics
// records handed to applications. Built once through `builder`, then shared
// and immutable, so any thread may read it without a lock.
class dictionary {
 public:
  using value = std::variant<number_ref, data_ref, std::string>;

  class builder {
   public:
    builder& set(std::string key, number_ref v);  // a null value is not stored
    builder& set(std::string key, data_ref v);    // a null value is not stored
    builder& set(std::string key, std::string v);
    dictionary_ref build();  // the builder is empty afterwards

   private:
    std::map<std::string, value, std::less<>> items_;
  };

  size_t size() const { return items_.size(); }
  bool contains(std::string_view key) const { return items_.find(key) != items_.end(); }
  // Null (or none) when the key is absent or holds another type.
  number_ref number_for(std::string_view key) const;
  data_ref data_for(std::string_view key) const;
  const std::string* text_for(std::string_view key) const;
  std::vector<std::string> keys() const;
  // Same keys with equal values (numbers by value, data by content).
  bool equals(const dictionary& other) const;

 private:
  std::map<std::string, value, std::less<>> items_;
};

}  // namespace platform

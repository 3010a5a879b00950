/*
 * The builder fills a sorted map, and build hands that map to a new shared dictionary. Each getter
 * looks a key up and returns its value only when it holds the asked type.
 */
#include "platform/dictionary.h"

namespace platform {

dictionary::builder& dictionary::builder::set(std::string key, number_ref v) {
  // A later set of the same key replaces the earlier value, even one of another type.
  if (v) items_[std::move(key)] = std::move(v);
  return *this;
}

dictionary::builder& dictionary::builder::set(std::string key, data_ref v) {
  if (v) items_[std::move(key)] = std::move(v);
  return *this;
}

dictionary::builder& dictionary::builder::set(std::string key, std::string v) {
  items_[std::move(key)] = std::move(v);
  return *this;
}

dictionary_ref dictionary::builder::build() {
  auto d = std::make_shared<dictionary>();
  // Swapping moves the entries without copying and leaves the builder empty for reuse.
  d->items_.swap(items_);
  return d;
}

number_ref dictionary::number_for(std::string_view key) const {
  auto it = items_.find(key);
  if (it == items_.end()) return nullptr;
  const auto* n = std::get_if<number_ref>(&it->second);
  return n ? *n : nullptr;
}

data_ref dictionary::data_for(std::string_view key) const {
  auto it = items_.find(key);
  if (it == items_.end()) return nullptr;
  const auto* d = std::get_if<data_ref>(&it->second);
  return d ? *d : nullptr;
}

const std::string* dictionary::text_for(std::string_view key) const {
  auto it = items_.find(key);
  if (it == items_.end()) return nullptr;
  // Points into the map, so it stays valid only while the dictionary lives.
  return std::get_if<std::string>(&it->second);
}

std::vector<std::string> dictionary::keys() const {
  std::vector<std::string> out;
  out.reserve(items_.size());
  for (const auto& [k, v] : items_) out.push_back(k);
  return out;
}

bool dictionary::equals(const dictionary& other) const {
  if (items_.size() != other.items_.size()) return false;
  // Both maps are sorted by key and of equal size, so walking them in step pairs the entries by
  // position.
  for (auto a = items_.begin(), b = other.items_.begin(); a != items_.end(); ++a, ++b) {
    // Matching the variant indexes first means the std::get calls below cannot throw.
    if (a->first != b->first || a->second.index() != b->second.index()) return false;
    if (const auto* n = std::get_if<number_ref>(&a->second)) {
      if (!(*n)->equals(*std::get<number_ref>(b->second))) return false;
    } else if (const auto* d = std::get_if<data_ref>(&a->second)) {
      if (!(*d)->equals(*std::get<data_ref>(b->second))) return false;
    } else if (std::get<std::string>(a->second) != std::get<std::string>(b->second)) {
      return false;
    }
  }
  return true;
}

}  // namespace platform

#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {

class number;
using number_ref = std::shared_ptr<const number>;
// An ordered list of numbers, shared and immutable once made (the bitrates of
// a stream's alternatives).
using number_array = std::shared_ptr<const std::vector<number_ref>>;

// A typed number: the value keeps the type it was made with, and the getters
// convert from it as a C cast would. Immutable, so any thread.
class number {
 public:
  enum class kind { int8, int32, int64, uint32, uint64, float32, float64, boolean };

  static number_ref of_int8(int8_t v);
  static number_ref of_int32(int32_t v);
  static number_ref of_int64(int64_t v);
  static number_ref of_uint32(uint32_t v);
  static number_ref of_uint64(uint64_t v);  // also the platform's unsigned integer
  static number_ref of_float(float v);
  static number_ref of_double(double v);
  static number_ref of_bool(bool v);

  kind type() const { return kind_; }
  bool is_integer() const { return kind_ != kind::float32 && kind_ != kind::float64; }

  int8_t int8_value() const { return static_cast<int8_t>(int64_value()); }
  int32_t int32_value() const { return static_cast<int32_t>(int64_value()); }
  int64_t int64_value() const;
  uint32_t uint32_value() const { return static_cast<uint32_t>(uint64_value()); }
  uint64_t uint64_value() const;
  float float_value() const { return static_cast<float>(double_value()); }
  double double_value() const;
  bool bool_value() const;

  // Same numeric value, whatever the two types (an unsigned value above
  // INT64_MAX never equals a signed one).
  bool equals(const number& other) const;
  std::string to_string() const;

  explicit number(kind k) : kind_(k) {}

 private:
  static number_ref with(kind k, int64_t i, uint64_t u, double d);

  kind kind_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double d_ = 0;
};

// Makes a shared, immutable array from a list of numbers.
number_array make_number_array(std::vector<number_ref> items);

}  // namespace platform

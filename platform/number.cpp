/*
 * Stores each number in one of three fields, picked by its kind: signed, unsigned (boolean
 * included) or floating. It converts on read, compares mixed integer kinds without wrap-around,
 * and compares all other pairs as doubles.
 */
#include "platform/number.h"

#include <sstream>

namespace platform {

namespace {
bool is_unsigned(number::kind k) {
  return k == number::kind::uint32 || k == number::kind::uint64 || k == number::kind::boolean;
}
}  // namespace

number_ref number::with(kind k, int64_t i, uint64_t u, double d) {
  auto n = std::make_shared<number>(k);
  // Only the field matching the kind is ever nonzero, and the getters read that one.
  n->i_ = i;
  n->u_ = u;
  n->d_ = d;
  return n;
}

number_ref number::of_int8(int8_t v) { return with(kind::int8, v, 0, 0); }
number_ref number::of_int32(int32_t v) { return with(kind::int32, v, 0, 0); }
number_ref number::of_int64(int64_t v) { return with(kind::int64, v, 0, 0); }
number_ref number::of_uint32(uint32_t v) { return with(kind::uint32, 0, v, 0); }
number_ref number::of_uint64(uint64_t v) { return with(kind::uint64, 0, v, 0); }
number_ref number::of_float(float v) { return with(kind::float32, 0, 0, v); }
number_ref number::of_double(double v) { return with(kind::float64, 0, 0, v); }
number_ref number::of_bool(bool v) { return with(kind::boolean, 0, v ? 1 : 0, 0); }

int64_t number::int64_value() const {
  // Floating values truncate toward zero, so 2.9 gives 2.
  if (!is_integer()) return static_cast<int64_t>(d_);
  return is_unsigned(kind_) ? static_cast<int64_t>(u_) : i_;
}

uint64_t number::uint64_value() const {
  // A negative double goes through int64_t, since converting it straight to an unsigned type is
  // undefined; -1.0 gives UINT64_MAX.
  if (!is_integer()) return d_ < 0 ? static_cast<uint64_t>(static_cast<int64_t>(d_)) : static_cast<uint64_t>(d_);
  return is_unsigned(kind_) ? u_ : static_cast<uint64_t>(i_);
}

double number::double_value() const {
  if (!is_integer()) return d_;
  return is_unsigned(kind_) ? static_cast<double>(u_) : static_cast<double>(i_);
}

// Both integer fields are checked, since the kind decides which one holds the value.
bool number::bool_value() const { return is_integer() ? (u_ != 0 || i_ != 0) : d_ != 0; }

bool number::equals(const number& other) const {
  if (is_integer() && other.is_integer()) {
    const bool ua = is_unsigned(kind_), ub = is_unsigned(other.kind_);
    if (ua == ub) return ua ? u_ == other.u_ : i_ == other.i_;
    const uint64_t u = ua ? u_ : other.u_;
    const int64_t i = ua ? other.i_ : i_;
    // uint32 5 equals int32 5; a negative signed value never equals an unsigned one.
    return i >= 0 && static_cast<uint64_t>(i) == u;
  }
  // Any floating side compares as doubles, so int64 3 equals float64 3.0.
  return double_value() == other.double_value();
}

std::string number::to_string() const {
  std::ostringstream out;
  if (!is_integer())
    out << d_;
  else if (is_unsigned(kind_))
    out << u_;
  else
    out << i_;
  return out.str();
}

number_array make_number_array(std::vector<number_ref> items) {
  return std::make_shared<const std::vector<number_ref>>(std::move(items));
}

}  // namespace platform

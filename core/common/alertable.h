#pragma once

#include <cstdint>

#include <boost/date_time/posix_time/posix_time_types.hpp>

// Turns conditions sampled now and then into alert events with a hold time:
// alert i is raised the first time its condition is seen true and cleared
// once the condition has been false for the hold time since its last true
// sample. Sampled, and its handlers run, on the owner's worker thread only;
// nothing is locked.
class alertable {
 public:
  static constexpr unsigned kAlerts = 32;

  alertable();
  virtual ~alertable() = default;

  // Samples condition index (0 to 31) at the local time (one-second clock).
  void check_alert_condition(bool condition, unsigned index);
  // The same at a given local time.
  void check_alert_condition(bool condition, unsigned index, const boost::posix_time::ptime& now);

  bool is_raised(unsigned index) const { return index < kAlerts && (active_ >> index) & 1u; }
  void set_hold_time(int seconds) { hold_time_ = seconds; }
  int hold_time() const { return hold_time_; }

 protected:
  virtual void handle_alert_set(unsigned index) {}
  virtual void handle_alert_clear(unsigned index) {}

 private:
  uint32_t active_ = 0;
  boost::posix_time::ptime last_true_[kAlerts];  // not_a_date_time: unset
  int hold_time_ = 5;
};

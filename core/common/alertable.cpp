/*
 * Keeps one bit per alert in active_ and the time of each alert's last true sample; a true sample
 * raises the alert once, and a false one clears it only after the hold time has passed.
 */
#include "core/common/alertable.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include "core/common/logging.h"

alertable::alertable() = default;

void alertable::check_alert_condition(bool condition, unsigned index) {
  check_alert_condition(condition, index, boost::posix_time::second_clock::local_time());
}

void alertable::check_alert_condition(bool condition, unsigned index, const boost::posix_time::ptime& now) {
  if (index >= kAlerts) {
    PELK_LOG(4, 0) << "alertable::check_alert_condition - index out of range; index=" << index;
    return;
  }
  const uint32_t bit = 1u << index;
  if (condition) {
    if (!(active_ & bit)) {
      active_ |= bit;
      handle_alert_set(index);
    }
    last_true_[index] = now;
    return;
  }
  if (!(active_ & bit)) return;
  const boost::posix_time::ptime& stamp = last_true_[index];
  // With either time unset the age cannot be measured, so the alert stays raised.
  if (stamp.is_special() || now.is_special()) return;
  // Whole seconds: true at 10:00:00 and false at 10:00:04 gives 4, under the default hold of 5, so
  // the alert stays.
  const int64_t elapsed = (now - stamp).total_microseconds() / 1000000;
  // A clock that went backwards clears the alert too.
  if (elapsed >= 0 && elapsed < hold_time_) return;
  active_ &= ~bit;
  // Unset again, so a later raise starts with a fresh stamp.
  last_true_[index] = boost::posix_time::ptime(boost::posix_time::not_a_date_time);
  handle_alert_clear(index);
}

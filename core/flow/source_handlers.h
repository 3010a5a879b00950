#pragma once

#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>

class data_source;

// The small upward interfaces of the sources.

// Alert reports of a source; nothing in this system implements it.
class protocol_alertable_handler {
 public:
  virtual void on_protocol_alert_set(std::shared_ptr<data_source> source, unsigned index) = 0;
  // Never called by the data layer.
  virtual void on_protocol_alert_update(std::shared_ptr<data_source> /*source*/, unsigned /*index*/) {}
  virtual void on_protocol_alert_clear(std::shared_ptr<data_source> source, unsigned index) = 0;

 protected:
  ~protocol_alertable_handler() = default;
};

// The bitrates of a channel's adaptive variants (the client session).
class pull_source_handler {
 public:
  virtual void on_adaptive_info(std::vector<unsigned> const& bitrates) = 0;

 protected:
  ~pull_source_handler() = default;
};

// The clock source's first mapping (the network source).
class clock_source_handler {
 public:
  virtual void clock_started() = 0;

 protected:
  ~clock_source_handler() = default;
};

// The io_context on which a newly accepted source will run (the listener).
class io_service_provider {
 public:
  virtual boost::asio::io_context& get_io_service_for_new_source() = 0;

 protected:
  ~io_service_provider() = default;
};

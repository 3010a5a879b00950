#pragma once

#include <memory>
#include <string>

class data_source;
class network_source;

// The owner of a network source: fatal errors, latency and bitrate events,
// redirects and new demultiplexed streams. Called on the source's worker
// thread.
class network_source_status_handler {
 public:
  // The source failed and stopped; its last error holds the reason.
  virtual void on_network_source_fatal_error(std::shared_ptr<network_source> source) = 0;
  virtual void on_network_source_latency_updating() {}
  // The new latency in milliseconds.
  virtual void on_network_source_latency_updated(unsigned /*latency*/) {}
  virtual void on_network_source_bitrate(unsigned /*bitrate*/, bool) {}
  // The server moved the stream elsewhere.
  virtual void on_network_source_redirect(std::string const& /*address*/, std::string const&, bool) {}
  virtual bool on_demultiplexed_source(std::shared_ptr<data_source> /*source*/) { return false; }

 protected:
  ~network_source_status_handler() = default;
};

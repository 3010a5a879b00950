/*
 * Test doubles for the network's two receivers. Each keeps every datagram's bytes, via bytes_of,
 * so tests can compare what was handed on. The acceptor also keeps the length, arrival stamp and
 * sender of each datagram in parallel vectors, one entry per call.
 */
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "core/network/UDPNetworkAcceptor.h"
#include "core/network/UDPNetworkHandler.h"
#include "tests/core/network/recording_handler.h"

namespace pelk_test {

// Records what a network (or the multicast receiver) hands its handler.
struct recording_network_handler : UDPNetworkHandler {
  // A failed receive is only counted and never stored in received. Every call returns true.
  bool handleReceive(const boost::system::error_code&, unsigned long, const buffer_ptr& datagram, bool failed,
                     std::optional<unsigned>) override {
    if (failed) {
      ++failures;
    } else {
      received.push_back(bytes_of(datagram));
    }
    return true;
  }
  void heartbeat() override {}
  void on_send_failed() override {}
  // Keeps the is_dtls flag of each status report in call order; the certificate details are
  // ignored.
  void dtls_report_status(bool is_dtls, const certificate_details&) override { dtls.push_back(is_dtls); }
  std::vector<std::vector<uint8_t>> received;
  std::vector<bool> dtls;
  int failures = 0;
};

// Records what a network hands its acceptor, with the senders.
struct recording_acceptor : UDPNetworkAcceptor {
  void handleReceive(const boost::system::error_code&, unsigned long length, const buffer_ptr& datagram, unsigned,
                     boost::asio::ip::udp::endpoint from, std::optional<unsigned>,
                     std::shared_ptr<DTLSHolder>) override {
    received.push_back(bytes_of(datagram));
    arrivals.push_back(datagram.arrival_90khz());
    lengths.push_back(length);
    senders.push_back(from);
  }
  std::vector<std::vector<uint8_t>> received;
  std::vector<int64_t> arrivals;  // buffer_ptr::arrival_90khz of each
  std::vector<unsigned long> lengths;
  std::vector<boost::asio::ip::udp::endpoint> senders;
};

}  // namespace pelk_test

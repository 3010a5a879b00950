#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "core/network/UDPNetworkHandler.h"
#include "tools/broadcaster/broadcaster_config.h"
#include "tools/broadcaster/mmtp_packetizer.h"

class broadcaster;

// The broadcaster's MMT flavour for one client: announces the AL-FEC of the
// flow (0x0203), sends each MPU after a package access message carrying its
// presentation time, as MMTP packets with AL-FEC source and repair packets,
// ends the stream with an end-of-file packet (generic file delivery, flag B),
// sends the configured measurement configurations, answers ARQ requests
// (0x0207) with retransmitted copies and records the client's reports (RQF,
// ARQF). Data goes through the broadcaster's impairment and drop log.
// Threads: the broadcaster's loop thread only (network dispatch and tick);
// no lock of its own. The owner outlives its sessions.
class broadcaster_mmt_session : public UDPNetworkHandler {
 public:
  using endpoint = boost::asio::ip::udp::endpoint;

  broadcaster_mmt_session(broadcaster& owner, endpoint peer, uint16_t packet_id);

  // A datagram from the client.
  bool handleReceive(const boost::system::error_code& error, unsigned long length, const buffer_ptr& packet,
                     bool receive_failed, std::optional<unsigned> tag) override;
  void heartbeat() override {}
  void on_send_failed() override {}
  void dtls_report_status(bool, const certificate_details&) override {}

  // Sends what is due at now_us; returns when the next send is due (0: none).
  int64_t tick(int64_t now_us);
  void stop() { stopped_ = true; }

 private:
  struct step {
    size_t mpu = 0;
    size_t payload = 0;  // SIZE_MAX: the MPU's package access message
  };

  void send_signalling(const std::vector<uint8_t>& message);
  void send_step(const step& s);
  void send_measurement(size_t index);
  void send_packets(const std::vector<buffer_ptr>& packets);
  uint32_t now_64khz() const;

  broadcaster& owner_;
  const mmt_serving& config_;
  endpoint peer_;
  uint16_t packet_id_;
  mmtp_packetizer packetizer_;
  std::vector<step> steps_;
  size_t next_step_ = 0;
  size_t next_measurement_ = 0;
  uint64_t data_sent_ = 0;   // data packets offered so far
  uint64_t data_total_ = 0;  // data packets of the whole stream
  uint32_t signalling_sequence_ = 0;
  int64_t start_us_ = 0;
  bool flushed_ = false;
  bool stopped_ = false;
};

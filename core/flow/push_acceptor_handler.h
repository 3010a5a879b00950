#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "core/common/pelk_guid.h"
#include "core/network/data_error.h"
#include "core/network/push_messages.h"
#include "core/network/stream_info_messages.h"
#include "core/flow/reflector_node.h"

class push_source;

// The owner of a push acceptor: asked whether each push may come in, and
// handed the source made for an accepted one. Called on the listener's
// worker thread.
class push_acceptor_handler {
 public:
  // What the owner may fill for one push.
  struct push_accept_config {
    node_guid node_id;         // written into every reply as the replying node
    int max_outputs = -1;      // handed to the new source
    int max_latency = -1;      // ms granted to the feeder; bounds the FEC block
    bool offer_p2p = false;    // reply with a peer-to-peer target, run in P2P mode
    bool p2p_only = false;     // refuse bonded pushes; force P2P
    std::string redirect;      // the target of a redirect reply
    std::vector<reflector::node> reflectors;
  };

  // data_error_none accepts; data_error_redirected redirects to config.redirect.
  virtual data_error on_push_can_accept(boost::asio::ip::udp::endpoint const& remote, push_message const& message,
                                        unsigned bitrate, std::optional<rtmp_out_info> const& rtmp_out,
                                        std::string const& brand, push_accept_config& config) = 0;
  // False refuses the source after all (the acceptor stops it).
  virtual bool on_push_accepted(std::shared_ptr<push_source> source) = 0;

 protected:
  ~push_acceptor_handler() = default;
};

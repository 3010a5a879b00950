#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <vector>

// One pending retransmission request of a recovery filter.
struct retransmission_request {
  uint32_t sequence = 0;
  uint32_t timestamp = 0;   // 90 kHz header timestamp of the packet that revealed the loss
  int64_t next_time = 0;    // local 90 kHz ticks when it may be requested again; 0 never requested
  int64_t first_time = 0;   // local 90 kHz ticks of the first pass that saw it; 0 not yet
  int64_t asked_time = 0;   // local 90 kHz ticks when it last went into a request packet; 0 never
  // A download's given-up number whose asking silences cut short: asked for
  // again from ask_from (the end of the latest such silence; 0 none) for what
  // is left of one fair span of link time (spent_ticks used so far).
  int64_t ask_from = 0;
  int64_t spent_ticks = 0;
};

using request_list = std::list<retransmission_request>;
using request_position = request_list::iterator;

// The request index: finds a pending request's list position by its
// sequence number; the list's end stands for "no entry". Owned by one
// filter, used on its thread only.
class requests_access {
 public:
  explicit requests_access(request_list& list) : list_(list) {}
  virtual ~requests_access() = default;
  virtual request_position find(unsigned sequence) = 0;
  virtual void insert(unsigned sequence, request_position position) = 0;
  virtual void erase(unsigned sequence) = 0;
  virtual void clear() = 0;

 protected:
  request_list& list_;
};

// Progressive streams: an ordered map over the full 32-bit number.
class map_requests_access final : public requests_access {
 public:
  explicit map_requests_access(request_list& list) : requests_access(list) {}
  request_position find(unsigned sequence) override;
  void insert(unsigned sequence, request_position position) override;
  void erase(unsigned sequence) override;
  void clear() override;

 private:
  std::map<uint32_t, request_position> index_;
};

// Live streams: 65536 positions indexed by the low 16 bits, one table access
// per operation; numbers with the same low 16 bits share an entry.
class vector_requests_access final : public requests_access {
 public:
  explicit vector_requests_access(request_list& list);
  request_position find(unsigned sequence) override;
  void insert(unsigned sequence, request_position position) override;
  void erase(unsigned sequence) override;
  void clear() override;

 private:
  std::vector<request_position> index_;
  // The entries set since the last clear, while they are fewer than the
  // table; past that clear resets the whole table.
  std::vector<uint16_t> set_;
  bool many_set_ = false;
};

#pragma once

// Which packets the reorder filter queues, per protocol flavour. Stateless;
// callers guarantee the packet's first 12 bytes are at hand.
class reorder_filter_helper {
 public:
  virtual ~reorder_filter_helper() = default;
  virtual bool is_data(const unsigned char* packet) const = 0;
  virtual bool is_progressive(const unsigned char* packet) const = 0;
};

// Native packets: data types 86, 101, 112; progressive type 97.
class pelk_reorder_filter_helper final : public reorder_filter_helper {
 public:
  bool is_data(const unsigned char* packet) const override;
  bool is_progressive(const unsigned char* packet) const override;
};

// MMTP packets: plain MPU data; generic objects are progressive.
class mmt_reorder_filter_helper final : public reorder_filter_helper {
 public:
  bool is_data(const unsigned char* packet) const override;
  bool is_progressive(const unsigned char* packet) const override;
};

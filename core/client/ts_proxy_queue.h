#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "core/client/delayed_buffer.h"
#include "core/client/ts_proxy_queue_helper.h"

// The transport-stream output copy of a connection: strips each released
// packet's header and sends the transport-stream bytes as one datagram to a
// configured target (multicast with hop limit 1), and with a file prefix
// also appends them to rolling ".ts" files, a new one after 1 GiB. Offers
// the frames queue's insert and read; read always comes back empty.
// Files are created private to the user (0600), never over an existing file
// or through a symbolic link; their names are the prefix and the local time,
// with a number when a name of that minute is taken.
// Threads: insert on the connection's worker thread, one packet at a time;
// read touches no member. No lock. The socket lives on the given io_context
// but is used synchronously.
class ts_proxy_queue {
 public:
  static constexpr int64_t kFileLimit = 1073741824;  // bytes per file
  static constexpr int kLegacyHeaderSize = 18;       // 2-byte prefix and 16-byte header

  // Failures (address, bind, connect, option) are logged; the object is
  // always usable: sends then fail per packet and the files are still written.
  ts_proxy_queue(boost::asio::io_context& service, boost::asio::ip::udp::endpoint target,
                 std::string local_address, std::string file_prefix, bool payload_header, bool mmt);
  virtual ~ts_proxy_queue();
  ts_proxy_queue(const ts_proxy_queue&) = delete;
  ts_proxy_queue& operator=(const ts_proxy_queue&) = delete;

  // Sends and writes d's packet; returns 0.
  virtual int insert(delayed_buffer const& d);
  // Sets remaining to 0; found = false with an empty entry.
  virtual std::pair<bool, delayed_buffer> read(int* remaining);
  // Closes the current file and starts the next.
  void new_file();

  bool multicast() const { return multicast_; }
  bool file_open() const { return file_ != nullptr; }
  std::string const& file_name() const { return file_name_; }
  int64_t bytes_written() const { return bytes_written_; }
  boost::asio::ip::udp::socket& socket() { return socket_; }
  // The file size after which the next insert starts a new file (1 GiB; a
  // test lowers it).
  void set_file_limit(int64_t bytes) { file_limit_ = bytes; }

 private:
  void open_socket();

  boost::asio::ip::udp::endpoint target_;
  bool multicast_ = false;
  bool payload_header_;
  bool mmt_;
  boost::asio::ip::udp::socket socket_;
  int64_t bytes_written_ = 0;
  int64_t file_limit_ = kFileLimit;
  std::string file_prefix_;
  std::string local_address_;
  std::unique_ptr<ts_proxy_queue_helper> helper_;
  FILE* file_ = nullptr;
  std::string file_name_;
};

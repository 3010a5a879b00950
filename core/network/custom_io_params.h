#pragma once

#include <netinet/in.h>

// The application's packet I/O for a connection without sockets of its own:
// a read function that the network polls and a send function it calls once
// per outgoing datagram, each with its own context, and the user value given
// to both (the C API stores its connection handle there). A plain record,
// shared between the client connection and the networks it creates.
//
// read_function copies one waiting datagram into buffer (at most size
// bytes), writes the sender's IPv4 address and port into from and returns
// the datagram's length; 0 when nothing is waiting, negative on an error. It
// must not block. send_function sends length bytes as one datagram to `to`
// and returns the number of bytes sent; any other value than length is a
// failure. Both are called on the connection's worker thread.
struct custom_io_params {
  using read_fn = int (*)(void* user, char* buffer, int size, sockaddr_in* from, void* read_context);
  using send_fn = int (*)(void* user, char* data, int length, sockaddr_in* to, void* send_context);

  read_fn read_function = nullptr;
  send_fn send_function = nullptr;
  void* read_context = nullptr;
  void* send_context = nullptr;
  void* user = nullptr;
};

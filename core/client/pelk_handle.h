#pragma once

#include <memory>

#include "core/client/CTarn_client.h"
#include "core/client/pelk_pseudo_client.h"

// What an application's connection handle points at: the connection object,
// its event receiver and the identity that the next connect hands over.
// The exported functions run on the application's threads and take no lock of
// their own: the connection object serialises the work; the pseudo client
// guards its own state; the identity fields are written only by
// pelk_configure_id, which the application does not call during a connect.
struct pelk_handle {
  static constexpr int kIdSize = 128;

  pelk_handle();
  ~pelk_handle();
  pelk_handle(const pelk_handle&) = delete;
  pelk_handle& operator=(const pelk_handle&) = delete;

  // The handle behind an application pointer; null when the pointer is null
  // or the handle has no connection object.
  static pelk_handle* from(void* p);

  bool connected() const { return pseudo->get_status() == PELK_STATUS_CONNECTED; }
  // Status 1 or 2: a connection is being set up or runs.
  bool busy() const;

  // Declared first so that it outlives the connection object, whose worker
  // calls it until the object is gone.
  std::unique_ptr<pelk_pseudo_client> pseudo;
  std::unique_ptr<CTarn_client> client;
  bool id_configured = false;
  char node_id[kIdSize] = {};     // zero-padded, no terminator when full
  char session_id[kIdSize] = {};  // zero-padded, no terminator when full
};

#include "core/client/pelk_handle.h"

pelk_handle::pelk_handle() : pseudo(std::make_unique<pelk_pseudo_client>()), client(std::make_unique<CTarn_client>()) {
  client->set_handler(pseudo.get());
}

pelk_handle::~pelk_handle() {
  // The connection object goes first; its teardown may still report to the
  // pseudo client.
  client.reset();
}

pelk_handle* pelk_handle::from(void* p) {
  auto* h = static_cast<pelk_handle*>(p);
  return h && h->client && h->pseudo ? h : nullptr;
}

bool pelk_handle::busy() const {
  const PELK_STATUS s = pseudo->get_status();
  return s == PELK_STATUS_CONNECTING || s == PELK_STATUS_CONNECTED;
}

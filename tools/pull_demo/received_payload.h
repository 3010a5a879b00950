#pragma once

#include <cstdint>
#include <vector>

#include "core/common/buffer_ptr.h"

// What a pull client's owner does with each released payload until the
// client connection's ready queue takes over: strips the payload header and,
// when the packet says so, decrypts the transport stream with the stream
// key (AES-CTR, the vector made from the header's 5-byte seed). Used by the
// demo client and the end-to-end tests. Stateless; any thread.
// Appends the transport-stream bytes to out; false, appending nothing, when
// the header does not fit the payload or an encrypted payload cannot be
// decrypted (no key, a key of another length, a cipher failure).
bool append_transport_stream(const buffer_ptr& payload, const std::vector<unsigned char>& stream_key,
                             std::vector<unsigned char>& out);

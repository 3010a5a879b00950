/*
 * The reader is built on packet_, which is declared before it, so its bytes live as long as the
 * parser; an empty handle gives no bytes.
 */
#include "core/common/bits_parser.h"

namespace {

const unsigned char* payload_of(const buffer_ptr& p) { return p ? p.data() : nullptr; }
int size_of(const buffer_ptr& p) { return p ? static_cast<int>(p.payload_size()) : 0; }

}  // namespace

bits_parser::bits_parser(const buffer_ptr& packet)
    : packet_(packet), reader_(payload_of(packet_), size_of(packet_), false) {}

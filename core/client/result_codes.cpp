/*
 * Maps a data_error reason to a public PELK code in two lookups. A compile-time table turns the
 * reason into a last error and a disconnect-message flag. A constant array then turns that last
 * error into a public code. Both lookups check their input bounds and fall back to a fixed value.
 */
#include "core/client/result_codes.h"

namespace {

constexpr int kReasons = 48;

// data_error -> last error and disconnect message; every reason not set
// here gives last error 3 with no message.
struct reason_table {
  last_error_entry entries[kReasons];
  // Value-initialising entries() first is required in a constexpr constructor. The loop then
  // writes the default into every slot, so only the reasons listed after it differ.
  constexpr reason_table() : entries() {
    for (auto& e : entries) e = {3, false};
    entries[data_error_none] = {0, false};
    entries[data_error_stopped] = {0, false};
    entries[data_error_timeout] = {1, true};
    entries[data_error_overflow] = {2, false};
    entries[data_error_full] = {4, false};
    entries[data_error_limit] = {4, false};
    entries[data_error_max_outputs] = {4, false};
    entries[data_error_protocol] = {6, false};
    entries[data_error_not_supported] = {6, false};
    entries[data_error_authentication] = {8, false};
    entries[data_error_end_of_file] = {9, false};
    entries[data_error_rejected] = {10, false};
    entries[data_error_resolve] = {11, false};
    entries[data_error_network] = {13, false};
    entries[data_error_adaptive_stream] = {13, true};
    entries[data_error_no_source] = {14, false};
    entries[data_error_compression] = {15, true};
    entries[data_error_encrypted] = {15, true};
    entries[data_error_no_multicast_data] = {16, false};
    entries[data_error_certificate] = {17, false};
  }
};

constexpr reason_table kReasonTable;

constexpr int kPublicCodes[18] = {
    PELK_OK,                     // 0
    PELK_TIMEOUT,                // 1
    PELK_FAILED,                 // 2
    PELK_FAILED,                 // 3
    PELK_SERVER_FULL,            // 4
    PELK_FAILED,                 // 5
    PELK_NOT_SUPPORTED_BY_PEER,  // 6
    PELK_FAILED,                 // 7: no such last error
    PELK_AUTHORIZATION_FAILED,   // 8
    PELK_END_OF_FILE,            // 9
    PELK_BUSY,                   // 10
    PELK_RESOLVE_FAILED,         // 11
    PELK_CACHE_TOO_SMALL,        // 12
    PELK_NETWORK_ERROR,          // 13
    PELK_NOT_FOUND,              // 14
    PELK_DECRYPTION_ERROR,       // 15
    PELK_FAILED,                 // 16
    PELK_CERTIFICATE_ERROR,      // 17
};

}  // namespace

last_error_entry last_error_from(data_error reason) {
  // The unsigned cast turns a negative reason into a value far above 47, so one comparison rejects
  // both ends; such a reason gives {3, false}.
  if (static_cast<uint32_t>(reason) >= static_cast<uint32_t>(kReasons)) return {3, false};
  return kReasonTable.entries[reason];
}

int public_code_from(int last_error) {
  // The bound is the array's own length, 18. So -1 or 18 give PELK_FAILED through this test, while
  // 7 and 16 give it through their own slots.
  if (last_error < 0 || last_error >= static_cast<int>(sizeof(kPublicCodes) / sizeof(kPublicCodes[0]))) return PELK_FAILED;
  return kPublicCodes[last_error];
}

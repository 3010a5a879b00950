#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The connection part of a statistics query: filled by the session (or the
   single-stream listener), the connection object (error) and the C API
   (reconnections, status and its time). The two text pointers point into
   the connection's own copy of the certificate details and stay valid until
   the next statistics query on the handle. */
typedef struct PELK_CONNECTION_STATS {
  int64_t reconnections;
  uint64_t up_time;            /* seconds since the source started */
  int32_t error;               /* public code of the last error */
  uint32_t status;             /* PELK_STATUS */
  int64_t status_change_time;  /* seconds since 1970 */
  char remote_address[16];     /* zero-padded, not terminated when 16 long */
  char local_interface[16];
  uint8_t dtls_protected;
  int32_t certificate_status;  /* 1 when nothing is known */
  const char* cipher;
  uint32_t cipher_length;
  const char* certificate_description;
  uint32_t certificate_description_length;
} PELK_CONNECTION_STATS;

#ifdef __cplusplus
}

// The reader-side counters of a connection: the ready queue's late drops,
// then the two source flags (multicast source, multicast of this system).
struct client_statistics {
  uint64_t late_drops = 0;
  uint8_t using_multicast = 0;
  uint8_t pelk_multicast = 0;
  uint8_t reserved[6] = {0, 0, 0, 0, 0, 0};
};
#endif

/* The exported C API of Pelk: connection handles, connect and disconnect,
 * reading the received MPEG transport stream, queries, stream control and
 * configuration. Plain C (C99 and later, and C++), no other dependency.
 *
 * Every function returns an int result code (PELK_ERROR). Arguments are
 * checked before anything happens: a null handle gives PELK_NOT_INITIALIZED
 * (-3) (pelk_query_statistics, pelk_query_latency and pelk_query_pdl
 * check their output pointers first); reads, queries, pelk_mmt_config and stream control on a
 * handle that is not connected (status other than PELK_STATUS_CONNECTED,
 * also a listener waiting for its feeder) give PELK_NOT_CONNECTED (-4),
 * except pelk_manual_migrate and pelk_adaptive_bitrate_switch, which give
 * PELK_FAILED (-1) there.
 *
 * Threads: callbacks run on the handle's own worker thread. Do not call the
 * blocking functions (pelk_connect_url, pelk_connect_urls, pelk_download_url,
 * pelk_disconnect) or pelk_delete_connection_handle from inside a callback:
 * called there, on the handle's own thread, each does nothing and returns 4
 * (PELK_BUSY) at once. Do not delete a handle while another thread is inside
 * a call on it. */
#ifndef PELK_H
#define PELK_H

#include <stdbool.h>
#include <stdint.h>

#include "core/flow/pelk_media_info.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define PELK_API __attribute__((visibility("default")))
#else
#define PELK_API
#endif

/* ---------------------------------------------------------------- codes */

/* Result codes of every exported function. */
typedef enum PELK_ERROR {
    PELK_OK = 0,
    PELK_INVALID_PARAMETER = 1,        /* or identity / settings refused */
    PELK_BUSY = 4,                     /* a connection is being set up or running; also: rejected by the server */
    PELK_NO_DATA = 5,                  /* no data or information ready */
    PELK_FAILED = -1,
    PELK_TIMEOUT = -2,
    PELK_NOT_INITIALIZED = -3,         /* null handle, or no node identity */
    PELK_NOT_CONNECTED = -4,
    PELK_AUTHORIZATION_FAILED = -7,
    PELK_NOT_SUPPORTED_BY_PEER = -10,  /* version or protocol */
    PELK_SERVER_FULL = -11,            /* full or over one of its limits */
    PELK_END_OF_FILE = -12,
    PELK_NOT_SUPPORTED = -13,          /* pause, resume or seek refused */
    PELK_RESOLVE_FAILED = -15,
    PELK_CACHE_TOO_SMALL = -16,
    PELK_NETWORK_ERROR = -17,
    PELK_NOT_FOUND = -18,
    PELK_BAD_URL = -19,
    PELK_DECRYPTION_ERROR = -23,       /* encrypted stream, wrong or missing decryption */
    PELK_CERTIFICATE_ERROR = -24
} PELK_ERROR;

/* Most channels one handle is given (a URL's channel and its alternatives);
 * also the capacity that pelk_query_adaptive_info writes into. */
#define PELK_MAX_CHANNELS 20

/* -------------------------------------------------------------- records */

/* The state of a handle's connection. */
typedef enum PELK_STATUS {
    PELK_STATUS_DISCONNECTED = 0,
    PELK_STATUS_CONNECTING = 1,
    PELK_STATUS_CONNECTED = 2,
    PELK_STATUS_DISCONNECTING = 3
} PELK_STATUS;

/* The header of the current stream. The three texts are not terminated (use
 * their lengths) and stay valid until the next stream description, the
 * handle's disconnect or its deletion. */
typedef struct PELK_STREAM_INFO {
    int64_t file_size;              /* announced file size, -1 when none */
    int32_t duration;               /* seconds, -1 when none */
    uint8_t type_flag_2;            /* bit value 2 of the stream-type byte */
    uint8_t type_flag_4;            /* bit value 4 of the stream-type byte */
    const char* stream_id;
    uint32_t stream_id_length;
    const char* session_id;
    uint32_t session_id_length;
    const char* remote_address;
    uint32_t remote_address_length;
    uint8_t valid;                  /* 1 when the record describes a stream; 0 in the empty record */
} PELK_STREAM_INFO;

/* Application callbacks; a null member is skipped. The first argument is the
 * handle the connect was made on, the last the user_data member. */
typedef void (*pelk_status_changed_fn)(void* handle, PELK_STATUS status, void* user_data);
typedef void (*pelk_new_stream_fn)(void* handle, PELK_STREAM_INFO info, void* user_data);
typedef void (*pelk_bitrate_changed_fn)(void* handle, int stream_index, int bitrate,
                                        const char* channel_name, void* user_data);

typedef struct PELK_CALLBACKS {
    pelk_status_changed_fn status_changed;    /* every change of status */
    pelk_new_stream_fn new_stream;            /* a stream description; an empty record when the stream stops */
    pelk_bitrate_changed_fn bitrate_changed;  /* a migration to another channel of the list has completed */
    void* user_data;
} PELK_CALLBACKS;

/* First record of pelk_query_statistics. */
typedef struct PELK_CONNECTION_STATS {
    int64_t reconnections;          /* entries into PELK_STATUS_CONNECTED minus one, never below 0 */
    uint64_t up_time;               /* seconds since the source started, 0 before */
    int32_t error;                  /* as pelk_get_last_error gives it */
    uint32_t status;                /* PELK_STATUS */
    int64_t status_change_time;     /* seconds since 1970 of the last status change */
    char remote_address[16];        /* zero-padded, not terminated when 16 long */
    char local_interface[16];       /* zero-padded, not terminated when 16 long */
    uint8_t dtls_protected;         /* the control channel runs over DTLS */
    int32_t certificate_status;     /* 0 verified, 1 nothing known, 2 not valid, 3 verification failed,
                                       4 self-signed, 5 expired, 6 premature, 7 invalid CA, 8 host-name mismatch */
    const char* cipher;             /* not terminated; NULL when none; valid until the next statistics query */
    uint32_t cipher_length;
    const char* certificate_description;  /* not terminated; NULL when none */
    uint32_t certificate_description_length;
} PELK_CONNECTION_STATS;

/* Second record of pelk_query_statistics: its counters and rates are those
 * of the connection's latest once-a-second check. */
typedef struct PELK_NETWORK_STATS {
    uint64_t packets_received;
    uint64_t bytes_received;
    uint64_t reorder_total;         /* sum of the measured reordering distances */
    uint64_t dropped;               /* sequence numbers the receive order skipped (lost, or too late
                                       to wait for), less those settled without a retransmission;
                                       a running total like the other counters */
    uint64_t duplicates;
    uint64_t overflow_drops;        /* thrown away when the reorder queue overflowed */
    uint32_t bitrate;               /* bits per second, and */
    uint32_t packet_rate;           /* packets per second: measured by the connection's once-a-second
                                       check over the time since its previous check, not since the
                                       previous query (queries in between see the same values) */
    uint32_t jitter;
    uint32_t rtt;                   /* round-trip time, ms */
    uint32_t latency;               /* configured latency, ms */
} PELK_NETWORK_STATS;

/* Third record of pelk_query_statistics. */
typedef struct PELK_ERROR_CORRECTION_STATS {
    uint64_t retransmitted;         /* retransmitted packets received */
    uint64_t fec_recovered;         /* packets rebuilt by FEC */
    uint64_t arq_recovered;         /* missing packets filled by a retransmission */
    uint64_t fec_packets;           /* FEC packets received */
    uint64_t not_recovered;         /* packets that no recovery brought back */
    uint64_t very_late;             /* released behind their time */
    uint64_t requested;             /* sequence numbers asked for again */
    uint64_t arq_dropped;           /* lost to queue overflow */
    uint32_t fec_bitrate;           /* bits per second */
    uint32_t fec_packet_rate;       /* packets per second */
    uint64_t nulls_stuffed;         /* null packets put in place of lost ones */
    uint64_t late_drops;            /* packets the ready queue dropped as too late */
} PELK_ERROR_CORRECTION_STATS;

/* Log lines to the application: level 1 debug to 5 fatal. */
typedef void (*pelk_log_fn)(void* user_data, int level, const char* line);

/* Datagram I/O of pelk_configure_custom_io. read: copy one waiting datagram
 * into buffer (at most length bytes), write its sender, return its length,
 * 0 when none, negative on error; must not block. send: send length bytes to
 * address as one datagram, return length on success. Called on the handle's
 * worker thread. */
struct sockaddr_in;
typedef int (*pelk_io_fn)(void* handle, char* buffer, int length, struct sockaddr_in* address, void* context);

/* ------------------------------------------------------ library set-up */

/* Seeds the process's random generator; call once before creating handles. */
PELK_API int pelk_init(void);
PELK_API int pelk_destroy(void);
/* Library version: 1, 11, 0, build 30334. All four outputs required. */
PELK_API int pelk_client_version(uint32_t* major, uint32_t* minor, uint32_t* minor_minor, int* build);
/* level -1: no logging. Otherwise lines of that level and above go to the
 * callback, or to standard output when callback is NULL. */
PELK_API int pelk_client_configure_logging(int level, pelk_log_fn callback, void* user_data);

/* -------------------------------------------------------------- handles */

PELK_API int pelk_init_connection_handle(void** handle);
/* Disconnects first when connecting or connected. No callback runs after it
 * returns. From inside one of the handle's callbacks: 4 (PELK_BUSY). */
PELK_API int pelk_delete_connection_handle(void* handle);

/* ------------------------------------------------- connect / disconnect */

/* Connects to "pelk://[user[:password]@]host[:port]/channel[?kbps=N[&alt=name,N]...]"
 * (port 2077 when none) and waits up to 5.5 s. 0 connected, -2 timed out
 * (the attempt may go on; end it with pelk_disconnect), -1 failed (see
 * pelk_get_last_error), -19 bad URL, -3 no identity (neither in the URL nor
 * from pelk_configure_id), 1 identity refused, 4 from inside a callback. A
 * connected handle is disconnected first. The password is never logged; a
 * user part runs to the last "@" before the first "/" after the scheme, and a
 * URL with an "@" behind that "/" gives -19. */
PELK_API int pelk_connect_url(void* handle, const char* url, bool pull_flag, bool skip_certificate_check,
                              PELK_CALLBACKS callbacks);
/* Tries the URLs in order; 0 at the first that connects, else the last
 * attempt's result; -4 for a count of 0 or less. */
PELK_API int pelk_connect_urls(void* handle, const char** urls, int count, bool pull_flag,
                               bool skip_certificate_check, PELK_CALLBACKS callbacks);
/* Starts a connection to the channel at stream_index of the handle's channel
 * list and returns at once; the outcome comes through status_changed. */
PELK_API int pelk_async_connect(void* handle, const char* host, uint16_t port, int stream_index, bool pull_flag,
                                bool skip_certificate_check, PELK_CALLBACKS callbacks);
/* Progressive download from offset; a one-channel URL takes bitrate as its
 * channel's bitrate. A URL without a port gives 1. A pull of a recorded
 * file or stream without pelk_configure_pdl ends with -1 and last error -10
 * (its packets need the progressive store). */
PELK_API int pelk_download_url(void* handle, const char* url, uint64_t bitrate, uint64_t start_offset,
                               bool skip_certificate_check, PELK_CALLBACKS callbacks);
/* Listener mode: accepts one stream pushed to port on the configured local
 * interface. Returns at once with the status PELK_STATUS_CONNECTING, which
 * lasts until a feeder's stream arrives (PELK_STATUS_CONNECTED): until then
 * reads return PELK_NOT_CONNECTED (-4), so wait for status 2 (the
 * status_changed callback) before reading, or poll on past -4. */
PELK_API int pelk_accept(void* handle, uint16_t port, PELK_CALLBACKS callbacks);
/* Ends the connection and waits for it; the status callback for
 * PELK_STATUS_DISCONNECTED comes before the callbacks are cleared. 0, or -4
 * when there was nothing to disconnect. Called from inside one of the
 * handle's callbacks it does nothing and returns 4 (PELK_BUSY) at once. */
PELK_API int pelk_disconnect(void* handle);
/* The reason of the latest failure as a result code. */
PELK_API int pelk_get_last_error(void* handle);

/* -------------------------------------------------------------- reading */

/* Copies up to size bytes of transport stream. 0 with *bytes_read > 0, or 5
 * with *bytes_read 0 when nothing is ready. A size of 0 (or less) reads nothing
 * and takes nothing from the stream: 0, with *bytes_read 0 and the other
 * outputs false or 0 (on a connected handle; -4 otherwise). A read never
 * joins bytes across a discontinuity (reported once in *discontinuity); with
 * bitrate given and adaptive switching running, never across two renditions
 * (*bitrate: the rendition of the bytes). Every output may be NULL. With the
 * transport-stream copy running (pelk_configure_ts_output_stream) reads
 * give nothing: the stream goes to the copy. */
PELK_API int pelk_read(void* handle, uint8_t* buffer, int size, int* bytes_read, bool* end_of_stream,
                       bool* discontinuity, bool adaptive_read, int* bitrate);
/* The next ready packet without copying; *data stays valid until the next
 * read call on the handle. 0, 5 when none is ready, -1 while ending. */
PELK_API int pelk_get_ready_buffer(void* handle, const uint8_t** data, int* length, bool* end_of_stream,
                                   bool* discontinuity, int* remaining);
/* One reassembled MMT frame; *data and the parameter sets in *info stay
 * valid until the next read call. 5 when none is ready. The stream's other
 * packets (file delivery) and the end of a stored stream come through
 * pelk_read: once it reports the end, the frames still ready are the last. */
PELK_API int pelk_mmt_read(void* handle, const uint8_t** data, uint32_t* length, bool* discontinuity,
                           PELK_MEDIA_INFO* info, bool* is_video, int64_t* timestamp);
/* Needs a connected handle: passes the two flags to the running connection
 * (5 when it has none to take them, as a listener) and marks the handle for
 * MMT: downloads started after it (pelk_download_url) receive MMT. So an MMT
 * client downloads, calls this, and downloads again (the URL call
 * disconnects first), then reads with pelk_mmt_read. */
PELK_API int pelk_mmt_config(void* handle, bool add_adts_headers, bool reproduce_start_codes);

/* -------------------------------------------------------------- queries */

/* 5 when no stream header is held. */
PELK_API int pelk_query_stream_info(void* handle, PELK_STREAM_INFO* info);
/* bitrates must hold PELK_MAX_CHANNELS entries: the available bitrates are
 * written in ascending order, at most PELK_MAX_CHANNELS of them, their number
 * into *count. 5 when no adaptive switching runs. */
PELK_API int pelk_query_adaptive_info(void* handle, uint32_t* bitrates, uint32_t* count, uint32_t* current);
PELK_API int pelk_query_latency(void* handle, int* latency_ms, int* round_trip_ms);
PELK_API int pelk_query_pdl(void* handle, bool* is_progressive, float* fullness_percent, uint32_t* buffered);
PELK_API int pelk_query_statistics(void* handle, PELK_CONNECTION_STATS* connection, PELK_NETWORK_STATS* network,
                                   PELK_ERROR_CORRECTION_STATS* error_correction);

/* ------------------------------------------------------- stream control */

PELK_API int pelk_stream_pause(void* handle);
PELK_API int pelk_stream_resume(void* handle);
/* percent from 0 to 100, or -1. A seek the server refuses (a percentage
 * of a download whose duration it does not know) ends the connection:
 * reads fail and pelk_get_last_error gives -10. */
PELK_API int pelk_stream_seek(void* handle, float percent);
PELK_API int pelk_stream_bytes_seek(void* handle, int64_t offset);
/* stream < 0: back to automatic migration; otherwise migrate to that channel.
 * This and pelk_adaptive_bitrate_switch: -1 (not -4) when not connected. */
PELK_API int pelk_manual_migrate(void* handle, int stream, bool smooth);
PELK_API int pelk_adaptive_bitrate_switch(void* handle, int bitrate);

/* -------------------------------------------------------- configuration */

/* Identity (user name and password of the URL), each up to 128 characters. */
PELK_API int pelk_configure_id(void* handle, const char* node_id, const char* session_id);
/* latency_mode: 0 static, 1 increase on errors, 2 dynamic. fec_mode > 0 with a
 * non-zero overhead enables FEC (2: the second mode). 1 while a connection
 * exists (the values still apply to the next one). */
PELK_API int pelk_configure_error_correction(void* handle, int max_latency, int latency_mode, int fec_mode,
                                             int fec_overhead, int fec_block_ms, bool fec_content_aware,
                                             bool stuff_null_on_unrecovered, uint32_t max_jitter,
                                             bool fixed_end_to_end_delay);
PELK_API int pelk_configure_adaptive(void* handle, uint32_t initial_bitrate, uint32_t max_bitrate,
                                     int adaptive_down_threshold);
/* key_type: 0 AES-128, 1 AES-192, 2 AES-256. */
PELK_API int pelk_configure_decryption(void* handle, int key_type, const char* key);
/* cache_size 0 switches progressive download off; file_name or buffer (of
 * cache_size bytes), not both. */
PELK_API int pelk_configure_pdl(void* handle, int cache_size, const char* file_name, uint8_t* buffer);
PELK_API int pelk_configure_local_nic(void* handle, const char* interface_name, uint16_t port);
/* Copies the received transport stream to a UDP target (one datagram per
 * received packet, its transport-stream bytes) from the next connection on,
 * in place of handing it to the reads. Only a stream whose stream-type byte
 * has bit value 2 (PELK_STREAM_INFO.type_flag_2) is copied; any other stream
 * is read as usual and nothing is sent. */
PELK_API int pelk_configure_ts_output_stream(void* handle, const char* host, uint16_t port);
/* Both callbacks, or neither (back to sockets). */
PELK_API int pelk_configure_custom_io(void* handle, pelk_io_fn read_callback, void* read_context,
                                      pelk_io_fn send_callback, void* send_context);
/* No readiness descriptor is exposed: *first receives -1 (poll pelk_read),
 * *second the handle's worker thread number. -1 without a connection. */
PELK_API int pelk_get_descriptors(void* handle, int* first, int* second);

#ifdef __cplusplus
}
#endif

#endif /* PELK_H */

/* A C99 application of libpelk: pulls a channel from the broadcaster given on
 * the command line, reads the transport stream with pelk_read and checks it
 * byte for byte against the file the broadcaster serves; on the way it
 * checks the statistics, the stream header, pause and resume, and the
 * disconnect. Exit status 0 when everything held; a line on stderr names the
 * first check that failed.
 *
 * usage: pelk_capi_c99_pull PORT EXPECTED.ts */
#define _POSIX_C_SOURCE 200809L

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <pelk.h>

#include "tools/pelk_cat/mono_clock.h"

/* Kept reachable for the leak checker, freed on the way out. */
static void* g_handle = NULL;
static unsigned char* g_expected = NULL;
static unsigned char* g_received = NULL;

static void finish(void) {
    if (g_handle) pelk_delete_connection_handle(g_handle);
    g_handle = NULL;
    free(g_expected);
    free(g_received);
    g_expected = g_received = NULL;
}

#define CHECK(cond)                                                          \
    do {                                                                     \
        if (!(cond)) {                                                       \
            fprintf(stderr, "pelk_capi_c99_pull:%d: %s\n", __LINE__, #cond); \
            finish();                                                        \
            return 1;                                                        \
        }                                                                    \
    } while (0)

/* What the callbacks saw; they run on the handle's worker thread. */
typedef struct seen_t {
    pthread_mutex_t lock;
    int statuses[16];
    int status_count;
    int streams;
} seen_t;

static void on_status(void* handle, PELK_STATUS status, void* user) {
    seen_t* seen = (seen_t*)user;
    (void)handle;
    pthread_mutex_lock(&seen->lock);
    if (seen->status_count < 16) seen->statuses[seen->status_count++] = (int)status;
    pthread_mutex_unlock(&seen->lock);
}

static void on_stream(void* handle, PELK_STREAM_INFO info, void* user) {
    seen_t* seen = (seen_t*)user;
    (void)handle;
    pthread_mutex_lock(&seen->lock);
    if (info.valid) seen->streams++;
    pthread_mutex_unlock(&seen->lock);
}

/* A copy of what the callbacks saw, once at least `statuses` statuses came
 * (at most a second: a callback may still be on its way when the blocking
 * call that caused it returns). */
static seen_t seen_after(seen_t* seen, int statuses) {
    seen_t copy;
    int i;
    for (i = 0; i < 200; ++i) {
        pthread_mutex_lock(&seen->lock);
        copy = *seen;
        pthread_mutex_unlock(&seen->lock);
        if (copy.status_count >= statuses) break;
        sleep_ms(5);
    }
    return copy;
}

static unsigned char* read_file(const char* path, long* size) {
    FILE* f = fopen(path, "rb");
    unsigned char* data;
    if (!f) return NULL;
    fseek(f, 0, SEEK_END);
    *size = ftell(f);
    fseek(f, 0, SEEK_SET);
    data = (unsigned char*)malloc((size_t)*size);
    if (data && fread(data, 1, (size_t)*size, f) != (size_t)*size) {
        free(data);
        data = NULL;
    }
    fclose(f);
    return data;
}

int main(int argc, char** argv) {
    void* handle = NULL;
    static seen_t seen;
    seen_t copy;
    PELK_CALLBACKS callbacks;
    PELK_CONNECTION_STATS cs;
    PELK_NETWORK_STATS ns;
    PELK_ERROR_CORRECTION_STATS es;
    PELK_STREAM_INFO info;
    char url[256];
    unsigned char buffer[1000];  /* not a multiple of the 1316-byte packets */
    long expected_size = 0;
    long total = 0;
    long long deadline;
    int paused = 0;
    int n, rc, latency = -1, rtt = -1;
    bool eos, gap;

    if (argc != 3) {
        fprintf(stderr, "usage: pelk_capi_c99_pull PORT EXPECTED.ts\n");
        return 2;
    }
    g_expected = read_file(argv[2], &expected_size);
    CHECK(g_expected != NULL && expected_size > 0);
    g_received = (unsigned char*)malloc((size_t)expected_size);
    CHECK(g_received != NULL);

    memset(&seen, 0, sizeof seen);
    pthread_mutex_init(&seen.lock, NULL);
    callbacks.status_changed = on_status;
    callbacks.new_stream = on_stream;
    callbacks.bitrate_changed = NULL;
    callbacks.user_data = &seen;

    CHECK(pelk_init() == PELK_OK);
    CHECK(pelk_init_connection_handle(&handle) == PELK_OK);
    g_handle = handle;
    CHECK(pelk_configure_error_correction(handle, 1000, 1, 2, 20, 20, false, false, 0, false) == PELK_OK);
    snprintf(url, sizeof url, "pelk://c99-client:pw@127.0.0.1:%s/chan?kbps=1500", argv[1]);
    rc = pelk_connect_url(handle, url, false, true, callbacks);
    if (rc != PELK_OK) fprintf(stderr, "connect: %d, last error %d\n", rc, pelk_get_last_error(handle));
    CHECK(rc == PELK_OK);
    copy = seen_after(&seen, 2);
    CHECK(copy.status_count == 2 && copy.statuses[0] == PELK_STATUS_CONNECTING &&
          copy.statuses[1] == PELK_STATUS_CONNECTED);
    CHECK(copy.streams == 1);
    CHECK(pelk_query_stream_info(handle, &info) == PELK_OK && info.valid == 1);

    deadline = mono_ms() + 30000;
    while (total < expected_size && mono_ms() < deadline) {
        rc = pelk_read(handle, buffer, (int)sizeof buffer, &n, &eos, &gap, false, NULL);
        CHECK(rc == PELK_OK || rc == PELK_NO_DATA);
        if (rc == PELK_NO_DATA) {
            CHECK(n == 0);
            sleep_ms(5);
            continue;
        }
        CHECK(n >= 0 && n <= (int)sizeof buffer);
        CHECK(total + n <= expected_size);
        memcpy(g_received + total, buffer, (size_t)n);
        total += n;
        if (!paused && total >= expected_size / 2) {
            /* Halfway: the statistics show a running stream; pause and resume
             * are accepted and lose nothing. */
            CHECK(pelk_query_statistics(handle, &cs, &ns, &es) == PELK_OK);
            CHECK(cs.status == PELK_STATUS_CONNECTED);
            CHECK(cs.reconnections == 0);
            CHECK(cs.error == 0);
            CHECK(cs.status_change_time > 1600000000);
            CHECK(pelk_query_latency(handle, &latency, &rtt) == PELK_OK);
            CHECK(latency > 0 && rtt >= 0);
            CHECK(pelk_stream_pause(handle) == PELK_OK);
            CHECK(pelk_stream_resume(handle) == PELK_OK);
            paused = 1;
        }
    }
    fprintf(stderr, "pelk_capi_c99_pull: %ld of %ld bytes\n", total, expected_size);
    CHECK(total == expected_size);
    CHECK(memcmp(g_received, g_expected, (size_t)expected_size) == 0);

    sleep_ms(700); /* the source gathers its receive statistics once a second */
    sleep_ms(700);
    CHECK(pelk_query_statistics(handle, &cs, &ns, &es) == PELK_OK);
    fprintf(stderr, "pelk_capi_c99_pull: packets %llu dropped %llu retransmitted %llu fec recovered %llu\n",
            (unsigned long long)ns.packets_received, (unsigned long long)ns.dropped,
            (unsigned long long)es.retransmitted, (unsigned long long)es.fec_recovered);
    CHECK(ns.packets_received > 0 && ns.bytes_received >= (uint64_t)expected_size);
    CHECK(cs.up_time >= 1);
    CHECK(cs.dtls_protected == 1);

    CHECK(pelk_disconnect(handle) == PELK_OK);
    /* The disconnect's statuses have all come when it returns. */
    copy = seen_after(&seen, 4);
    CHECK(copy.status_count == 4 && copy.statuses[2] == PELK_STATUS_DISCONNECTING &&
          copy.statuses[3] == PELK_STATUS_DISCONNECTED);
    CHECK(pelk_read(handle, buffer, (int)sizeof buffer, &n, NULL, NULL, false, NULL) == PELK_NOT_CONNECTED);
    CHECK(pelk_query_statistics(handle, &cs, &ns, &es) == PELK_NOT_CONNECTED);
    CHECK(pelk_disconnect(handle) == PELK_NOT_CONNECTED);
    g_handle = NULL;
    CHECK(pelk_delete_connection_handle(handle) == PELK_OK);
    CHECK(pelk_destroy() == PELK_OK);
    finish();
    return 0;
}

/* pelk-cat's checks of the stream against the switches. */
#define _POSIX_C_SOURCE 200809L

#include "tools/pelk_cat/stream_checks.h"

#include <stdio.h>
#include <string.h>

#include <pelk.h>

#include "tools/pelk_cat/mono_clock.h"

/* The stream's description, waiting up to wait_ms for it; false when none came. */
static bool stream_info(void* handle, PELK_STREAM_INFO* info, int wait_ms) {
    const long long until = mono_ms() + wait_ms;
    while (true) {
        memset(info, 0, sizeof *info);
        if (pelk_query_stream_info(handle, info) == PELK_OK && info->valid) return true;
        if (mono_ms() >= until) return false;
        sleep_ms(10);
    }
}

/* Whether the server sends a stored stream (a recorded file or stream). */
static bool stored(void* handle) {
    bool progressive = false;
    float fullness = 0;
    uint32_t buffered = 0;
    return pelk_query_pdl(handle, &progressive, &fullness, &buffered) == PELK_OK && progressive;
}

bool download_is_stored(void* handle) {
    if (stored(handle)) return true;
    fprintf(stderr, "pelk-cat: --download needs a stored stream (a recorded file or stream); this one is live\n");
    return false;
}

bool stream_fits_options(void* handle, const options* o) {
    PELK_STREAM_INFO info;
    const bool needs_info = o->ts_port > 0 || o->offset > 0 || o->seek_after >= 0;
    if (!needs_info) return true;
    if (!stream_info(handle, &info, 2000)) {
        fprintf(stderr, "pelk-cat: the server described no stream within 2 s\n");
        return false;
    }
    if (o->ts_port > 0 && !info.type_flag_2) {
        fprintf(stderr,
                "pelk-cat: --ts-output: the stream's stream-type byte lacks bit 2, so nothing would be copied\n");
        return false;
    }
    /* An offset means nothing in a live stream (a download without one is
     * checked when its first bytes come: a server in MMT mode sends none). */
    if (o->download && !o->mmt && o->offset > 0 && !download_is_stored(handle)) return false;
    /* A stored stream goes to the progressive store and to the reads,
     * never to the copy. */
    if (o->ts_port > 0 && stored(handle)) {
        fprintf(stderr, "pelk-cat: --ts-output copies a live stream; this one is stored (a recorded stream)\n");
        return false;
    }
    /* A live stream has no position to go to: the library drops the packet
     * it was reading at a seek and the stream goes on, so a seek there only
     * loses bytes. */
    if (o->seek_after >= 0 && !stored(handle)) {
        fprintf(stderr, "pelk-cat: %s needs a stored stream (a download or a recorded stream); this one is live\n",
                o->seek_bytes >= 0 ? "--seek-bytes" : "--seek-percent");
        return false;
    }
    if (o->offset > 0 && info.file_size >= 0 && o->offset >= info.file_size) {
        fprintf(stderr, "pelk-cat: --offset %lld is not before the end of the download (%lld bytes)\n", o->offset,
                (long long)info.file_size);
        return false;
    }
    if (o->seek_after >= 0 && info.file_size > 0 && o->seek_after >= info.file_size) {
        fprintf(stderr, "pelk-cat: --seek-after %lld is not before the end of the stream (%lld bytes)\n",
                o->seek_after, (long long)info.file_size);
        return false;
    }
    if (o->seek_bytes >= 0 && info.file_size >= 0 && o->seek_bytes >= info.file_size) {
        fprintf(stderr, "pelk-cat: --seek-bytes %lld is not before the end of the stream (%lld bytes)\n",
                o->seek_bytes, (long long)info.file_size);
        return false;
    }
    /* A download announces no duration (its server seeks by its own). */
    if (o->seek_percent >= 0 && !o->download && info.duration <= 0) {
        fprintf(stderr, "pelk-cat: --seek-percent needs a stream that announces its duration; this one does not\n");
        return false;
    }
    return true;
}

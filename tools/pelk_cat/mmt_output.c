#define _POSIX_C_SOURCE 200809L

#include "tools/pelk_cat/mmt_output.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <pelk.h>

#include "tools/common/shown_argument.h"

static const uint8_t kStartCode[4] = {0, 0, 0, 1};

/* "pelk-cat: what FILE: the error" for errno, the file name (-o FILE, or
 * FILE.aac made from it) shown masked. */
static void path_error(const char* what, const char* path) {
    const int error = errno;
    char shown[512];
    fprintf(stderr, "pelk-cat: %s %s: %s\n", what, shown_argument(path, shown, sizeof shown), strerror(error));
}
enum { kNalIdr = 5, kNalSps = 7 };
enum { kTrackVideo = 1, kTrackAudio = 2 };

int mmt_connect(void* handle, const char* url, uint64_t bitrate, uint64_t offset, bool insecure, bool playable) {
    PELK_CALLBACKS callbacks;
    int rc;
    memset(&callbacks, 0, sizeof callbacks);
    rc = pelk_download_url(handle, url, bitrate, offset, insecure, callbacks);
    if (rc != PELK_OK) return rc;
    pelk_mmt_config(handle, playable, playable);
    rc = pelk_download_url(handle, url, bitrate, offset, insecure, callbacks);
    if (rc == PELK_OK) pelk_mmt_config(handle, playable, playable);
    return rc;
}

void mmt_output_init(mmt_output* m, FILE* out, const char* path, bool playable) {
    memset(m, 0, sizeof *m);
    m->out = out;
    m->path = path;
    m->playable = playable;
}

bool mmt_output_close(mmt_output* m) {
    bool ok = true;
    if (m->opened && fclose(m->opened) != 0) {
        path_error("write failed:", m->opened == m->audio ? m->audio_path : m->path);
        ok = false;
    }
    m->opened = NULL;
    m->audio = NULL;
    m->video = NULL;
    free(m->audio_path);
    m->audio_path = NULL;
    return ok;
}

/* The NAL types of an access unit with start codes, bounded by size. */
static void scan_access_unit(const uint8_t* au, size_t size, bool* idr, bool* has_sps) {
    size_t i;
    *idr = false;
    *has_sps = false;
    for (i = 0; i + 3 < size; ++i) {
        int type;
        if (au[i] != 0 || au[i + 1] != 0 || au[i + 2] != 1) continue;
        type = au[i + 3] & 0x1F;
        if (type == kNalIdr) *idr = true;
        if (type == kNalSps) *has_sps = true;
        i += 2;
    }
}

static bool put(FILE* to, const char* name, const void* data, size_t n) {
    if (n == 0 || fwrite(data, 1, n, to) == n) return true;
    path_error("write failed:", name);
    return false;
}

/* Where a playable frame of this kind goes; NULL, with the reason on
 * standard error, when it cannot go anywhere. */
static FILE* track_output(mmt_output* m, bool is_video) {
    const int track = is_video ? kTrackVideo : kTrackAudio;
    if (!m->path) {
        if (m->only_track == 0) m->only_track = track;
        if (m->only_track == track) return m->out;
        fprintf(stderr,
                "pelk-cat: the MMT stream has video and audio; --mmt-headers writes one track per file and "
                "standard output takes one: give -o FILE (video to FILE, audio to FILE.aac)\n");
        return NULL;
    }
    /* The first frame's track goes to FILE: a stream of audio only is
     * written there whole. */
    if (!m->video && !m->audio) {
        if (is_video)
            m->video = m->out;
        else
            m->audio = m->out;
    }
    if ((is_video && m->video) || (!is_video && m->audio && m->audio_path)) return is_video ? m->video : m->audio;
    if (!m->audio_path) {
        size_t n = strlen(m->path) + sizeof ".aac";
        m->audio_path = malloc(n);
        if (!m->audio_path) {
            fprintf(stderr, "pelk-cat: out of memory\n");
            return NULL;
        }
        snprintf(m->audio_path, n, "%s.aac", m->path);
    }
    if (!is_video && m->audio) return m->audio; /* audio only so far: in FILE */
    if (is_video) {
        /* Audio came first and went to FILE: FILE becomes FILE.aac (the
         * open stream goes on into it) and the video takes a new FILE. */
        if (rename(m->path, m->audio_path) != 0) {
            const int error = errno;
            char from[512], to[512];
            fprintf(stderr, "pelk-cat: cannot rename %s to %s for the video's file: %s\n",
                    shown_argument(m->path, from, sizeof from), shown_argument(m->audio_path, to, sizeof to),
                    strerror(error));
            return NULL;
        }
        m->video = m->opened = fopen(m->path, "wb");
        if (!m->video) {
            path_error("cannot write", m->path);
            return NULL;
        }
        setvbuf(m->video, NULL, _IONBF, 0);
        return m->video;
    }
    m->audio = m->opened = fopen(m->audio_path, "wb");
    if (!m->audio) {
        path_error("cannot write", m->audio_path);
        return NULL;
    }
    setvbuf(m->audio, NULL, _IONBF, 0);
    return m->audio;
}

/* A video frame with start codes; the parameter sets go first when it is a
 * key frame that does not carry its own. */
static bool put_video(FILE* to, const char* name, const uint8_t* data, size_t n, const PELK_MEDIA_INFO* info,
                      long long* written) {
    bool idr, has_sps;
    scan_access_unit(data, n, &idr, &has_sps);
    if (idr && !has_sps) {
        if (!info->sps || !info->pps || info->sps_size == 0 || info->pps_size == 0) {
            fprintf(stderr, "pelk-cat: a key frame came without parameter sets (the stream describes no SPS/PPS)\n");
            return false;
        }
        if (!put(to, name, kStartCode, sizeof kStartCode) || !put(to, name, info->sps, info->sps_size) ||
            !put(to, name, kStartCode, sizeof kStartCode) || !put(to, name, info->pps, info->pps_size)) {
            return false;
        }
        *written += (long long)(2 * sizeof kStartCode + info->sps_size + info->pps_size);
    }
    if (!put(to, name, data, n)) return false;
    *written += (long long)n;
    return true;
}

static int write_frame(mmt_output* m, const uint8_t* data, size_t n, bool is_video, const PELK_MEDIA_INFO* info,
                       long long* written) {
    const char* out_name = m->path ? m->path : "standard output";
    FILE* to;
    if (!m->playable) {
        if (!put(m->out, out_name, data, n)) return MMT_OUTPUT_FAILED;
        *written = (long long)n;
        return PELK_OK;
    }
    to = track_output(m, is_video);
    if (!to) return MMT_OUTPUT_FAILED;
    if (is_video) return put_video(to, out_name, data, n, info, written) ? PELK_OK : MMT_OUTPUT_FAILED;
    /* The audio is in FILE.aac unless it is still the only track in FILE. */
    if (!put(to, m->path && (m->audio != m->out || m->video) ? m->audio_path : out_name, data, n))
        return MMT_OUTPUT_FAILED;
    *written = (long long)n;
    return PELK_OK;
}

int mmt_output_step(mmt_output* m, void* handle, long long* written, bool* end_of_stream) {
    PELK_MEDIA_INFO info;
    const uint8_t* data = NULL;
    uint32_t length = 0;
    bool is_video = true, end = false;
    /* The stream's packets besides media are of no use here; the read
     * takes them to come to the end. */
    uint8_t other[1316];
    int rc, n = 0;
    *written = 0;
    memset(&info, 0, sizeof info);
    rc = pelk_mmt_read(handle, &data, &length, NULL, &info, &is_video, NULL);
    if (rc == PELK_OK && data && length > 0) return write_frame(m, data, length, is_video, &info, written);
    if (rc != PELK_OK && rc != PELK_NO_DATA) return rc;
    /* Nothing ready. Once the end was read, every frame before it was
     * complete and has been written. */
    if (m->end_seen) {
        *end_of_stream = true;
        return PELK_OK;
    }
    rc = pelk_read(handle, other, (int)sizeof other, &n, &end, NULL, false, NULL);
    if (rc != PELK_OK) return rc;
    if (end) m->end_seen = true;
    return PELK_OK;
}

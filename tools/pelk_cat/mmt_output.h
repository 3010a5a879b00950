/* pelk-cat's MMT download: connects with the handle marked for MMT, reads
 * the frames that pelk_mmt_read hands out and writes them, and tells when the
 * stream has ended (the end comes through pelk_read, which reads the
 * stream's packets other than media: its file delivery and its end).
 * As they come (length-prefixed NAL units, raw AAC) into one output; or,
 * playable (--mmt-headers), one elementary stream per track: H.264 with
 * start codes and the parameter sets in front of every key frame, AAC with
 * ADTS headers. With a file name the video goes to FILE and the audio to
 * FILE.aac, a stream of audio only to FILE (when video follows audio, the
 * file written so far is renamed FILE.aac); to standard output only one
 * track can go, and a stream with both is refused.
 * Single-threaded: pelk-cat's main loop; no locks. */
#ifndef PELK_CAT_MMT_OUTPUT_H
#define PELK_CAT_MMT_OUTPUT_H

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>

/* mmt_output_step's result when writing failed or a stream cannot be
 * written as asked; the reason is on standard error by then. */
#define MMT_OUTPUT_FAILED 1000

typedef struct mmt_output {
    FILE* out;          /* -o FILE or standard output: everything, or the video when playable */
    const char* path;   /* -o FILE, NULL for standard output */
    bool playable;      /* --mmt-headers */
    FILE* video;        /* playable with a file name: where the video goes (out, or a new FILE) */
    FILE* audio;        /* playable with a file name: out while the stream has shown audio only, else FILE.aac */
    FILE* opened;       /* the file opened here (FILE.aac, or FILE after out was renamed), closed at the end */
    char* audio_path;   /* FILE.aac once a second track may need it */
    int only_track;     /* playable to standard output: 0 none yet, 1 video, 2 audio */
    bool end_seen;      /* pelk_read reported the end of the stream */
} mmt_output;

/* Downloads url for MMT: the handle takes MMT sessions from the first
 * connection made after pelk_mmt_config, which needs a connected handle, so
 * download, configure, download again (the URL call disconnects first).
 * The result of the last call that failed, else PELK_OK. */
int mmt_connect(void* handle, const char* url, uint64_t bitrate, uint64_t offset, bool insecure, bool playable);

/* out stays the caller's; path names it (NULL: standard output). */
void mmt_output_init(mmt_output* m, FILE* out, const char* path, bool playable);
/* Closes what mmt_output opened (not out). False when closing FILE.aac failed. */
bool mmt_output_close(mmt_output* m);

/* One step of the download: writes the next frame (PELK_OK, *written its
 * bytes, parameter sets and headers included), or finds none ready
 * (PELK_NO_DATA), or finds the end of the stream with every frame written
 * (PELK_OK, *end_of_stream true). Another PELK code when a read failed (the
 * connection ended), MMT_OUTPUT_FAILED when the output did. */
int mmt_output_step(mmt_output* m, void* handle, long long* written, bool* end_of_stream);

#endif /* PELK_CAT_MMT_OUTPUT_H */

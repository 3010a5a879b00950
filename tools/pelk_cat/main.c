/* pelk-cat: pulls a pelk:// URL through the C API and writes the transport
 * stream to standard output or a file, with the receive statistics on
 * standard error once a second. `pelk-cat pelk://host/chan | ffplay -`.
 * It also downloads a recorded file or stream progressively (and seeks in
 * it once), copies the stream to a UDP target instead of writing it, and
 * writes the frames of an MMT download.
 * Exits 0 when the stream ended, the expected byte count arrived, or the
 * run was interrupted; 1 on a failure; 2 on a usage error. */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <pelk.h>

#include "tools/pelk_cat/mmt_output.h"
#include "tools/pelk_cat/mono_clock.h"

static volatile sig_atomic_t g_stop = 0;
static void on_signal(int sig) {
    (void)sig;
    g_stop = 1;
}

/* To standard error after a usage error, to standard output for --help. */
static void usage(FILE* to) {
    fprintf(to,
            "usage: pelk-cat [options] pelk://[user[:password]@]host[:port]/channel[?kbps=N]\n"
            "  --help              this text\n"
            "  -o FILE             write the stream to FILE (default: standard output)\n"
            "  --latency MS        receive latency (default 1000)\n"
            "  --fec-overhead PCT  ask for FEC with this overhead (default: no FEC)\n"
            "  --fec-block MS      FEC block length (default 20)\n"
            "  --insecure          do not verify the server's DTLS certificate\n"
            "  --expect-bytes N    stop after N bytes and fail when fewer arrive\n"
            "  --timeout S         give up after S seconds (default: none)\n"
            "  --quiet             no statistics\n"
            "  --log LEVEL         library log level 1 (debug) to 5 (default: off)\n"
            "Progressive download (a server that serves a recorded file or stream):\n"
            "  --download          fetch it with pelk_download_url (the URL needs a port)\n"
            "  --offset BYTES      with --download: start at this byte\n"
            "  --bitrate BPS       with --download: the channel's bitrate (default 1000000)\n"
            "  --cache BYTES       progressive store size (default 16 MiB with --download or a seek;\n"
            "                      otherwise a pull of a recorded stream is not kept)\n"
            "  --cache-file FILE   keep the store in FILE, which must not exist (removed at the end)\n"
            "  --seek-after BYTES  once BYTES were written, seek once, with one of:\n"
            "  --seek-bytes N      pelk_stream_bytes_seek to byte N\n"
            "  --seek-percent P    pelk_stream_seek to P percent of the duration\n"
            "Copy and MMT:\n"
            "  --ts-output H:P     copy the received transport stream to UDP H:P\n"
            "                      (pelk_configure_ts_output_stream); nothing is written then, and\n"
            "                      the server's stream must have stream-type bit 2; runs until\n"
            "                      interrupted or the timeout\n"
            "  --mmt               with --download: an MMT stream; writes each frame read by\n"
            "                      pelk_mmt_read as it comes (length-prefixed NAL units, raw AAC)\n"
            "  --mmt-headers       with --mmt: playable, one track per file: H.264 with start codes and\n"
            "                      the parameter sets before key frames, AAC with ADTS headers; with\n"
            "                      -o FILE the video to FILE and the audio to FILE.aac; standard output\n"
            "                      takes a stream of one track only\n");
}

static void print_statistics(void* handle, long long total) {
    PELK_CONNECTION_STATS cs;
    PELK_NETWORK_STATS ns;
    PELK_ERROR_CORRECTION_STATS es;
    if (pelk_query_statistics(handle, &cs, &ns, &es) != PELK_OK) return;
    fprintf(stderr,
            "pelk-cat: %llds up, %lld bytes out, %llu packets in, %u kbit/s, rtt %u ms, latency %u ms, "
            "dropped %llu, retransmitted %llu, fec recovered %llu, not recovered %llu%s\n",
            (long long)cs.up_time, total, (unsigned long long)ns.packets_received, ns.bitrate / 1000, ns.rtt,
            ns.latency, (unsigned long long)ns.dropped, (unsigned long long)es.retransmitted,
            (unsigned long long)es.fec_recovered, (unsigned long long)es.not_recovered,
            cs.dtls_protected ? ", DTLS" : "");
}

typedef struct options {
    const char* url;
    const char* out_path;
    int latency, fec_overhead, fec_block, log_level;
    bool insecure, quiet, download, mmt, mmt_headers;
    long long expect, timeout_s, offset, bitrate, cache, seek_after, seek_bytes;
    const char* cache_file;
    double seek_percent;
    char ts_host[256];
    int ts_port;
} options;

/* "HOST:PORT" into o->ts_host and o->ts_port; false when malformed. */
static bool parse_target(const char* text, options* o) {
    const char* colon = strrchr(text, ':');
    size_t n;
    if (!colon || colon == text) return false;
    n = (size_t)(colon - text);
    if (n >= sizeof o->ts_host) return false;
    memcpy(o->ts_host, text, n);
    o->ts_host[n] = 0;
    o->ts_port = atoi(colon + 1);
    return o->ts_port > 0 && o->ts_port < 65536;
}

/* 0 parsed, 1 --help, 2 usage error. */
static int parse(int argc, char** argv, options* o) {
    int i;
    memset(o, 0, sizeof *o);
    o->latency = 1000;
    o->fec_block = 20;
    o->log_level = -1;
    o->expect = -1;
    o->bitrate = 1000000;
    o->cache = -1;
    o->seek_after = -1;
    o->seek_bytes = -1;
    o->seek_percent = -1;
    for (i = 1; i < argc; ++i) {
        const char* a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : NULL;
        bool takes = true;
        if (strcmp(a, "-o") == 0 && v) {
            o->out_path = v;
        } else if (strcmp(a, "--latency") == 0 && v) {
            o->latency = atoi(v);
        } else if (strcmp(a, "--fec-overhead") == 0 && v) {
            o->fec_overhead = atoi(v);
        } else if (strcmp(a, "--fec-block") == 0 && v) {
            o->fec_block = atoi(v);
        } else if (strcmp(a, "--expect-bytes") == 0 && v) {
            o->expect = atoll(v);
        } else if (strcmp(a, "--timeout") == 0 && v) {
            o->timeout_s = atoll(v);
        } else if (strcmp(a, "--log") == 0 && v) {
            o->log_level = atoi(v);
        } else if (strcmp(a, "--offset") == 0 && v) {
            o->offset = atoll(v);
        } else if (strcmp(a, "--bitrate") == 0 && v) {
            o->bitrate = atoll(v);
        } else if (strcmp(a, "--cache") == 0 && v) {
            o->cache = atoll(v);
        } else if (strcmp(a, "--cache-file") == 0 && v) {
            o->cache_file = v;
        } else if (strcmp(a, "--seek-after") == 0 && v) {
            o->seek_after = atoll(v);
        } else if (strcmp(a, "--seek-bytes") == 0 && v) {
            o->seek_bytes = atoll(v);
        } else if (strcmp(a, "--seek-percent") == 0 && v) {
            o->seek_percent = atof(v);
        } else if (strcmp(a, "--ts-output") == 0 && v) {
            if (!parse_target(v, o)) return 2;
        } else {
            takes = false;
            if (strcmp(a, "--help") == 0) {
                return 1;
            } else if (strcmp(a, "--insecure") == 0) {
                o->insecure = true;
            } else if (strcmp(a, "--quiet") == 0) {
                o->quiet = true;
            } else if (strcmp(a, "--download") == 0) {
                o->download = true;
            } else if (strcmp(a, "--mmt") == 0) {
                o->mmt = true;
            } else if (strcmp(a, "--mmt-headers") == 0) {
                o->mmt_headers = true;
            } else if (strncmp(a, "pelk://", 7) == 0 && !o->url) {
                o->url = a;
            } else {
                return 2;
            }
        }
        if (takes) ++i;
    }
    if (!o->url) return 2;
    if ((o->seek_after >= 0) != (o->seek_bytes >= 0 || o->seek_percent >= 0)) return 2;
    if (o->seek_bytes >= 0 && o->seek_percent >= 0) return 2;
    if ((o->offset != 0 || o->mmt) && !o->download) return 2;
    if (o->mmt_headers && !o->mmt) return 2;
    if (o->cache < 0) o->cache = o->download || o->seek_after >= 0 || o->cache_file ? 16 << 20 : 0;
    if (o->mmt) o->cache = 0;
    return 0;
}

static int open_stream(void* handle, const options* o) {
    PELK_CALLBACKS callbacks;
    memset(&callbacks, 0, sizeof callbacks);
    if (o->download) {
        return pelk_download_url(handle, o->url, (uint64_t)o->bitrate, (uint64_t)o->offset, o->insecure, callbacks);
    }
    return pelk_connect_url(handle, o->url, false, o->insecure, callbacks);
}

/* The next bytes of the transport stream: the return of the read; *n bytes
 * at *data. */
static int read_some(void* handle, uint8_t* buffer, int want, const uint8_t** data, int* n, bool* eos) {
    *data = buffer;
    return pelk_read(handle, buffer, want, n, eos, NULL, false, NULL);
}

static int seek(void* handle, const options* o) {
    if (o->seek_bytes >= 0) return pelk_stream_bytes_seek(handle, (int64_t)o->seek_bytes);
    return pelk_stream_seek(handle, (float)o->seek_percent);
}

int main(int argc, char** argv) {
    options o;
    void* handle = NULL;
    FILE* out = stdout;
    /* Room for what 10 ms of a 50 Mbit/s stream brings: one read and one
     * write take what arrived while the loop slept. */
    static unsigned char buffer[1316 * 48];
    long long total = 0, next_stats, deadline;
    int rc, n, result = 0;
    bool eos = false, sought = false;
    mmt_output mmt;

    rc = parse(argc, argv, &o);
    if (rc == 1) {
        usage(stdout);
        return 0;
    }
    if (rc != 0) {
        usage(stderr);
        return 2;
    }
    if (o.out_path && !(out = fopen(o.out_path, "wb"))) {
        fprintf(stderr, "pelk-cat: cannot write %s: %s\n", o.out_path, strerror(errno));
        return 1;
    }
    /* Each read goes out in one write, at once: a stream buffer would cut a
     * large read in two writes and hold its tail back until the next read. */
    setvbuf(out, NULL, _IONBF, 0);
    mmt_output_init(&mmt, out, o.out_path, o.mmt_headers);
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    signal(SIGPIPE, SIG_IGN);

    pelk_client_configure_logging(o.log_level, NULL, NULL);
    pelk_init();
    if (pelk_init_connection_handle(&handle) != PELK_OK) return 1;
    pelk_configure_error_correction(handle, o.latency, 1, o.fec_overhead > 0 ? 2 : 0, o.fec_overhead, o.fec_block,
                                    false, false, 0, false);
    if (o.cache > 0 && pelk_configure_pdl(handle, (int)o.cache, o.cache_file, NULL) != PELK_OK) {
        fprintf(stderr, "pelk-cat: cannot set up the progressive store%s%s\n", o.cache_file ? " in " : "",
                o.cache_file ? o.cache_file : "");
        pelk_delete_connection_handle(handle);
        return 1;
    }
    if (o.ts_port > 0 && pelk_configure_ts_output_stream(handle, o.ts_host, (uint16_t)o.ts_port) != PELK_OK) {
        fprintf(stderr, "pelk-cat: cannot copy to %s:%d\n", o.ts_host, o.ts_port);
        pelk_delete_connection_handle(handle);
        return 1;
    }
    if (o.insecure) fprintf(stderr, "pelk-cat: not verifying the server's certificate (--insecure)\n");
    rc = o.mmt ? mmt_connect(handle, o.url, (uint64_t)o.bitrate, (uint64_t)o.offset, o.insecure, o.mmt_headers)
               : open_stream(handle, &o);
    if (rc != PELK_OK) {
        fprintf(stderr, "pelk-cat: connect failed: %d (last error %d)\n", rc, pelk_get_last_error(handle));
        pelk_delete_connection_handle(handle);
        return 1;
    }
    if (!o.quiet) fprintf(stderr, "pelk-cat: connected\n");

    next_stats = mono_ms() + 1000;
    deadline = o.timeout_s > 0 ? mono_ms() + o.timeout_s * 1000 : 0;
    while (!g_stop && !eos && (o.expect < 0 || total < o.expect)) {
        long long want = (long long)sizeof buffer;
        const uint8_t* data = NULL;
        if (o.expect >= 0 && o.expect - total < want) want = o.expect - total;
        if (!sought && o.seek_after >= 0 && o.seek_after - total < want) want = o.seek_after - total;
        if (!sought && o.seek_after >= 0 && total >= o.seek_after) {
            rc = seek(handle, &o);
            if (rc != PELK_OK) {
                fprintf(stderr, "pelk-cat: seek failed: %d\n", rc);
                result = 1;
                break;
            }
            sought = true;
            continue;
        }
        n = 0;
        if (o.mmt) {
            long long written = 0;
            rc = mmt_output_step(&mmt, handle, &written, &eos);
            if (rc == MMT_OUTPUT_FAILED) {
                result = 1;
                break;
            }
            total += written;
        } else {
            rc = read_some(handle, buffer, (int)want, &data, &n, &eos);
        }
        if (rc == PELK_OK && n > 0) {
            if (fwrite(data, 1, (size_t)n, out) != (size_t)n) {
                fprintf(stderr, "pelk-cat: write failed: %s\n", strerror(errno));
                result = 1;
                break;
            }
            total += n;
        } else if (rc == PELK_NO_DATA) {
            sleep_ms(5);
        } else if (rc != PELK_OK) {
            fprintf(stderr, "pelk-cat: connection ended: %d (last error %d)\n", rc, pelk_get_last_error(handle));
            result = 1;
            break;
        }
        if (mono_ms() >= next_stats) {
            if (!o.quiet) print_statistics(handle, total);
            next_stats += 1000;
        }
        if (deadline && mono_ms() > deadline) {
            fprintf(stderr, "pelk-cat: timed out\n");
            result = 1;
            break;
        }
    }
    if (!o.quiet) print_statistics(handle, total);
    if (o.expect >= 0 && total < o.expect) result = 1;
    if (!mmt_output_close(&mmt)) result = 1;
    fflush(out);
    if (out != stdout) fclose(out);
    pelk_disconnect(handle);
    pelk_delete_connection_handle(handle);
    pelk_destroy();
    if (!o.quiet) fprintf(stderr, "pelk-cat: %lld bytes\n", total);
    return result;
}

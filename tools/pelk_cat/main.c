/* pelk-cat: pulls a pelk:// URL through the C API and writes the transport
 * stream to standard output or a file, with the receive statistics on
 * standard error once a second. `pelk-cat pelk://host/chan | ffplay -`.
 * It also downloads a recorded file or stream progressively (and seeks in
 * it once), copies the stream to a UDP target instead of writing it, and
 * writes the frames of an MMT download.
 * Exits 0 when the stream ended, the expected byte count arrived, the
 * reader closed the output, or the run was interrupted, with no gap in the
 * output; 1 on a failure or a gap; 2 on a usage error. */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <netdb.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <pelk.h>

#include "tools/common/shown_argument.h"
#include "tools/pelk_cat/connect_watch.h"
#include "tools/pelk_cat/mmt_output.h"
#include "tools/pelk_cat/mono_clock.h"
#include "tools/pelk_cat/options.h"
#include "tools/pelk_cat/result_text.h"
#include "tools/pelk_cat/stream_checks.h"

/* A stream that brings no packet (a download: no byte) in this time is
 * reported. */
enum { kNoDataMs = 5000 };
/* How long the library's connect waits for the server's answer. */
enum { kConnectWaitMs = 5500 };

static volatile sig_atomic_t g_stop = 0;
static void on_signal(int sig) {
    (void)sig;
    g_stop = 1;
    connect_watch_interrupted();
}

static void print_statistics(void* handle, long long total, long long gaps) {
    PELK_CONNECTION_STATS cs;
    PELK_NETWORK_STATS ns;
    PELK_ERROR_CORRECTION_STATS es;
    if (pelk_query_statistics(handle, &cs, &ns, &es) != PELK_OK) return;
    fprintf(stderr,
            "pelk-cat: %llds up, %lld bytes out, %llu packets in, %u kbit/s, rtt %u ms, latency %u ms, "
            "dropped %llu, retransmitted %llu, fec recovered %llu, not recovered %llu, gaps %lld%s\n",
            (long long)cs.up_time, total, (unsigned long long)ns.packets_received, ns.bitrate / 1000, ns.rtt,
            ns.latency, (unsigned long long)ns.dropped, (unsigned long long)es.retransmitted,
            (unsigned long long)es.fec_recovered, (unsigned long long)es.not_recovered, gaps,
            cs.dtls_protected ? ", DTLS" : "");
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
static int read_some(void* handle, uint8_t* buffer, int want, const uint8_t** data, int* n, bool* eos,
                     bool* discontinuity) {
    *data = buffer;
    return pelk_read(handle, buffer, want, n, eos, discontinuity, false, NULL);
}

static int seek(void* handle, const options* o) {
    if (o->seek_bytes >= 0) return pelk_stream_bytes_seek(handle, (int64_t)o->seek_bytes);
    return pelk_stream_seek(handle, (float)o->seek_percent);
}

/* Whether any packet of the stream arrived (the transport-stream copy
 * takes them past the reads). */
static bool packets_arrived(void* handle) {
    PELK_CONNECTION_STATS cs;
    PELK_NETWORK_STATS ns;
    PELK_ERROR_CORRECTION_STATS es;
    return pelk_query_statistics(handle, &cs, &ns, &es) == PELK_OK && ns.packets_received > 0;
}

/* The library's log lines go to standard error: standard output may be
 * the stream. Called under the library's log lock, one whole line (its
 * newline included) at a time. */
static void log_to_stderr(void* user_data, int level, const char* line) {
    (void)user_data;
    (void)level;
    fputs(line, stderr);
}

/* Why a store file could not be made, as " (...)": it exists already, or
 * its directory cannot take it. */
static const char* cache_file_problem(const char* path) {
    static char text[600];
    char dir[512], dir_shown[512];
    const char* slash = strrchr(path, '/');
    if (access(path, F_OK) == 0) return " (it exists already; it must not exist yet)";
    if (!slash) {
        snprintf(dir, sizeof dir, ".");
    } else {
        snprintf(dir, sizeof dir, "%.*s", (int)(slash == path ? 1 : slash - path), path);
    }
    if (access(dir, W_OK | X_OK) != 0) {
        const int error = errno;
        snprintf(text, sizeof text, " (its directory %s: %s)", shown_argument(dir, dir_shown, sizeof dir_shown),
                 strerror(error));
        return text;
    }
    return "";
}

/* Whether the copy's target resolves to an IPv4 address (the copy sends
 * from an IPv4 socket). */
static bool resolves(const char* host) {
    struct addrinfo hints, *found = NULL;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    if (getaddrinfo(host, NULL, &hints, &found) != 0) return false;
    freeaddrinfo(found);
    return true;
}

/* The usage error's line, then a short hint. */
static int usage_error(const char* why) {
    fprintf(stderr,
            "pelk-cat: %s\n"
            "usage: pelk-cat [options] pelk://[user[:password]@]host[:port]/channel (pelk-cat --help lists them)\n",
            why);
    return 2;
}

/* What to add to a refusal: a pull of a recorded stream without the
 * progressive store is refused as "not supported" (and the copy takes a
 * live stream only). */
static const char* store_hint(const options* o, int code) {
    if (code != PELK_NOT_SUPPORTED_BY_PEER || o->cache != 0) return "";
    return o->ts_port > 0 ? "; --ts-output copies a live stream only" : "; a recorded stream needs --cache BYTES";
}

/* One line on why the connect failed: the code's name and meaning, the
 * server's address (never the URL: it may hold a password). A download
 * whose wait ran out returns PELK_FAILED, where a pull returns
 * PELK_TIMEOUT: one that failed with no reason after the whole wait
 * (waited_ms) had no answer either, and is named as the pull's time-out. */
static void report_connect_failure(void* handle, const options* o, int rc, long long waited_ms) {
    const int last = pelk_get_last_error(handle);
    if (rc == PELK_TIMEOUT || (rc == PELK_FAILED && last == PELK_TIMEOUT) ||
        (rc == PELK_FAILED && last == PELK_OK && waited_ms >= kConnectWaitMs)) {
        fprintf(stderr, "pelk-cat: no answer from %s:%d within the connect's 5.5 s (%s)\n", o->host, o->port,
                result_name(PELK_TIMEOUT));
    } else if (rc == PELK_BAD_URL) {
        fprintf(stderr, "pelk-cat: %s (%s)\n", result_meaning(rc), result_name(rc));
    } else if (rc == PELK_FAILED && last == PELK_OK) {
        fprintf(stderr, "pelk-cat: cannot connect to %s:%d: the connection ended before it was set up (%s, no "
                "reason given)\n", o->host, o->port, result_name(rc));
    } else {
        const int code = rc == PELK_FAILED ? last : rc;
        fprintf(stderr, "pelk-cat: cannot connect to %s:%d: %s (%s)%s\n", o->host, o->port, result_meaning(code),
                result_name(code), store_hint(o, code));
    }
}

/* One line on why the connection ended. A server that refuses a seek ends
 * the connection as "not supported by the peer" before any byte from the
 * new position: just_sought says nothing came since the seek was asked. */
static void report_connection_end(void* handle, const options* o, int rc, bool just_sought) {
    const int last = pelk_get_last_error(handle);
    const int code = last == PELK_OK ? rc : last;
    if (just_sought && code == PELK_NOT_SUPPORTED_BY_PEER && o->seek_percent >= 0) {
        fprintf(stderr,
                "pelk-cat: the server refused --seek-percent %g (%s): it seeks by percentage only in a stream whose "
                "duration it knows\n",
                o->seek_percent, result_name(code));
    } else if (just_sought && code == PELK_NOT_SUPPORTED_BY_PEER) {
        fprintf(stderr, "pelk-cat: the server refused --seek-bytes %lld (%s)\n", o->seek_bytes, result_name(code));
    } else {
        fprintf(stderr, "pelk-cat: the connection ended: %s (%s)%s\n", result_meaning(code), result_name(code),
                store_hint(o, code));
    }
}

int main(int argc, char** argv) {
    options o;
    char why[512];
    char shown[512]; /* a value given, as a message shows it (shown_argument) */
    void* handle = NULL;
    FILE* out = stdout;
    /* Room for what 10 ms of a 50 Mbit/s stream brings: one read and one
     * write take what arrived while the loop slept. */
    static unsigned char buffer[1316 * 48];
    long long total = 0, gaps = 0, next_stats, no_data_by, deadline, connect_started;
    int rc, n, result = 0;
    bool eos = false, sought = false, data_seen = false, reader_closed = false;
    /* The stream was refused for the switches given: as a refusal before
     * the loop, its line is the last (no statistics, no byte count). */
    bool refused = false;
    mmt_output mmt;
    connect_watch watch;

    rc = parse(argc, argv, &o, why, sizeof why);
    if (rc == 1) {
        usage(stdout);
        return 0;
    }
    if (rc != 0) return usage_error(why);
    if (o.out_path && !(out = fopen(o.out_path, "wb"))) {
        const int error = errno;
        fprintf(stderr, "pelk-cat: cannot write %s: %s\n", shown_argument(o.out_path, shown, sizeof shown),
                strerror(error));
        return 1;
    }
    /* Each read goes out in one write, at once: a stream buffer would cut a
     * large read in two writes and hold its tail back until the next read. */
    setvbuf(out, NULL, _IONBF, 0);
    mmt_output_init(&mmt, out, o.out_path, o.mmt_headers);
    {
        /* No restart: a signal also ends a write that waits on a full pipe. */
        struct sigaction action;
        memset(&action, 0, sizeof action);
        action.sa_handler = on_signal;
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, NULL);
        sigaction(SIGTERM, &action, NULL);
        action.sa_handler = SIG_IGN;
        sigaction(SIGPIPE, &action, NULL);
    }

    pelk_client_configure_logging(o.log_level, o.log_level > 0 ? log_to_stderr : NULL, NULL);
    pelk_init();
    if (pelk_init_connection_handle(&handle) != PELK_OK) return 1;
    /* The identity of a URL without a user; the URL's user and password
     * come first. */
    pelk_configure_id(handle, "pelk-cat", "");
    pelk_configure_error_correction(handle, o.latency, 1, o.fec_overhead > 0 ? 2 : 0, o.fec_overhead, o.fec_block,
                                    false, false, 0, false);
    if (o.cache > 0 && pelk_configure_pdl(handle, (int)o.cache, o.cache_file, NULL) != PELK_OK) {
        fprintf(stderr, "pelk-cat: cannot set up the progressive store%s%s%s\n", o.cache_file ? " in " : "",
                o.cache_file ? shown_argument(o.cache_file, shown, sizeof shown) : "",
                o.cache_file ? cache_file_problem(o.cache_file) : "");
        pelk_delete_connection_handle(handle);
        return 1;
    }
    if (o.ts_port > 0 && !resolves(o.ts_host)) {
        fprintf(stderr, "pelk-cat: --ts-output: \"%s\" is no IPv4 address or host name that resolves to one\n",
                shown_argument(o.ts_host, shown, sizeof shown));
        pelk_delete_connection_handle(handle);
        return 1;
    }
    if (o.ts_port > 0 && pelk_configure_ts_output_stream(handle, o.ts_host, (uint16_t)o.ts_port) != PELK_OK) {
        fprintf(stderr, "pelk-cat: cannot copy to %s:%d\n", shown_argument(o.ts_host, shown, sizeof shown),
                o.ts_port);
        pelk_delete_connection_handle(handle);
        return 1;
    }
    if (o.insecure) fprintf(stderr, "pelk-cat: not verifying the server's certificate (--insecure)\n");
    /* An interrupt ends the connect's wait (a signal that came before the
     * watch started too). */
    connect_watch_start(&watch, handle);
    connect_started = mono_ms();
    if (g_stop) connect_watch_interrupted();
    rc = o.mmt ? mmt_connect(handle, o.url, (uint64_t)o.bitrate, (uint64_t)o.offset, o.insecure, o.mmt_headers)
               : open_stream(handle, &o);
    connect_watch_stop(&watch);
    if (g_stop) {
        fprintf(stderr, "pelk-cat: interrupted while connecting to %s:%d\n", o.host, o.port);
        pelk_disconnect(handle);
        pelk_delete_connection_handle(handle);
        pelk_destroy();
        return 0;
    }
    if (rc != PELK_OK) {
        report_connect_failure(handle, &o, rc, mono_ms() - connect_started);
        pelk_delete_connection_handle(handle);
        pelk_destroy();
        return 1;
    }
    if (!o.quiet) fprintf(stderr, "pelk-cat: connected\n");
    if (!stream_fits_options(handle, &o)) {
        pelk_disconnect(handle);
        pelk_delete_connection_handle(handle);
        pelk_destroy();
        return 1;
    }

    next_stats = mono_ms() + 1000;
    no_data_by = mono_ms() + kNoDataMs;
    deadline = o.timeout_s > 0 ? mono_ms() + o.timeout_s * 1000 : 0;
    while (!g_stop && !eos && (o.expect < 0 || total < o.expect)) {
        long long want = (long long)sizeof buffer;
        const uint8_t* data = NULL;
        bool discontinuity = false;
        if (o.expect >= 0 && o.expect - total < want) want = o.expect - total;
        if (!sought && o.seek_after >= 0 && o.seek_after - total < want) want = o.seek_after - total;
        if (!sought && o.seek_after >= 0 && total >= o.seek_after) {
            rc = seek(handle, &o);
            if (rc != PELK_OK) {
                fprintf(stderr, "pelk-cat: seek failed: %s (%s)\n", result_meaning(rc), result_name(rc));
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
            rc = read_some(handle, buffer, (int)want, &data, &n, &eos, &discontinuity);
            /* Checked once the first bytes came (the server has described
             * its stream by then), before any is written. */
            if (rc == PELK_OK && n > 0 && total == 0 && !sought && o.download && !download_is_stored(handle)) {
                refused = true;
                result = 1;
                break;
            }
        }
        /* The first bytes come marked as a discontinuity too: only a break
         * after them is a gap. A seek's jump is no gap either. */
        if (rc == PELK_OK && discontinuity && total > 0 && !(sought && total == o.seek_after)) ++gaps;
        if (rc == PELK_OK && n > 0) {
            const size_t written = fwrite(data, 1, (size_t)n, out);
            total += (long long)written;
            if (written != (size_t)n) {
                if (g_stop) break; /* interrupted while the output was full */
                /* The reader has gone (`pelk-cat URL | ffplay -` closed):
                 * the normal end of such a pipe. */
                if (errno == EPIPE) {
                    reader_closed = true;
                    break;
                }
                fprintf(stderr, "pelk-cat: write failed: %s\n", strerror(errno));
                result = 1;
                break;
            }
        } else if (rc == PELK_NO_DATA) {
            sleep_ms(5);
        } else if (rc != PELK_OK) {
            report_connection_end(handle, &o, rc, sought && total == o.seek_after);
            result = 1;
            break;
        }
        if (mono_ms() >= next_stats) {
            if (!o.quiet) print_statistics(handle, total, gaps);
            next_stats += 1000;
        }
        if (total == 0 && !data_seen && mono_ms() >= no_data_by) {
            /* A download counts no packets: nothing written is nothing come. */
            if (o.download || !packets_arrived(handle)) {
                fprintf(stderr, "pelk-cat: connected to %s:%d, but no stream data came within %d s (%s)\n", o.host,
                        o.port, kNoDataMs / 1000,
                        o.mmt ? "--mmt needs a server in MMT mode"
                              : "a server in MMT mode sends only to --download --mmt");
                result = 1;
                break;
            }
            data_seen = true;
        }
        if (deadline && mono_ms() > deadline) {
            fprintf(stderr, "pelk-cat: --timeout %lld s ran out after %lld bytes\n", o.timeout_s, total);
            result = 1;
            break;
        }
    }
    if (!o.quiet && !refused) print_statistics(handle, total, gaps);
    if (o.expect >= 0 && total < o.expect) {
        if (reader_closed) {
            fprintf(stderr, "pelk-cat: the reader closed the output after %lld of %lld bytes\n", total, o.expect);
        } else if (!g_stop && result == 0) {
            fprintf(stderr, "pelk-cat: the stream ended after %lld of %lld bytes\n", total, o.expect);
        }
        result = 1;
    }
    /* Output with a gap in it is no whole copy, however the run ended: the
     * last line counts the gaps. */
    if (gaps > 0) result = 1;
    if (eos && result == 0 && !sought && o.seek_after >= 0) {
        fprintf(stderr, "pelk-cat: the stream ended after %lld bytes, before --seek-after %lld: no seek was made\n",
                total, o.seek_after);
        result = 1;
    }
    if (!mmt_output_close(&mmt)) result = 1;
    fflush(out);
    if (out != stdout) fclose(out);
    pelk_disconnect(handle);
    pelk_delete_connection_handle(handle);
    pelk_destroy();
    if (!o.quiet && !refused) fprintf(stderr, "pelk-cat: %lld bytes, %lld gaps\n", total, gaps);
    else if (gaps > 0) fprintf(stderr, "pelk-cat: %lld bytes with %lld gaps in them\n", total, gaps);
    return result;
}

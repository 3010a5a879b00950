/* pelk-cat: pulls a pelk:// URL through the C API and writes the transport
 * stream to standard output or a file, with the receive statistics on
 * standard error once a second. `pelk-cat pelk://host/chan | ffplay -`.
 * Exits 0 when the stream ended, the expected byte count arrived, or the
 * run was interrupted; 1 on a failure; 2 on a usage error. */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <pelk.h>

#include "tools/pelk_cat/mono_clock.h"

static volatile sig_atomic_t g_stop = 0;
static void on_signal(int sig) {
    (void)sig;
    g_stop = 1;
}

static void usage(void) {
    fprintf(stderr,
            "usage: pelk-cat [options] pelk://[user[:password]@]host[:port]/channel[?kbps=N]\n"
            "  -o FILE             write the stream to FILE (default: standard output)\n"
            "  --latency MS        receive latency (default 1000)\n"
            "  --fec-overhead PCT  ask for FEC with this overhead (default: no FEC)\n"
            "  --fec-block MS      FEC block length (default 20)\n"
            "  --insecure          do not verify the server's DTLS certificate\n"
            "  --expect-bytes N    stop after N bytes and fail when fewer arrive\n"
            "  --timeout S         give up after S seconds (default: none)\n"
            "  --quiet             no statistics\n"
            "  --log LEVEL         library log level 1 (debug) to 5 (default: off)\n");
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

int main(int argc, char** argv) {
    const char* url = NULL;
    const char* out_path = NULL;
    int latency = 1000, fec_overhead = 0, fec_block = 20, log_level = -1;
    bool insecure = false, quiet = false;
    long long expect = -1, timeout_s = 0;
    void* handle = NULL;
    FILE* out = stdout;
    PELK_CALLBACKS callbacks;
    unsigned char buffer[1316 * 8];
    long long total = 0, next_stats, deadline;
    int rc, n, result = 0, i;
    bool eos = false;

    for (i = 1; i < argc; ++i) {
        const char* a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : NULL;
        if (strcmp(a, "-o") == 0 && v) {
            out_path = v;
            ++i;
        } else if (strcmp(a, "--latency") == 0 && v) {
            latency = atoi(v);
            ++i;
        } else if (strcmp(a, "--fec-overhead") == 0 && v) {
            fec_overhead = atoi(v);
            ++i;
        } else if (strcmp(a, "--fec-block") == 0 && v) {
            fec_block = atoi(v);
            ++i;
        } else if (strcmp(a, "--expect-bytes") == 0 && v) {
            expect = atoll(v);
            ++i;
        } else if (strcmp(a, "--timeout") == 0 && v) {
            timeout_s = atoll(v);
            ++i;
        } else if (strcmp(a, "--log") == 0 && v) {
            log_level = atoi(v);
            ++i;
        } else if (strcmp(a, "--insecure") == 0) {
            insecure = true;
        } else if (strcmp(a, "--quiet") == 0) {
            quiet = true;
        } else if (strncmp(a, "pelk://", 7) == 0 && !url) {
            url = a;
        } else {
            usage();
            return 2;
        }
    }
    if (!url) {
        usage();
        return 2;
    }
    if (out_path && !(out = fopen(out_path, "wb"))) {
        fprintf(stderr, "pelk-cat: cannot write %s: %s\n", out_path, strerror(errno));
        return 1;
    }
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    signal(SIGPIPE, SIG_IGN);

    pelk_client_configure_logging(log_level, NULL, NULL);
    pelk_init();
    if (pelk_init_connection_handle(&handle) != PELK_OK) return 1;
    pelk_configure_error_correction(handle, latency, 1, fec_overhead > 0 ? 2 : 0, fec_overhead, fec_block, false,
                                    false, 0, false);
    if (insecure) fprintf(stderr, "pelk-cat: not verifying the server's certificate (--insecure)\n");
    memset(&callbacks, 0, sizeof callbacks);
    rc = pelk_connect_url(handle, url, false, insecure, callbacks);
    if (rc != PELK_OK) {
        fprintf(stderr, "pelk-cat: connect failed: %d (last error %d)\n", rc, pelk_get_last_error(handle));
        pelk_delete_connection_handle(handle);
        return 1;
    }
    if (!quiet) fprintf(stderr, "pelk-cat: connected\n");

    next_stats = mono_ms() + 1000;
    deadline = timeout_s > 0 ? mono_ms() + timeout_s * 1000 : 0;
    while (!g_stop && !eos && (expect < 0 || total < expect)) {
        long long want = (long long)sizeof buffer;
        if (expect >= 0 && expect - total < want) want = expect - total;
        rc = pelk_read(handle, buffer, (int)want, &n, &eos, NULL, false, NULL);
        if (rc == PELK_OK && n > 0) {
            if (fwrite(buffer, 1, (size_t)n, out) != (size_t)n) {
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
            if (!quiet) print_statistics(handle, total);
            next_stats += 1000;
        }
        if (deadline && mono_ms() > deadline) {
            fprintf(stderr, "pelk-cat: timed out\n");
            result = 1;
            break;
        }
    }
    if (!quiet) print_statistics(handle, total);
    if (expect >= 0 && total < expect) result = 1;
    fflush(out);
    if (out != stdout) fclose(out);
    pelk_disconnect(handle);
    pelk_delete_connection_handle(handle);
    pelk_destroy();
    if (!quiet) fprintf(stderr, "pelk-cat: %lld bytes\n", total);
    return result;
}

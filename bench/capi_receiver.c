/* The receiver of the product-path benchmark: a user of the public C API
 * only. Connects to a pelk:// URL, reads with pelk_read in the loop a user
 * writes (as pelk-cat does) and writes every byte to a file, until SIGTERM.
 *
 *   capi_receiver URL OUT_FILE LATENCY_MS STATS_FILE [WARMUP_MS]
 *
 * Every heap allocation of the process (any thread, any library) is counted
 * by the malloc family below; from WARMUP_MS (default 2000) after the first
 * byte to the stop, the allocations and the bytes read are written to
 * STATS_FILE as "bytes B window_bytes W window_allocations A". The counter
 * is one relaxed atomic add per call. */
#define _GNU_SOURCE

#include <signal.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <pelk.h>

/* ---- allocation counting (glibc) */

extern void* __libc_malloc(size_t);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);
extern void __libc_free(void*);

static unsigned long long g_allocations = 0;

static void counted(void) { __atomic_fetch_add(&g_allocations, 1, __ATOMIC_RELAXED); }

void* malloc(size_t n) {
    counted();
    return __libc_malloc(n);
}
void* calloc(size_t n, size_t size) {
    counted();
    return __libc_calloc(n, size);
}
void* realloc(void* p, size_t n) {
    counted();
    return __libc_realloc(p, n);
}
void free(void* p) { __libc_free(p); }

static unsigned long long allocations(void) { return __atomic_load_n(&g_allocations, __ATOMIC_RELAXED); }

/* ---- the user's program */

static volatile sig_atomic_t g_stop = 0;
static void on_signal(int sig) {
    (void)sig;
    g_stop = 1;
}

static long long mono_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

static void sleep_ms(int ms) {
    struct timespec ts = {0, (long)ms * 1000000L};
    nanosleep(&ts, NULL);
}

int main(int argc, char** argv) {
    /* As pelk-cat's: one read and one write take what arrived while the
     * loop slept. */
    static unsigned char buffer[1316 * 48];
    void* handle = NULL;
    PELK_CALLBACKS callbacks;
    FILE* out;
    FILE* stats;
    long long total = 0, window_start_bytes = 0, first_ms = 0, warmup_ms;
    unsigned long long window_start_allocations = 0;
    bool in_window = false, eos = false;
    int rc, n;

    if (argc < 5) {
        fprintf(stderr, "usage: capi_receiver URL OUT_FILE LATENCY_MS STATS_FILE [WARMUP_MS]\n");
        return 2;
    }
    warmup_ms = argc > 5 ? atoll(argv[5]) : 2000;
    if (!(out = fopen(argv[2], "wb"))) return 1;
    /* As pelk-cat's: each read goes out in one write, at once. */
    setvbuf(out, NULL, _IONBF, 0);
    signal(SIGTERM, on_signal);
    signal(SIGINT, on_signal);

    pelk_init();
    if (pelk_init_connection_handle(&handle) != PELK_OK) return 1;
    pelk_configure_error_correction(handle, atoi(argv[3]), 1, 0, 0, 20, false, false, 0, false);
    memset(&callbacks, 0, sizeof callbacks);
    if (pelk_connect_url(handle, argv[1], false, true, callbacks) != PELK_OK) return 1;

    while (!g_stop && !eos) {
        rc = pelk_read(handle, buffer, (int)sizeof buffer, &n, &eos, NULL, false, NULL);
        if (rc == PELK_OK && n > 0) {
            if (fwrite(buffer, 1, (size_t)n, out) != (size_t)n) break;
            total += n;
            if (!first_ms) first_ms = mono_ms();
        } else if (rc == PELK_NO_DATA) {
            sleep_ms(5);
        } else if (rc != PELK_OK) {
            break;
        }
        if (!in_window && first_ms && mono_ms() - first_ms >= warmup_ms) {
            in_window = true;
            window_start_bytes = total;
            window_start_allocations = allocations();
        }
    }
    {
        const unsigned long long window_allocations = in_window ? allocations() - window_start_allocations : 0;
        const long long window_bytes = in_window ? total - window_start_bytes : 0;
        fflush(out);
        fclose(out);
        pelk_disconnect(handle);
        pelk_delete_connection_handle(handle);
        pelk_destroy();
        if ((stats = fopen(argv[4], "w"))) {
            fprintf(stats, "bytes %lld window_bytes %lld window_allocations %llu\n", total, window_bytes,
                    window_allocations);
            fclose(stats);
        }
    }
    return 0;
}

/* Monotonic milliseconds and a short sleep for the C clients of libpelk
 * (pelk-cat and the C99 test program). Needs _POSIX_C_SOURCE 200809L. */
#ifndef PELK_MONO_CLOCK_H
#define PELK_MONO_CLOCK_H

#include <time.h>

static inline long long mono_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* ms below 1000. */
static inline void sleep_ms(int ms) {
    struct timespec ts;
    ts.tv_sec = 0;
    ts.tv_nsec = (long)ms * 1000000L;
    nanosleep(&ts, NULL);
}

#endif /* PELK_MONO_CLOCK_H */

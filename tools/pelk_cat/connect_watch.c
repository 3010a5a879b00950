/* pelk-cat's watch over its connect: an interrupt ends the connect. */
#define _POSIX_C_SOURCE 200809L

#include "tools/pelk_cat/connect_watch.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <pelk.h>

/* The pipe's write end while a watch runs, else -1. */
static volatile sig_atomic_t g_wake_fd = -1;

enum { kInterrupted = 's', kDone = 'd', kAgainMs = 100 };

/* Whether a byte can be read from fd within ms. */
static bool readable_within(int fd, int ms) {
    struct pollfd p;
    p.fd = fd;
    p.events = POLLIN;
    p.revents = 0;
    return poll(&p, 1, ms) != 0;
}

static void* watch(void* arg) {
    connect_watch* w = (connect_watch*)arg;
    char c = 0;
    for (;;) {
        const ssize_t n = read(w->pipe_fds[0], &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || c == kDone) break;
        /* Again until the connect has returned: a disconnect that comes
         * before the connect has started its attempt ends nothing. */
        do {
            pelk_disconnect(w->handle);
        } while (!readable_within(w->pipe_fds[0], kAgainMs));
    }
    return NULL;
}

void connect_watch_start(connect_watch* w, void* handle) {
    sigset_t blocked, old;
    w->handle = handle;
    w->running = false;
    if (pipe(w->pipe_fds) != 0) return;
    fcntl(w->pipe_fds[1], F_SETFL, O_NONBLOCK); /* the handler never waits */
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &blocked, &old);
    w->running = pthread_create(&w->thread, NULL, watch, w) == 0;
    pthread_sigmask(SIG_SETMASK, &old, NULL);
    if (!w->running) {
        close(w->pipe_fds[0]);
        close(w->pipe_fds[1]);
        return;
    }
    g_wake_fd = w->pipe_fds[1];
}

void connect_watch_interrupted(void) {
    const int saved = errno;
    const int fd = g_wake_fd;
    const char c = kInterrupted;
    if (fd >= 0 && write(fd, &c, 1) < 0) {
        /* a full pipe has woken the watcher already */
    }
    errno = saved;
}

void connect_watch_stop(connect_watch* w) {
    const char c = kDone;
    if (!w->running) return;
    g_wake_fd = -1;
    /* A pipe full of interrupts empties as the watcher reads them. */
    while (write(w->pipe_fds[1], &c, 1) < 0 && (errno == EINTR || errno == EAGAIN)) {
    }
    pthread_join(w->thread, NULL);
    close(w->pipe_fds[0]);
    close(w->pipe_fds[1]);
    w->running = false;
}

/* Ends pelk-cat's blocking connect when the program is interrupted. The
 * connect (pelk_connect_url, pelk_download_url) waits up to 5.5 s, and a
 * signal handler may not call into the library: the handler wakes a
 * watcher thread through a pipe, and the watcher disconnects the handle,
 * which ends the connect at once.
 * Job: turn an interrupt during the connect into pelk_disconnect.
 * Threads: a watcher thread of its own, with the signals blocked (the
 * handler runs on the thread that connects); the handler only writes to
 * the pipe. Locks: none (the pipe orders the two). */
#ifndef PELK_CAT_CONNECT_WATCH_H
#define PELK_CAT_CONNECT_WATCH_H

#include <pthread.h>
#include <stdbool.h>

typedef struct connect_watch {
    void* handle;
    int pipe_fds[2];
    pthread_t thread;
    bool running;
} connect_watch;

/* Watches handle's connect from now until connect_watch_stop. When no pipe
 * or thread can be had, nothing watches: an interrupt then waits for the
 * connect's end. */
void connect_watch_start(connect_watch* w, void* handle);

/* From the signal handler (async-signal-safe), or from the connecting
 * thread for a signal that came before the watch started: ends the
 * connect. */
void connect_watch_interrupted(void);

/* The connect has returned: ends and joins the watcher. */
void connect_watch_stop(connect_watch* w);

#endif /* PELK_CAT_CONNECT_WATCH_H */

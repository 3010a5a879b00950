/* What a receiver with the client's cadence costs before it handles a single
 * packet: the least CPU the C API receiver can take on this machine. It does
 * only what that cadence asks, with nothing to handle:
 * - a worker thread that naps 1 ms after each cycle (the nap after a busy
 *   cycle, the cadence of a stream that keeps the worker busy) on a futex
 *   word, as the worker does, and looks once at an idle non-blocking socket
 *   per cycle with recvmmsg;
 * - the reading loop of pelk-cat: it sleeps 5 ms, then writes what 5 ms of
 *   the stream brings to a file in one write.
 * Runs until SIGTERM. Usage: cadence_floor MBIT_S OUT_FILE. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <linux/futex.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

static volatile sig_atomic_t g_stop = 0;

static void on_signal(int sig) {
    (void)sig;
    g_stop = 1;
}

static void* worker(void* unused) {
    struct sockaddr_in address;
    static char datagram[1500];
    struct mmsghdr messages[8];
    struct iovec parts[8];
    uint32_t word = 0;
    int i;
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    (void)unused;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, (struct sockaddr*)&address, sizeof address);
    memset(messages, 0, sizeof messages);
    for (i = 0; i < 8; ++i) {
        parts[i].iov_base = datagram;
        parts[i].iov_len = sizeof datagram;
        messages[i].msg_hdr.msg_iov = &parts[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    while (!g_stop) {
        struct timespec nap = {0, 1000000L};
        syscall(SYS_futex, &word, FUTEX_WAIT_PRIVATE, 0, &nap, NULL, 0);
        recvmmsg(fd, messages, 8, MSG_DONTWAIT, NULL);
    }
    close(fd);
    return NULL;
}

int main(int argc, char** argv) {
    pthread_t thread;
    size_t per_read;
    char* bytes;
    int out;
    if (argc < 3 || atoi(argv[1]) <= 0) {
        fprintf(stderr, "usage: cadence_floor MBIT_S OUT_FILE\n");
        return 2;
    }
    /* 5 ms of the stream. */
    per_read = (size_t)atoi(argv[1]) * 1000000 / 8 / 200;
    if (!(bytes = calloc(1, per_read))) return 1;
    if ((out = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644)) < 0) return 1;
    signal(SIGTERM, on_signal);
    signal(SIGINT, on_signal);
    if (pthread_create(&thread, NULL, worker, NULL) != 0) return 1;
    while (!g_stop) {
        struct timespec nap = {0, 5000000L};
        nanosleep(&nap, NULL);
        if (write(out, bytes, per_read) != (ssize_t)per_read) break;
    }
    g_stop = 1;
    pthread_join(thread, NULL);
    close(out);
    free(bytes);
    return 0;
}

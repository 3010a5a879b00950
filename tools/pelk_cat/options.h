/* pelk-cat's command line: the switches, each value checked (type, sign,
 * range), and the combinations the modes allow. */
#ifndef PELK_CAT_OPTIONS_H
#define PELK_CAT_OPTIONS_H

#include <stdbool.h>
#include <stddef.h>
#include <stdio.h>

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
    char host[256]; /* the URL's host and port, for messages */
    int port;       /* 0 when the URL has none */
} options;

/* The whole help, to standard output for --help. */
void usage(FILE* to);

/* 0 parsed, 1 --help, 2 usage error: then why holds one line naming the
 * problem (a value it quotes masked, tools/common/shown_argument.h: a URL
 * may carry a password). */
int parse(int argc, char** argv, options* o, char* why, size_t why_size);

#endif /* PELK_CAT_OPTIONS_H */

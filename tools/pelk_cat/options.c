/* pelk-cat's command line. Every number is read whole (no trailing text, no
 * overflow) and checked against the range its switch allows; a refusal
 * names the switch, the value and the range. */
#define _POSIX_C_SOURCE 200809L

#include "tools/pelk_cat/options.h"

#include <errno.h>
#include <math.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include "tools/common/shown_argument.h"

/* The ranges of the numeric switches. */
#define MAX_LATENCY_MS 16000 /* the library holds a stream no longer */
#define MAX_BYTES 4611686018427387904LL /* 2^62: any file, with room for sums */
#define MIN_CACHE 65536LL
#define MAX_CACHE 2147483647LL /* the library's store size is an int */
#define MAX_TIMEOUT_S 31536000LL /* a year */
#define MIN_BITRATE 1000LL
#define MAX_BITRATE 10000000000LL

/* Writes one fixed text and nothing else; parse only reports --help by returning 1, so the caller
   picks the stream and the exit status. */
void usage(FILE* to) {
    fprintf(to,
            "usage: pelk-cat [options] pelk://[user[:password]@]host[:port]/channel[?kbps=N]\n"
            "  (without a user, pelk-cat presents the user name \"pelk-cat\" and no password)\n"
            "  --help              this text\n"
            "  -o FILE             write the stream to FILE (default: standard output)\n"
            "  --latency MS        receive latency, 0 to 16000 (default 1000)\n"
            "  --fec-overhead PCT  ask for FEC with this overhead, 0 to 100 (default 0: no FEC)\n"
            "  --fec-block MS      with --fec-overhead: FEC block length, 1 to 1000 (default 20)\n"
            "  --insecure          do not verify the server's DTLS certificate\n"
            "  --expect-bytes N    stop after N bytes (1 or more) and fail when fewer arrive; with\n"
            "                      --mmt whole frames are written: it stops after the frame that\n"
            "                      reaches N\n"
            "  --timeout S         give up after S seconds, 1 or more (default: none), counted once\n"
            "                      connected: the connect itself waits up to 5.5 s\n"
            "  --quiet             no statistics\n"
            "  --log LEVEL         library log level 1 (debug) to 5, to standard error (default: off)\n"
            "A live pull runs until interrupted or the timeout; a stored stream ends by itself.\n"
            "The statistics count \"gaps\": breaks in the output (lost packets given up, or\n"
            "packets dropped because the output was not read fast enough).\n"
            "Progressive download (a server that serves a recorded file or stream):\n"
            "  --download          fetch it with pelk_download_url (the URL needs a port); a\n"
            "                      server serving live is refused (pelk-cat says so and fails)\n"
            "  --offset BYTES      with --download: start at this byte, before the end\n"
            "  --bitrate BPS       with --download: the channel's bitrate, 1000 to 10000000000\n"
            "                      (default 1000000)\n"
            "  --cache BYTES       progressive store size, 65536 to 2147483647 (default 16 MiB with\n"
            "                      --download or a seek); a pull of a recorded stream needs it\n"
            "  --cache-file FILE   keep the store in FILE, which must not exist (removed at the end)\n"
            "  --seek-after BYTES  once BYTES were written, seek once, with one of the two below; a\n"
            "                      stored stream only (a download or a recorded stream): a live one is\n"
            "                      refused, and a stream that ends before BYTES is a failure\n"
            "  --seek-bytes N      pelk_stream_bytes_seek to byte N, before the end\n"
            "  --seek-percent P    pelk_stream_seek to P percent (0 to 100) of the duration: a\n"
            "                      pulled stream must announce one; a download's server must know it\n"
            "                      (else it refuses the seek: pelk-cat says so and fails)\n"
            "Copy and MMT:\n"
            "  --ts-output H:P     copy the received transport stream to UDP H:P\n"
            "                      (pelk_configure_ts_output_stream) from a live pull; nothing is\n"
            "                      written then (-o FILE stays empty), and\n"
            "                      the server's stream must be live and have stream-type bit 2\n"
            "                      (else pelk-cat says so and fails); runs until interrupted or\n"
            "                      the timeout\n"
            "  --mmt               with --download: an MMT stream; writes each frame read by\n"
            "                      pelk_mmt_read as it comes (length-prefixed NAL units, raw AAC),\n"
            "                      from the start: no --offset, --seek-* or --cache\n"
            "  --mmt-headers       with --mmt: playable, one track per file: H.264 with start codes and\n"
            "                      the parameter sets before key frames, AAC with ADTS headers; with\n"
            "                      -o FILE the video to FILE and the audio to FILE.aac (audio only:\n"
            "                      to FILE); standard output takes a stream of one track only, and a\n"
            "                      second track is refused when its first frame comes\n"
            "Exit status: 0 the stream ended, the expected bytes arrived, the reader closed\n"
            "the output (a pipe), or interrupted (also while connecting), with no gap in the\n"
            "output; 1 a failure (one line says which) or gaps in the output (the last line\n"
            "counts them); 2 a usage error.\n");
}

/* Formats the message into why, cut to size bytes by vsnprintf, and always returns 2, so callers
   can return it directly as parse's usage-error code. */
static int refuse(char* why, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vsnprintf(why, size, format, args);
    va_end(args);
    return 2;
}

/* A refused value as a message quotes it: masked, as a URL given where a
 * value was due may hold a password. */
static const char* shown(const char* text) {
    /* Static, so each call overwrites the last result, and each refusal message makes only one
       call. The masked text takes at most 150 characters, and with two quotes and the terminator
       that makes 153, which fits 160. */
    static char quoted[160];
    char masked[151];
    snprintf(quoted, sizeof quoted, "\"%s\"", shown_argument(text, masked, sizeof masked));
    return quoted;
}

/* A whole decimal number from min to max into *out; false (and a line in
 * why) otherwise. */
static bool integer(const char* name, const char* text, long long min, long long max, long long* out, char* why,
                    size_t size) {
    char* end = NULL;
    long long value;
    errno = 0;
    /* strtoll itself skips leading blanks and stops at the first non-digit, so the checks below
       add the rest. They refuse empty text, trailing text (end not at the terminator), overflow
       (ERANGE), values outside min..max and a leading space or tab. For example, "12k" leaves end
       at "k" and is refused, and " 12" is refused by its first character. */
    value = strtoll(text, &end, 10);
    if (text[0] == 0 || *end != 0 || errno == ERANGE || value < min || value > max ||
        (text[0] == ' ' || text[0] == '\t')) {
        refuse(why, size, "%s wants a whole number from %lld to %lld, not %s", name, min, max, shown(text));
        return false;
    }
    *out = value;
    return true;
}

/* Each caller passes a range of at most 0..16000, so the checked long long fits an int before the
   cast. */
static bool integer_int(const char* name, const char* text, long long min, long long max, int* out, char* why,
                        size_t size) {
    long long value = 0;
    if (!integer(name, text, min, max, &value, why, size)) return false;
    *out = (int)value;
    return true;
}

/* A decimal number from min to max. */
static bool decimal(const char* name, const char* text, double min, double max, double* out, char* why,
                    size_t size) {
    char* end = NULL;
    double value;
    errno = 0;
    /* strtod accepts "nan" and "inf". A NaN compares false against both bounds and would slip
       through the range test, which is why isfinite is checked too. */
    value = strtod(text, &end);
    if (text[0] == 0 || *end != 0 || errno == ERANGE || !isfinite(value) || value < min || value > max ||
        text[0] == ' ' || text[0] == '\t') {
        refuse(why, size, "%s wants a number from %g to %g, not %s", name, min, max, shown(text));
        return false;
    }
    *out = value;
    return true;
}

/* "HOST:PORT" into o->ts_host and o->ts_port. */
static bool parse_target(const char* text, options* o, char* why, size_t size) {
    const char* colon = strrchr(text, ':');
    long long port = 0;
    size_t n;
    if (!colon || colon == text || (size_t)(colon - text) >= sizeof o->ts_host) {
        refuse(why, size, "--ts-output wants HOST:PORT, not %s", shown(text));
        return false;
    }
    if (!integer("--ts-output's port", colon + 1, 1, 65535, &port, why, size)) return false;
    n = (size_t)(colon - text);
    memcpy(o->ts_host, text, n);
    o->ts_host[n] = 0;
    o->ts_port = (int)port;
    return true;
}

/* The URL's host and port (0 when none) into o->host and o->port, for the
 * messages, split as the library splits it: after "pelk://", the text up to
 * the first "/" holds [user[:password]@]host[:port], the user part ending at
 * the last "@" before that "/" (a password may hold "?", "#", ":" or "@");
 * the host ends at the last ":" outside [ ], an empty port being none. The
 * library refuses a URL with an "@" behind its first "/" (it would take it
 * for the end of a user part holding a "/"): refused here, as a URL, so that
 * no text that stands before an "@" is ever quoted. False when refused or
 * the port is not a number from 1 to 65535; the library checks the rest. */
static bool url_address(options* o, char* why, size_t size) {
    const char* text = o->url + 7;
    const char* slash = strchr(text, '/');
    const char* end = slash ? slash : text + strlen(text);
    const char* at = NULL;
    const char* colon = NULL;
    const char* bracket = NULL;
    const char* host;
    const char* host_end;
    const char* p;
    size_t n;
    /* The "@" test runs over the whole rest from the first "/" on, channel and query included. Any
       refusal message here quotes nothing of the URL. */
    if (slash && strchr(slash, '@')) {
        refuse(why, size, "the URL has an \"@\" behind its first \"/\": a user name or password in it can "
               "hold no \"/\", a channel name no \"@\"");
        return false;
    }
    /* Keeps the last "@" before the first "/", so a password holding "@" stays in the user part. */
    for (p = text; p < end; ++p)
        if (*p == '@') at = p;
    host = at ? at + 1 : text;
    for (p = host; p < end; ++p) {
        if (*p == ':') colon = p;
        if (*p == ']') bracket = p;
    }
    /* A ":" inside the brackets of an IPv6 literal, or right behind them,
     * ends it at the "]"; the brackets stay in the message's host. */
    if (colon && bracket && (bracket + 1 == colon || colon < bracket))
        host_end = *host == '[' ? bracket + 1 : bracket;
    else
        host_end = colon ? colon : end;
    /* Example: "u:p@[::1]:2077/ch" gives host "[::1]:2077". The last ":" sits right behind the
       "]", so host_end is that "]" plus one and the host is "[::1]". For "[::1]/ch" the last ":"
       is inside the brackets, so again the host is "[::1]" and no port is read. */
    n = (size_t)(host_end - host);
    /* Refuses an empty host, and "[]", which holds only the brackets. */
    if (n == 0 || (n == 2 && host[0] == '[')) {
        refuse(why, size, "the URL names no host (pelk://[user[:password]@]host[:port]/channel)");
        return false;
    }
    /* A host longer than 255 characters is cut to fit; it only appears in messages. */
    if (n >= sizeof o->host) n = sizeof o->host - 1;
    memcpy(o->host, host, n);
    o->host[n] = 0;
    o->port = 0;
    /* A port is read only when the last ":" lies outside the brackets and has text behind it.
       "host:/ch" keeps port 0, and parse later makes that 2077 unless --download is given, which
       refuses a URL without a port. The digits are copied into a bounded, terminated buffer so
       integer can check them as a whole string. */
    if (colon && (!bracket || colon > bracket) && colon + 1 < end) {
        char digits[32];
        long long port = 0;
        n = (size_t)(end - colon - 1);
        if (n >= sizeof digits) n = sizeof digits - 1;
        memcpy(digits, colon + 1, n);
        digits[n] = 0;
        if (!integer("the URL's port", digits, 1, 65535, &port, why, size)) return false;
        o->port = (int)port;
    }
    return true;
}

/* Is a switch that takes a value. */
static bool takes_value(const char* a) {
    /* Each name here consumes the next argument as its value, even one that starts with "-". So
       "-o --quiet" writes to a file named "--quiet". take handles exactly these 15 names. */
    static const char* const kValued[] = {"-o",           "--latency",    "--fec-overhead", "--fec-block",
                                          "--expect-bytes", "--timeout",  "--log",          "--offset",
                                          "--bitrate",    "--cache",      "--cache-file",   "--seek-after",
                                          "--seek-bytes", "--seek-percent", "--ts-output"};
    size_t i;
    for (i = 0; i < sizeof kValued / sizeof kValued[0]; ++i)
        if (strcmp(a, kValued[i]) == 0) return true;
    return false;
}

/* One switch with its value v; false (why written) when refused. */
static bool take(const char* a, const char* v, options* o, char* why, size_t size) {
    /* Only names from takes_value reach take. The string switches are stored as pointers into
       argv, not copied. */
    if (strcmp(a, "-o") == 0) {
        o->out_path = v;
        return true;
    }
    if (strcmp(a, "--cache-file") == 0) {
        o->cache_file = v;
        return true;
    }
    if (strcmp(a, "--latency") == 0) return integer_int(a, v, 0, MAX_LATENCY_MS, &o->latency, why, size);
    if (strcmp(a, "--fec-overhead") == 0) return integer_int(a, v, 0, 100, &o->fec_overhead, why, size);
    if (strcmp(a, "--fec-block") == 0) return integer_int(a, v, 1, 1000, &o->fec_block, why, size);
    if (strcmp(a, "--log") == 0) return integer_int(a, v, 1, 5, &o->log_level, why, size);
    if (strcmp(a, "--expect-bytes") == 0) return integer(a, v, 1, MAX_BYTES, &o->expect, why, size);
    if (strcmp(a, "--timeout") == 0) return integer(a, v, 1, MAX_TIMEOUT_S, &o->timeout_s, why, size);
    if (strcmp(a, "--offset") == 0) return integer(a, v, 0, MAX_BYTES, &o->offset, why, size);
    if (strcmp(a, "--bitrate") == 0) return integer(a, v, MIN_BITRATE, MAX_BITRATE, &o->bitrate, why, size);
    if (strcmp(a, "--cache") == 0) return integer(a, v, MIN_CACHE, MAX_CACHE, &o->cache, why, size);
    if (strcmp(a, "--seek-after") == 0) return integer(a, v, 0, MAX_BYTES, &o->seek_after, why, size);
    if (strcmp(a, "--seek-bytes") == 0) return integer(a, v, 0, MAX_BYTES, &o->seek_bytes, why, size);
    if (strcmp(a, "--seek-percent") == 0) return decimal(a, v, 0, 100, &o->seek_percent, why, size);
    /* The 14 other names of kValued are handled above, so only --ts-output is left. */
    return parse_target(v, o, why, size); /* --ts-output */
}

int parse(int argc, char** argv, options* o, char* why, size_t size) {
    int i;
    bool offset_given = false, bitrate_given = false, fec_block_given = false;
    /* Zeroing sets every flag false and every pointer NULL. The -1 values below mean "not given",
       and the later checks test them with >= 0 or < 0. A switch given twice keeps its last value. */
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
        if (takes_value(a)) {
            /* A valued switch as the last argument has nothing to take. */
            if (i + 1 >= argc) return refuse(why, size, "%s needs a value", a);
            if (!take(a, argv[++i], o, why, size)) return 2;
            /* --offset, --bitrate and --fec-block default to values the user could also give, so
               whether they were given is tracked apart from their values. */
            offset_given = offset_given || strcmp(a, "--offset") == 0;
            bitrate_given = bitrate_given || strcmp(a, "--bitrate") == 0;
            fec_block_given = fec_block_given || strcmp(a, "--fec-block") == 0;
        } else if (strcmp(a, "--help") == 0) {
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
        } else if (strncmp(a, "pelk://", 7) == 0) {
            /* Only one URL is accepted; the message names the second one by position, not by text,
               so no password in it is echoed. */
            if (o->url) return refuse(why, size, "one pelk:// URL only; argument %d is a second", i);
            o->url = a;
        } else if (a[0] == '-') {
            char masked[151];
            return refuse(why, size, "unknown option \"%s\"", shown_option(a, masked, sizeof masked));
        } else {
            /* Not echoed: a mistyped URL may hold a password. */
            return refuse(why, size, "argument %d is neither an option nor a pelk:// URL", i);
        }
    }
    /* The URL is split before the combination checks, because --download needs o->port as the URL
       gave it, before the 2077 default below. */
    if (!o->url) return refuse(why, size, "no pelk:// URL given");
    if (!url_address(o, why, size)) return 2;
    /* --seek-after needs exactly one of --seek-bytes or --seek-percent, and each of those two
       needs --seek-after. */
    if (o->seek_after >= 0 && o->seek_bytes < 0 && o->seek_percent < 0)
        return refuse(why, size, "--seek-after needs --seek-bytes or --seek-percent");
    if (o->seek_after < 0 && (o->seek_bytes >= 0 || o->seek_percent >= 0))
        return refuse(why, size, "--seek-bytes and --seek-percent need --seek-after");
    if (o->seek_bytes >= 0 && o->seek_percent >= 0)
        return refuse(why, size, "--seek-bytes and --seek-percent exclude each other");
    /* Stopping at N bytes when N is at or before the seek point would end before the seek. For
       example, --expect-bytes 1000 --seek-after 1000 is refused. */
    if (o->seek_after >= 0 && o->expect >= 0 && o->expect <= o->seek_after)
        return refuse(why, size, "--expect-bytes %lld stops before --seek-after %lld is reached", o->expect,
                      o->seek_after);
    if (fec_block_given && o->fec_overhead == 0)
        return refuse(why, size, "--fec-block needs --fec-overhead 1 or more (without it there is no FEC)");
    if (offset_given && !o->download) return refuse(why, size, "--offset needs --download");
    if (bitrate_given && !o->download) return refuse(why, size, "--bitrate needs --download");
    if (o->mmt && !o->download) return refuse(why, size, "--mmt needs --download");
    if (o->mmt_headers && !o->mmt) return refuse(why, size, "--mmt-headers needs --mmt");
    if (o->download && o->port == 0) return refuse(why, size, "--download needs a port in the URL (host:port)");
    if (o->mmt && (offset_given || o->seek_after >= 0))
        return refuse(why, size, "--mmt reads frames from the start: it takes no --offset or seek");
    if (o->mmt && (o->cache >= 0 || o->cache_file))
        return refuse(why, size, "--mmt keeps no progressive store: it takes no --cache or --cache-file");
    /* ts_port is 0 after memset and 1..65535 once parse_target succeeded, so a value above 0 means
       --ts-output was given. */
    if (o->ts_port > 0 && (o->download || o->seek_after >= 0 || o->expect >= 0))
        return refuse(why, size, "--ts-output copies a live pull: it takes no --download, seek or --expect-bytes");
    if (o->port == 0) o->port = 2077;
    /* An unset store size becomes 16 MiB (16 << 20 = 16777216) for a download, a seek or a cache
       file, and 0 otherwise. */
    if (o->cache < 0) o->cache = o->download || o->seek_after >= 0 || o->cache_file ? 16 << 20 : 0;
    /* --mmt with --cache or --cache-file was refused above, so this only overrides the 16 MiB
       default a --download would get. */
    if (o->mmt) o->cache = 0;
    return 0;
}

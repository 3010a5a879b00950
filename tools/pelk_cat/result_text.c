/* The result codes of pelk.h with their names and meanings. */
#define _POSIX_C_SOURCE 200809L

#include "tools/pelk_cat/result_text.h"

#include <stdio.h>

#include <pelk.h>

/* One row of kTexts: a pelk.h code, its macro name as text, and a short meaning for pelk-cat's
   messages. */
typedef struct result_text {
    int code;
    const char* name;
    const char* meaning;
} result_text;

static const result_text kTexts[] = {
    {PELK_OK, "PELK_OK", "success"},
    {PELK_INVALID_PARAMETER, "PELK_INVALID_PARAMETER", "a value, the identity or a setting was refused"},
    {PELK_BUSY, "PELK_BUSY", "busy, or rejected by the server"},
    {PELK_NO_DATA, "PELK_NO_DATA", "nothing ready"},
    {PELK_FAILED, "PELK_FAILED", "failed"},
    {PELK_TIMEOUT, "PELK_TIMEOUT", "no answer in time"},
    {PELK_NOT_INITIALIZED, "PELK_NOT_INITIALIZED", "no handle, or no user name (node identity)"},
    {PELK_NOT_CONNECTED, "PELK_NOT_CONNECTED", "not connected"},
    {PELK_AUTHORIZATION_FAILED, "PELK_AUTHORIZATION_FAILED", "the server refused the user name or password"},
    {PELK_NOT_SUPPORTED_BY_PEER, "PELK_NOT_SUPPORTED_BY_PEER", "the server does not speak this version or protocol"},
    {PELK_SERVER_FULL, "PELK_SERVER_FULL", "the server is full or over one of its limits"},
    {PELK_END_OF_FILE, "PELK_END_OF_FILE", "the end of the file"},
    {PELK_NOT_SUPPORTED, "PELK_NOT_SUPPORTED", "pause, resume or seek refused"},
    {PELK_RESOLVE_FAILED, "PELK_RESOLVE_FAILED", "the host name could not be resolved"},
    {PELK_CACHE_TOO_SMALL, "PELK_CACHE_TOO_SMALL", "the progressive store is too small"},
    {PELK_NETWORK_ERROR, "PELK_NETWORK_ERROR", "a network error"},
    {PELK_NOT_FOUND, "PELK_NOT_FOUND", "the channel was not found"},
    {PELK_BAD_URL, "PELK_BAD_URL",
     "the URL is malformed (pelk://[user[:password]@]host[:port]/channel[?kbps=N])"},
    {PELK_DECRYPTION_ERROR, "PELK_DECRYPTION_ERROR", "an encrypted stream without the right key"},
    {PELK_CERTIFICATE_ERROR, "PELK_CERTIFICATE_ERROR",
     "the server's certificate was refused (--insecure skips the check)"},
};

/* Linear search over kTexts; NULL when no row has the code. The first match wins. */
static const result_text* find(int code) {
    size_t i;
    for (i = 0; i < sizeof kTexts / sizeof kTexts[0]; ++i)
        if (kTexts[i].code == code) return &kTexts[i];
    return NULL;
}

/* Named codes return a pointer into the constant table. Any other code is formatted into the
   static buffer, which the next such call overwrites: "result " plus at most 11 characters of an
   int and the terminator fits 32. */
const char* result_name(int code) {
    static char unnamed[32];
    const result_text* t = find(code);
    if (t) return t->name;
    snprintf(unnamed, sizeof unnamed, "result %d", code);
    return unnamed;
}

/* Never NULL: a code without a row gets a fixed phrase instead. */
const char* result_meaning(int code) {
    const result_text* t = find(code);
    return t ? t->meaning : "not a code of pelk.h";
}

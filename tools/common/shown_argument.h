/* What a program's message may show of a value it was given on its command
 * line (a switch, a file name, a host): the value with the text before its
 * last "@" hidden, by the mask the library's log lines put on a URL
 * (pelk_url_for_log), so that a user name or password that went to the
 * wrong switch, or was typed in the wrong shape, is never echoed. Shared by
 * every program in tools/, C and C++. Stateless; any thread. */
#ifndef PELK_TOOLS_SHOWN_ARGUMENT_H
#define PELK_TOOLS_SHOWN_ARGUMENT_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The value as a message may show it, into out (size bytes, 1 or more; cut
 * short when it does not fit); returns out. */
const char* shown_argument(const char* text, char* out, size_t size);

/* An argument taken for an option that no switch matches: its name as
 * shown_argument shows it, and of a value written into it ("--name=VALUE")
 * only "=***", whatever the value holds (a password given as
 * "--password=..." holds no "@"). Into out as above; returns out. */
const char* shown_option(const char* text, char* out, size_t size);

#ifdef __cplusplus
}

#include <string>

std::string shown_argument(const std::string& text);
std::string shown_option(const std::string& text);
#endif

#endif /* PELK_TOOLS_SHOWN_ARGUMENT_H */

/* The result codes of pelk.h as pelk-cat names them in its messages. */
#ifndef PELK_CAT_RESULT_TEXT_H
#define PELK_CAT_RESULT_TEXT_H

/* "PELK_TIMEOUT" and so on; "result N" for a code pelk.h does not name
 * (a static buffer: one call per message). */
const char* result_name(int code);
/* What the code means to the user of pelk-cat, in a few words. */
const char* result_meaning(int code);

#endif /* PELK_CAT_RESULT_TEXT_H */

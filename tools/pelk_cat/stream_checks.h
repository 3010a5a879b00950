/* What pelk-cat checks once connected, before it reads: that the stream the
 * server sends can serve the switches given (an offset or seek before its
 * end, a percentage seek in a stream that announces its duration, the
 * transport-stream copy of a live stream that allows it, a download of a
 * stored one). */
#ifndef PELK_CAT_STREAM_CHECKS_H
#define PELK_CAT_STREAM_CHECKS_H

#include <stdbool.h>

#include "tools/pelk_cat/options.h"

/* True when the stream can serve the options; otherwise false after one
 * line on standard error saying why. Waits up to 2 s for the stream's
 * description. */
bool stream_fits_options(void* handle, const options* o);

/* For --download, once its first bytes came: true when the server sends a
 * stored stream; otherwise false after one line saying so (a live stream
 * never ends, and an offset means nothing in it). */
bool download_is_stored(void* handle);

#endif /* PELK_CAT_STREAM_CHECKS_H */

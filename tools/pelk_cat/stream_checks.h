/* What pelk-cat checks once connected, before it reads: that the stream the
 * server sends can serve the switches given (an offset or seek before its
 * end, a percentage seek in a stream that announces its duration, the
 * transport-stream copy of a stream that allows it). */
#ifndef PELK_CAT_STREAM_CHECKS_H
#define PELK_CAT_STREAM_CHECKS_H

#include <stdbool.h>

#include "tools/pelk_cat/options.h"

/* True when the stream can serve the options; otherwise false after one
 * line on standard error saying why. Waits up to 2 s for the stream's
 * description. */
bool stream_fits_options(void* handle, const options* o);

#endif /* PELK_CAT_STREAM_CHECKS_H */

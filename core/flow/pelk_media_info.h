/* Description of one track (video or audio) of an MMT stream, as the MPU
 * tool fills it from the track's initialisation file and first movie
 * fragment and as the C API hands it to the application with each MMT frame.
 * Plain C, so the public C header can include it as it stands.
 * The parameter-set pointers point into the connection's buffers and stay
 * valid until the next MMT read on that connection. */
#ifndef PELK_MEDIA_INFO_H
#define PELK_MEDIA_INFO_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct PELK_MEDIA_INFO {
    const uint8_t* sps;            /* video: first SPS of the avcC box, NULL when none */
    const uint8_t* pps;            /* video: first PPS of the avcC box, NULL when none */
    uint32_t sps_size;             /* video: SPS length in bytes */
    uint32_t pps_size;             /* video: PPS length in bytes */
    uint8_t profile_compatibility; /* video: avcC profile-compatibility byte */
    uint8_t level;                 /* video: avcC level byte */
    uint16_t width;                /* video: from the avc1 sample entry, 0 when absent */
    uint16_t height;               /* video: from the avc1 sample entry, 0 when absent */
    uint32_t fps;                  /* video: frames per second, 30 when unknown */
    uint8_t channels;              /* audio: AAC channel configuration (0 by default) */
    uint32_t sample_rate;          /* audio: Hz (48000 by default) */
    uint8_t sample_rate_index;     /* audio: AAC sampling-frequency index, at most 12 (3 by default) */
    uint32_t frame_duration;       /* audio: frame duration in 90 kHz ticks */
    uint8_t profile;               /* video: avcC profile byte; audio: 2 (AAC LC) */
    uint32_t timescale;            /* the fragment index (sidx) timescale, 1000 by default */
} PELK_MEDIA_INFO;

#ifdef __cplusplus
}
#endif

#endif /* PELK_MEDIA_INFO_H */

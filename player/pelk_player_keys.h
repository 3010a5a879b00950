/*
 * Declares the string keys of the player's statistics dictionary and player-prefixed names for the
 * client's stream format keys. Each statistics key is a literal that spells its own name, so a
 * dictionary printout shows readable entries. getSessionInfo fills every statistics key on each
 * call. The aliases are bound to the client's own key pointers, so a lookup through either name
 * finds the same entry.
 */
#pragma once

#include "client_sdk/pelk_sdk_keys.h"

// The keys of the player's statistics dictionary (each holds its own name)
// and the player-prefixed aliases of the client's format keys (the very
// same objects, so they compare equal by address as well as by text).

inline constexpr const char* kPelkPlayerStatisticsNetworkBitrateKey = "kPelkPlayerStatisticsNetworkBitrateKey";
// The next four keys, with the one above, carry the client's latest network report as stored by
// OnPelkStatistics.
inline constexpr const char* kPelkPlayerStatisticsUnrecoveredPacketsKey = "kPelkPlayerStatisticsUnrecoveredPacketsKey";
inline constexpr const char* kPelkPlayerStatisticsDroppedPacketsKey = "kPelkPlayerStatisticsDroppedPacketsKey";
inline constexpr const char* kPelkPlayerStatisticsRTTKey = "kPelkPlayerStatisticsRTTKey";
inline constexpr const char* kPelkPlayerStatisticsJitterKey = "kPelkPlayerStatisticsJitterKey";
// Counts bitrate switches; resetStats zeroes it.
inline constexpr const char* kPelkPlayerStreamSwitchKey = "kPelkPlayerStreamSwitchKey";
// The video keys run from network reception through the decoder to the picture view; the dropped
// count combines the client's losses with the decoder's drops.
inline constexpr const char* kPelkPlayerTotalVideoFramesReceivedKey = "kPelkPlayerTotalVideoFramesReceivedKey";
inline constexpr const char* kPelkPlayerTotalVideoBytesReceivedKey = "kPelkPlayerTotalVideoBytesReceivedKey";
inline constexpr const char* kPelkPlayerCompressedVideoFramesDroppedKey = "kPelkPlayerCompressedVideoFramesDroppedKey";
inline constexpr const char* kPelkPlayerCompressedVideoQueueSizeKey = "kPelkPlayerCompressedVideoQueueSizeKey";
inline constexpr const char* kPelkPlayerDecodedVideoFramesKey = "kPelkPlayerDecodedVideoFramesKey";
inline constexpr const char* kPelkPlayerVideoDecoderErrors = "kPelkPlayerVideoDecoderErrors";
inline constexpr const char* kPelkPlayerVideoDecoderResets = "kPelkPlayerVideoDecoderResets";
// Read live from the picture view at each call, and zero when no view exists.
inline constexpr const char* kPelkPlayerVideoRendererDropped = "kPelkPlayerVideoRendererDropped";
inline constexpr const char* kPelkPlayerVideoRendererRendered = "kPelkPlayerVideoRendererRendered";
// The audio reception keys mirror the video ones, but the dropped count here holds only the
// client's losses.
inline constexpr const char* kPelkPlayerTotalAudioFramesReceivedKey = "kPelkPlayerTotalAudioFramesReceivedKey";
inline constexpr const char* kPelkPlayerTotalAudioBytesReceivedKey = "kPelkPlayerTotalAudioBytesReceivedKey";
inline constexpr const char* kPelkPlayerCompressedAudioFramesDroppedKey = "kPelkPlayerCompressedAudioFramesDroppedKey";
inline constexpr const char* kPelkPlayerCompressedAudioQueueSizeKey = "kPelkPlayerCompressedAudioQueueSizeKey";
inline constexpr const char* kPelkPlayerDecodedAudioFramesKey = "kPelkPlayerDecodedAudioFramesKey";
inline constexpr const char* kPelkPlayerDecodedAudioFramesFailedKey = "kPelkPlayerDecodedAudioFramesFailedKey";
// The last report of the audio output's queue and play rate.
inline constexpr const char* kPelkPlayerAudioRendererQueueSize = "kPelkPlayerAudioRendererQueueSize";
inline constexpr const char* kPelkPlayerAudioRendererMinQueueSize = "kPelkPlayerAudioRendererMinQueueSize";
inline constexpr const char* kPelkPlayerAudioRendererMaxQueueSize = "kPelkPlayerAudioRendererMaxQueueSize";
inline constexpr const char* kPelkPlayerAudioRendererPlayRate = "kPelkPlayerAudioRendererPlayRate";
inline constexpr const char* kPelkPlayerAudioRendererFramesRendered = "kPelkPlayerAudioRendererFramesRendered";
inline constexpr const char* kPelkPlayerAudioRendererSilenceRendered = "kPelkPlayerAudioRendererSilenceRendered";

// These aliases are const rather than constexpr because each one takes its value from another
// variable.
inline const char* const kPelkPlayerAudioCodecKey = pelkAudioParamCodecKey;
inline const char* const kPelkPlayerAudioParamChannelsKey = pelkAudioParamChannelsKey;
inline const char* const kPelkPlayerAudioParamSamplingRateKey = pelkAudioParamSamplingRateKey;
inline const char* const kPelkPlayerVideoParamCodecKey = pelkVideoParamCodecKey;
inline const char* const kPelkPlayerVideoParamWidthKey = pelkVideoParamWidthKey;
inline const char* const kPelkPlayerVideoParamHeightKey = pelkVideoParamHeightKey;
inline const char* const kPelkPlayerVideoParamFrameRateKey = pelkVideoParamFrameRateKey;

/*
 * Names the dictionary keys under which the client SDK hands an application the video format, the
 * audio format and the numbers of video and audio streams. Each constant is a compile-time pointer
 * to a literal, so applications look up these exact texts. Changing a text changes what
 * applications must look up; renaming a constant does not.
 */
#pragma once

// The keys of the format and stream-count dictionaries the client SDK hands
// to applications. Each constant holds its fixed text.

inline constexpr const char* pelkVideoParamCodecKey = "pelkVideoParamCodec";
inline constexpr const char* pelkVideoParamVPSKey = "pelkVideoParamVPS";
inline constexpr const char* pelkVideoParamSPSKey = "pelkVideoParamSPS";
inline constexpr const char* pelkVideoParamPPSKey = "pelkVideoParamPPS";
inline constexpr const char* pelkVideoParamNalUnitSizeKey = "pelkVideoParamNalUnitSize";
inline constexpr const char* pelkVideoParamWidthKey = "pelkVideoParamWidth";
inline constexpr const char* pelkVideoParamHeightKey = "pelkVideoParamHeight";
// The two aspect-ratio keys are the only ones whose texts end in "Key", so code that builds or
// reads these dictionaries must use the constants rather than rebuild the texts from a pattern.
inline constexpr const char* pelkVideoParamAspectRatioWidthKey = "pelkVideoParamAspectRatioWidthKey";
inline constexpr const char* pelkVideoParamAspectRatioHeightKey = "pelkVideoParamAspectRatioHeightKey";
inline constexpr const char* pelkVideoParamFrameRateKey = "pelkVideoParamFrameRate";
inline constexpr const char* pelkVideoParamTimeBase = "pelkVideoParamTimeBase";

inline constexpr const char* pelkAudioParamCodecKey = "pelkAudioParamCodec";
inline constexpr const char* pelkAudioParamChannelsKey = "pelkAudioParamChannels";
inline constexpr const char* pelkAudioParamSamplingRateKey = "pelkAudioParamSamplingRate";
inline constexpr const char* pelkAudioParamTimeBaseKey = "pelkAudioParamTimeBase";
inline constexpr const char* pelkAudioParamSamplesPerFrame = "pelkAudioParamSamplesPerFrame";

inline constexpr const char* pelkStreamSettingsVideoStreamsKey = "pelkStreamSettingsVideoStreams";
inline constexpr const char* pelkStreamSettingsAudioStreamsKey = "pelkStreamSettingsAudioStreams";

/*
 * Splits an assembled audio PES payload into frames and delivers each one to the handler.
 * on_frame_ready points the bit reader at the bytes not yet split and asks the codec subclass's
 * generate_audio_mt for the length of the frame that starts there. It then passes that frame to
 * OnAudioFrame and advances the time by frame_duration. read_bits is the MSB-first reader that the
 * subclasses use. reset_parser clears the reader and the AudioConfig.
 */
#include "core/flow/AudioParser.h"

#include "core/common/logging.h"

namespace {
constexpr unsigned kAudioMaxFrameSize = 16384;
}

AudioParser::AudioParser(const std::shared_ptr<ParserHandler>& handler, int stream_type, int pid, bool strip_header)
    : Parser(stream_type, kAudioMaxFrameSize, static_cast<unsigned>(pid)),
      m_config(pid),
      m_handler(handler),
      m_strip_header(strip_header) {
  // This is a qualified call; during construction only this class's version could run anyway.
  AudioParser::reset_parser();
}

AudioParser::~AudioParser() = default;

void AudioParser::reset_parser() {
  PELK_LOG(1, 6) << "AudioParser::reset_parser pid=" << m_pid;
  m_byte_pos = 0;
  m_bit_pos = 7;
  m_data = nullptr;
  m_remaining = 0;
  m_overrun = false;
  // Cleared, the PID kept: codec 0 until the subclass sets its own.
  m_config = PARSER_COMMON::AudioConfig(m_pid);
  m_config.codec = 0;
}

unsigned AudioParser::read_bits(int n) {
  unsigned v = 0;
  for (int i = 0; i < n; ++i) {
    unsigned bit = 0;
    if (m_data && m_byte_pos < m_remaining) {
      bit = (m_data[m_byte_pos] >> m_bit_pos) & 1u;
      // Once bit 0 is consumed, the next read starts at bit 7 of the following byte.
      if (--m_bit_pos < 0) {
        m_bit_pos = 7;
        ++m_byte_pos;
      }
    } else {
      m_overrun = true;
    }
    // A bit past the data shifts in as 0, so callers check m_overrun rather than the value.
    v = (v << 1) | bit;
  }
  return v;
}

void AudioParser::on_frame_ready(unsigned char* data, unsigned size, long long pts, long long dts) {
  PELK_LOG(1, 6) << "AudioParser::on_frame_ready " << this << " size[" << size << "] pts[" << pts << "[ dts[" << dts
                 << "] audio - " << is_audio();
  // Without a PTS no frame time can be derived, so nothing from this payload is delivered.
  if (pts == -1) return;
  PARSER_COMMON::AVData frame;
  frame.frame_type = 0;
  frame.nal_length_size = 4;
  frame.frame_index = 0;
  long long time = pts;
  unsigned pos = 0;
  while (pos < size) {
    m_data = data + pos;
    m_remaining = size - pos;
    rewind_reader();
    unsigned n = generate_audio_mt();
    // A return of 0 means there is no valid header at this position, and the rest of the payload
    // is left undelivered.
    if (n == 0) break;
    if (n > m_remaining) {
      // The header's length runs past the data: the frame was cut short.
      PELK_LOG(2, 6) << "AudioParser::on_frame_ready - frame cut short. length=" << n
                     << " remaining=" << m_remaining << " pid=" << m_pid;
      add(m_demux_dropped);
      break;
    }
    if (!m_config.initialised) {
      PELK_LOG(1, 6) << "AudioParser::on_frame_ready Aduio Not Init";
      break;
    }
    m_config.last_dts = dts;
    // A frame no longer than its header has no payload, so splitting stops.
    if (n <= m_config.header_length) break;
    const unsigned skip = m_strip_header ? m_config.header_length : 0;
    frame.data = data + pos + skip;
    frame.size = n - skip;
    frame.pts = time;
    frame.dts = time;
    if (m_handler) m_handler->OnAudioFrame(m_config, frame);
    pos += n;
    // frame_duration is in milliseconds and 27000 ticks make one millisecond at 27 MHz; for
    // example, 32 ms adds 864000 per frame.
    time += static_cast<long long>(m_config.frame_duration * 27000);
  }
  m_data = nullptr;
  m_remaining = 0;
}

void AudioParser::on_frame_ready(buffer_ptr& frame, long long pts, long long dts) {
  if (!m_hook) return;
  // The hook takes 90 kHz times, the DTS replaced by the PTS when not positive.
  m_hook->on_frame(frame, pts / 300, (dts > 0 ? dts : pts) / 300, false);
}

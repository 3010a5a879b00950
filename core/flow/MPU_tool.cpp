/*
 * Reassembles the MPU payloads of MMTP packets into an in-memory store of named virtual_file
 * objects. handle_mpu_packet reads the MPU payload header and passes metadata, movie fragment
 * (moof) and MFU data units to their handlers, which copy each piece into files named after the
 * MPU sequence, fragment and sample numbers. Completed metadata becomes \init.vmoov or \init.amoov
 * and enters the MPU in m_mpu_table, which decides whether later packets of that MPU are taken.
 * One sample file per media kind is open at a time; it is marked complete when the next sample,
 * moof or metadata of that kind arrives. The store is bounded in files and bytes and swept of old
 * files from add_file; handle_mpu_packet and dropped take m_mutex, while the helpers take no lock
 * of their own.
 */
#include "core/flow/MPU_tool.h"

#include <cstring>

#include "core/common/logging.h"
#include "core/flow/iso_box_bytes.h"
#include "core/network/MMTP_v1.h"

namespace {

// Numbers in store names are written as signed 32-bit decimals.
std::string num(uint32_t v) { return std::to_string(static_cast<int32_t>(v)); }

}  // namespace

MPU_tool::MPU_tool(bool push_through, virtual_file_factory factory)
    : m_push_through(push_through), m_new_file(factory) {}

MPU_tool::~MPU_tool() = default;

bool MPU_tool::config(bool add_adts, bool reproduce_start_code_) {
  add_ADTS = add_adts;
  reproduce_start_code = reproduce_start_code_;
  PELK_LOG(1, 0) << "MPU_tool::config - just configured add_ADTS to " << add_adts << " and reproduce_start_code to "
                 << reproduce_start_code_;
  return true;
}

MPU_tool::store_drops MPU_tool::dropped() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_dropped;
}

bool MPU_tool::mpu_known(uint32_t mpu_seq, bool* is_video) const {
  // Takes no lock: handle_mpu_packet calls it with m_mutex held.
  auto it = m_mpu_table.find(mpu_seq);
  if (it == m_mpu_table.end()) return false;
  if (is_video) *is_video = it->second.first;
  return true;
}

bool MPU_tool::handle_mpu_packet(std::string const&, buffer_ptr const& packet, std::string const&) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // A null packet counts as handled.
  if (!packet) return true;
  // The caller's buffer is only read: every piece kept is a copy.
  const uint8_t* bytes = packet.data();
  const size_t size = packet.payload_size();
  // One byte before the MPU payload header is skipped, then the header's get_size bytes; the
  // payload starts after both.
  const size_t header_end = 1 + static_cast<size_t>(MMTP_payload_MPU::get_size());
  if (size < header_end) {
    PELK_LOG(3, 0) << "MPU_tool::handle_mpu_packet - packet of " << size << " bytes has no MPU payload header";
    return true;
  }
  MMTP_payload_MPU header(bytes + 1, size - 1);
  const uint32_t mpu_seq = header.get_MPU_sequence_number();
  const int type = header.get_FT();
  PELK_LOG(2, 0) << "MPU_tool::handle_mpu_packet - new packet. type " << type << "MPU_seq " << mpu_seq;

  // is_video starts true for an MPU not yet in the table; handle_metadata replaces it with what
  // the metadata shows.
  bool is_video = true;
  if (!mpu_known(mpu_seq, &is_video)) {
    // Only the start of the metadata (whole or its first fragment) opens an
    // MPU, and the rest of metadata whose collection has begun.
    if (type != 0) return true;
    // f_i as the handlers treat it: 0 whole, 1 first, 2 middle, 3 last.
    const int f_i = header.get_f_i();
    if (f_i != 0 && f_i != 1 && !find_file(num(mpu_seq) + ".moov")) return true;
    is_video = true;
  }
  const uint8_t* payload = bytes + header_end;
  const size_t payload_size = size - header_end;
  switch (type) {
    case 0:
      return handle_metadata(payload, payload_size, mpu_seq, header.get_f_i(), is_video);
    case 1:
      return handle_moof(payload, payload_size, mpu_seq, header.get_f_i(), header.get_frag_counter(), is_video);
    case 2:
      handle_mfu(payload, payload_size, mpu_seq, header.get_A(), is_video);
      return true;
    // An unknown type is the only false return here; a moof without mfhd is the other false
    // return.
    default:
      return false;
  }
}

bool MPU_tool::handle_metadata(const uint8_t* payload, size_t size, uint32_t mpu_seq, int f_i, bool is_video) {
  const std::string name = num(mpu_seq) + ".moov";
  // A middle or last fragment whose first one was never stored is dropped.
  if ((f_i == 2 || f_i == 3) && !find_file(name)) {
    PELK_LOG(3, 0) << "MPU_tool::handle_mpu_packet - metadata of MPU " << mpu_seq << " without its start; ignored";
    return true;
  }
  virtual_file* file = add_file(name, is_video, static_cast<int>(mpu_seq));
  if (!file) return true;
  append_piece(file, payload, size);
  // Fragments 1 and 2 leave more to come; only a whole (0) or last (3) piece goes on to the join.
  if (f_i == 1 || f_i == 2) return true;

  const std::vector<uint8_t> joined = file->join();
  buffer_ptr whole(new buffer_impl(static_cast<unsigned>(joined.size())));
  if (!joined.empty()) std::memcpy(whole.data(), joined.data(), joined.size());
  whole.set_payload_size(static_cast<unsigned>(joined.size()));
  // An avc1 box anywhere in the joined metadata makes it video; otherwise it is taken as audio.
  const bool video = check_sequence_mime(whole);
  const std::string init = video ? "\\init.vmoov" : "\\init.amoov";
  // rename_file refuses an existing target, so the previous init of the same kind goes first. file
  // stays valid after the rename, because the same object moves to the new name.
  remove_file(init);
  rename_file(name, init);
  file->is_video = video;
  // From here on the MPU is known, with its kind and the file's 90 kHz creation time, which sweep
  // ages against kMpuAge.
  m_mpu_table[mpu_seq] = std::make_pair(video, file->created);
  // Metadata closes the open sample of its kind.
  close_last_sample(video, 0);
  return true;
}

bool MPU_tool::handle_moof(const uint8_t* payload, size_t size, uint32_t mpu_seq, int f_i, uint8_t frag_counter,
                           bool is_video) {
  const std::string name = num(mpu_seq) + ".moof";
  virtual_file* file = find_file(name);
  if (!file && (f_i == 2 || f_i == 3)) {
    PELK_LOG(3, 0) << "MPU_tool::handle_mpu_packet - moof of MPU " << mpu_seq << " without its start; ignored";
    close_last_sample(is_video, 1);
    return true;
  }
  if (!file) {
    file = add_file(name, is_video, static_cast<int>(mpu_seq));
    if (!file) return true;
  } else if (frag_counter == 0) {
    PELK_LOG(4, 0) << "MPU_tool::handle_mpu_packet - new moof packet but the previous moof is not done yet";
  }
  append_piece(file, payload, size);
  if (f_i == 1 || f_i == 2) {
    close_last_sample(is_video, 1);
    return true;
  }

  const std::vector<uint8_t> joined = file->join();
  const iso_box_bytes box(joined);
  // The 32-bit big-endian value 8 bytes past where find reports mfhd is taken as the fragment
  // number.
  const size_t at = box.find("mfhd");
  uint32_t moof_seq = 0;
  if (at == iso_box_bytes::npos || !box.be32(at + 8, moof_seq)) {
    // Unusable as it stands; dropped so that the next fragment of this MPU
    // starts a file of its own.
    PELK_LOG(4, 0) << "MPU_tool::handle_mpu_packet - moof of MPU " << mpu_seq << " has no mfhd box; dropped";
    remove_file(name);
    return false;
  }
  // Example: MPU 7 with fragment number 3 becomes "7.3.moof".
  const std::string numbered = num(mpu_seq) + "." + num(moof_seq) + ".moof";
  // A repeated fragment replaces the earlier copy of the same number.
  remove_file(numbered);
  rename_file(name, numbered);
  file->moof_seq = moof_seq;
  if (is_video) {
    // For video the numbered name lasts only briefly: the newest video moof is kept as
    // \video.moof, replacing the previous one.
    remove_file("\\video.moof");
    rename_file(numbered, "\\video.moof");
  }
  close_last_sample(is_video, 1);
  return true;
}

void MPU_tool::handle_mfu(const uint8_t* payload, size_t size, uint32_t mpu_seq, bool aggregated, bool is_video) {
  // In aggregated mode each data unit starts with a 2-byte big-endian length that covers its DU
  // header and data; otherwise one unit fills the rest of the payload.
  const size_t du_header = static_cast<size_t>(DU_Header_timed::get_size());
  std::string& last = is_video ? m_last_video_file : m_last_audio_file;
  size_t pos = 0;
  while (pos < size) {
    size_t length = size - pos;
    if (aggregated) {
      if (size - pos < 2) break;
      length = static_cast<size_t>(payload[pos]) << 8 | payload[pos + 1];
      pos += 2;
    }
    // Example: a length of 0x0030 with a DU header of H bytes leaves 48 − H data bytes. A length
    // not above H gives 0.
    const size_t data_length = length > du_header ? length - du_header : 0;
    if (size - pos < du_header) break;
    DU_Header_timed du(payload + pos, size - pos);
    pos += du_header;
    // A unit whose data runs past the payload is not appended, and the loop ends after it.
    const bool data_at_hand = data_length <= size - pos;

    // Example: video MPU 7, fragment 3, sample 12 gives "7.3.12.ves".
    const std::string name = num(mpu_seq) + "." + num(du.get_movie_fragment_sequence_number()) + "." +
                             num(du.get_sample_number()) + (is_video ? ".ves" : ".aes");
    virtual_file* file = find_file(name);
    if (!file) {
      // Without its start the sample cannot be used: skip this data unit.
      if (du.get_offset() != 0) {
        if (!data_at_hand) break;
        pos += data_length;
        continue;
      }
      file = add_file(name, is_video, static_cast<int>(mpu_seq));
      if (!file) {
        // A refused file counts as one dropped unit with the bytes the unit still had.
        m_dropped.units++;
        m_dropped.bytes += data_at_hand ? data_length : size - pos;
        if (!data_at_hand) break;
        pos += data_length;
        continue;
      }
    }
    file->mpu_seq = mpu_seq;
    file->moof_seq = du.get_movie_fragment_sequence_number();
    file->sample = du.get_sample_number();

    // A new sample name closes the previous sample of the same kind; audio and video track their
    // open samples apart.
    if (!last.empty() && last != name) {
      if (virtual_file* previous = find_file(last)) {
        previous->complete = true;
        PELK_LOG(2, 0) << "MPU_tool::handle_mpu_packet - type = 3, validate file " << last << "current file "
                       << name;
      } else {
        PELK_LOG(4, 0) << "\ncan't find" << last << ". video " << is_video << " file " << name;
      }
    }
    // Updated even when the data is then cut short, so the truncated sample is the next one
    // closed.
    last = name;

    if (!data_at_hand) break;
    append_piece(file, payload + pos, data_length);
    pos += data_length;
  }
}

void MPU_tool::close_last_sample(bool is_video, int fragment_type) {
  // fragment_type only picks the log line. last is cleared even when its file has already left the
  // store.
  std::string& last = is_video ? m_last_video_file : m_last_audio_file;
  if (last.empty()) return;
  if (virtual_file* file = find_file(last)) {
    file->complete = true;
    if (fragment_type == 0) {
      PELK_LOG(2, 0) << "MPU_tool::handle_mpu_packet - type = 0, validate file " << last;
    } else {
      PELK_LOG(2, 0) << "MPU_tool::handle_mpu_packet - type = 1, validate file " << last;
    }
  }
  last.clear();
}

bool MPU_tool::append_piece(virtual_file* file, const uint8_t* data, size_t size) {
  // Checked before copying: the file against kMaxFileBytes and the whole store against
  // kMaxStoreBytes. A refused piece counts as one dropped unit with its bytes. Stored bytes are
  // counted in both push modes.
  if (file->size() + size > kMaxFileBytes || m_store_bytes + size > kMaxStoreBytes) {
    m_dropped.units++;
    m_dropped.bytes += size;
    PELK_LOG(3, 0) << "MPU_tool::append_piece - store bound reached; " << size << " bytes for " << file->name
                   << " dropped";
    return false;
  }
  buffer_ptr piece(new buffer_impl(static_cast<unsigned>(size)));
  if (size) std::memcpy(piece.data(), data, size);
  piece.set_payload_size(static_cast<unsigned>(size));
  if (m_push_through) {
    file->push_to_vector(piece);
  } else {
    file->pieces.push_back(piece);
  }
  m_store_bytes += size;
  return true;
}

// The raw pointer stays valid while the map holds the entry, renames included. It dangles once
// remove_file or sweep erases the entry.
virtual_file* MPU_tool::find_file(std::string const& name) {
  auto it = m_files.find(name);
  return it == m_files.end() ? nullptr : it->second.get();
}

// Returns the store's owning pointer only when the entry under the file's name is that very
// object. A removed file, or one whose name another file took, gives null.
std::shared_ptr<virtual_file> MPU_tool::shared_file(virtual_file* file) const {
  if (!file) return nullptr;
  auto it = m_files.find(file->name);
  if (it == m_files.end() || it->second.get() != file) return nullptr;
  return it->second;
}

virtual_file* MPU_tool::add_file(std::string const& name, bool is_video, int mpu_seq) {
  // An existing name is returned as it is, without resetting its fields or running a sweep.
  if (virtual_file* existing = find_file(name)) return existing;
  if (m_files.size() >= kMaxFiles) {
    m_dropped.units++;
    PELK_LOG(3, 0) << "MPU_tool::add_file - store holds " << m_files.size() << " files; " << name << " dropped";
    return nullptr;
  }
  std::shared_ptr<virtual_file> file = m_new_file ? m_new_file() : std::make_shared<virtual_file>();
  if (!file) return nullptr;
  file->name = name;
  file->is_video = is_video;
  file->mpu_seq = static_cast<uint32_t>(mpu_seq);
  file->complete = false;
  file->pieces.clear();
  file->pieces.reserve(10);
  // Creation time in 90 kHz ticks; sweep ages files and MPU entries by it.
  file->created = m_clock->query_90khz();
  const int64_t now = file->created;
  virtual_file* raw = file.get();
  m_files[name] = std::move(file);
  sweep(now);
  return raw;
}

void MPU_tool::sweep(int64_t now) {
  // The first call only records the time. Later calls do work only once more than kFileAge has
  // passed since the last sweep.
  if (m_last_sweep == 0) m_last_sweep = now;
  if (now - m_last_sweep <= kFileAge) return;
  for (auto it = m_files.begin(); it != m_files.end();) {
    // Files older than kFileAge leave with their bytes taken off m_store_bytes, clamped at 0.
    if (now - it->second->created > kFileAge) {
      const size_t bytes = it->second->size();
      m_store_bytes -= bytes < m_store_bytes ? bytes : m_store_bytes;
      it = m_files.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = m_mpu_table.begin(); it != m_mpu_table.end();) {
    // A forgotten MPU's later packets are ignored until new metadata opens it again.
    if (now - it->second.second > kMpuAge) {
      it = m_mpu_table.erase(it);
    } else {
      ++it;
    }
  }
  m_last_sweep = now;
}

bool MPU_tool::remove_file(std::string const& name) {
  // An empty store is logged apart; either way nothing is removed.
  if (m_files.empty()) {
    PELK_LOG(4, 0) << "MPU_tool::remove_file - file system is empty. requested file name is " << name;
    return false;
  }
  auto it = m_files.find(name);
  if (it == m_files.end()) return false;
  const size_t bytes = it->second->size();
  m_store_bytes -= bytes < m_store_bytes ? bytes : m_store_bytes;
  m_files.erase(it);
  return true;
}

bool MPU_tool::rename_file(std::string const& from, std::string const& to) {
  // Refuses when to is taken or from is missing. The object keeps its identity; only the key and
  // its name change.
  if (m_files.count(to)) return false;
  auto it = m_files.find(from);
  if (it == m_files.end()) return false;
  std::shared_ptr<virtual_file> file = std::move(it->second);
  m_files.erase(it);
  file->name = to;
  m_files.emplace(to, std::move(file));
  return true;
}

bool MPU_tool::check_sequence_mime(buffer_ptr const& metadata) {
  // A null buffer gives false, so the metadata is taken as audio.
  if (!metadata) return false;
  return iso_box_bytes(metadata.data(), metadata.payload_size()).find("avc1") != iso_box_bytes::npos;
}

void MPU_tool::remove_old_moof_file(bool is_video, virtual_file* moof) {
  // Keeps one moof file per kind. The first call only keeps moof, and the same file again does
  // nothing; a different file replaces the kept one, which leaves the store.
  std::shared_ptr<virtual_file>& kept = is_video ? m_video_moof : m_audio_moof;
  if (!moof) return;
  if (!kept) {
    kept = shared_file(moof);
    return;
  }
  if (kept.get() == moof) return;
  // Compared as signed 32-bit values: kept 5 with new 6 erases MPU 5's entry; kept 6 with new 5
  // does not.
  if (static_cast<int32_t>(kept->mpu_seq) < static_cast<int32_t>(moof->mpu_seq)) m_mpu_table.erase(kept->mpu_seq);
  // Only the kept file itself leaves the store, not a newer one that took
  // its name.
  if (shared_file(kept.get())) remove_file(kept->name);
  // kept becomes null when moof is not in the store under its name.
  kept = shared_file(moof);
}

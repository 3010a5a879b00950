/*
 * Implements the readiness test shared by every code. It reads the FEC payload ID behind the MMTP
 * header of the lowest-id repair packet to learn where the source block starts and how many source
 * symbols it holds. It then counts the repair packets plus the present source slots against that
 * number.
 */
#include "core/recovery/fec_code.h"

#include "core/common/logging.h"
#include "core/network/MMTP_v1.h"

bool fec_code::has_enough_data_to_recover(const buffer_ptr* slots,
                                          const std::map<uint16_t, buffer_ptr>& repairs) {
  if (slots == nullptr || repairs.empty()) return false;
  const buffer_ptr& first = repairs.begin()->second;
  if (!first) return false;
  // The repair FEC payload ID follows the MMTP header; both must be at hand.
  const unsigned char* p = first.data();
  const size_t size = first.payload_size();
  const int header = MMTP_v1::get_size(p, size);
  const MMTP_payload_FEC id(header < 0 ? nullptr : p + header,
                            header < 0 ? 0 : size - static_cast<size_t>(header));
  if (!id.valid()) {
    PELK_LOG(3, 4) << "fec_code::has_enough_data_to_recover - bad repair packet; size=" << size;
    return false;
  }
  const uint32_t ss_start = id.get_SS_Start();
  const uint32_t rsb_length = id.get_RSB_length();
  const uint32_t ssb_length = id.get_SSB_length();

  uint32_t count = static_cast<uint32_t>(repairs.size());
  // Refuses more repairs than the repair block holds, and lengths that do not fit the 65536-slot
  // table.
  if (count > rsb_length || rsb_length > 0xffff || ssb_length > 0xffff) return false;
  for (uint32_t j = 0; j < ssb_length; ++j) {
    // Slots wrap at 16 bits: with SS_Start 65534, j = 3 reads slot 1. With 10 source symbols and 3
    // repairs, 7 present slots are enough, and the loop returns at the seventh.
    if (slots[(ss_start + j) & 0xffff]) ++count;
    if (count >= ssb_length) return true;
  }
  PELK_LOG(2, 4) << "fec_code::has_enough_data_to_recover - FAILED; block start SS_ID="
                 << (ss_start & 0xffff) << " needed=" << ssb_length << " received=" << count;
  return false;
}

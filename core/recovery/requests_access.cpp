/*
 * Implements the two request indexes. map_requests_access keys an ordered map on the full number.
 * vector_requests_access keeps a 65536-slot table of list positions keyed by the low 16 bits. The
 * table also records which slots it filled, so that clear can reset only those slots, and it falls
 * back to a full sweep once that record would reach the table's size.
 */
#include "core/recovery/requests_access.h"

request_position map_requests_access::find(unsigned sequence) {
  auto it = index_.find(sequence);
  return it == index_.end() ? list_.end() : it->second;
}

void map_requests_access::insert(unsigned sequence, request_position position) { index_[sequence] = position; }

void map_requests_access::erase(unsigned sequence) { index_.erase(sequence); }

void map_requests_access::clear() { index_.clear(); }

vector_requests_access::vector_requests_access(request_list& list)
    : requests_access(list), index_(65536, list.end()) {}

request_position vector_requests_access::find(unsigned sequence) { return index_[sequence & 0xFFFF]; }

void vector_requests_access::insert(unsigned sequence, request_position position) {
  request_position& entry = index_[sequence & 0xFFFF];
  // Only a slot going from empty to filled is recorded, so overwriting a live entry adds nothing
  // to set_.
  if (entry == list_.end() && !many_set_) {
    if (set_.size() < index_.size()) {
      set_.push_back(static_cast<uint16_t>(sequence));
    } else {
      // Once set_ holds as many entries as the table, tracking stops and the next clear resets
      // every slot.
      many_set_ = true;
      set_.clear();
    }
  }
  entry = position;
}

void vector_requests_access::erase(unsigned sequence) { index_[sequence & 0xFFFF] = list_.end(); }

void vector_requests_access::clear() {
  // Only the entries set since the last clear, while they are few.
  if (many_set_) {
    for (auto& p : index_) p = list_.end();
  } else {
    for (uint16_t i : set_) index_[i] = list_.end();
  }
  set_.clear();
  many_set_ = false;
}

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
  index_[sequence & 0xFFFF] = position;
}

void vector_requests_access::erase(unsigned sequence) { index_[sequence & 0xFFFF] = list_.end(); }

void vector_requests_access::clear() {
  for (auto& p : index_) p = list_.end();
}

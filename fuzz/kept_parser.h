#pragma once

// Elementary-stream parsers kept across fuzz inputs: one per variant, made
// at its first use and returned to its start (its frame dropped, its state
// reset) before each later input, so that an input costs its own bytes and
// not the construction of a parser with its frame buffers.
#include <cstddef>
#include <memory>

namespace fuzz {

template <class P, size_t Variants, class Make>
P& kept_parser(size_t variant, Make make) {
  static std::unique_ptr<P> parsers[Variants];
  std::unique_ptr<P>& p = parsers[variant % Variants];
  if (!p) {
    p = make();
  } else {
    p->drop_last_frame();
    p->reset_parser();
  }
  return *p;
}

}  // namespace fuzz

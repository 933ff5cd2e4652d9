// SPDX-License-Identifier: MIT
// The library's own signal stages, compiled a second time without
// vectorisation and without per-CPU clones: the same code as scalar code,
// the baseline the vector loops are measured against.
#pragma once

#include <cstdint>
#include <memory>

namespace scalar_baseline {

class Chain {
  public:
    Chain();
    ~Chain();
    // One frame through the filter and both doublings, in place as the
    // capture thread does it; the output stays valid until the next call.
    int run(std::int32_t* samples, int n, const std::int32_t** out);

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace scalar_baseline

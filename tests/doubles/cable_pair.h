// An in-process two-wire cable for tests: both ends over one anonymous block
// (shared with child processes made by fork after construction), with the
// same promise as the cable file.
#ifndef GRABVAR_TESTS_DOUBLES_CABLE_PAIR_H
#define GRABVAR_TESTS_DOUBLES_CABLE_PAIR_H

#include "connectors/cable.h"

#include <memory>

namespace doubles {

class CablePair {
public:
    CablePair()
        : block_(std::move(pc::CableBlock::anonymous().value())),
          computer_(std::make_unique<pc::CableEnd>(block_, pc::CableSide::Computer)),
          calculator_(std::make_unique<pc::CableEnd>(block_, pc::CableSide::Calculator)) {}

    pc::CableEnd &computer() { return *computer_; }
    pc::CableEnd &calculator() { return *calculator_; }
    // The raw block, for tests of the layout.
    const uint8_t *bytes() const { return block_->bytes(); }

private:
    std::shared_ptr<pc::CableBlock> block_;
    std::unique_ptr<pc::CableEnd> computer_;
    std::unique_ptr<pc::CableEnd> calculator_;
};

}  // namespace doubles

#endif

// Every test of a suite that links overflow_check.cpp fails when an audio-thread overflow counter
// (src/audio/include/audio/overflow.h) moved during it: the callbacks' reserved room must hold in every test.
// A test that overflows on purpose calls accept_overflows() once it has checked the counts.
#pragma once

namespace morva::test {

void accept_overflows();

}  // namespace morva::test

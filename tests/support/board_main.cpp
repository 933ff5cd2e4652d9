// SPDX-License-Identifier: MIT
// Test main for processes that run a simulated board: ends the process
// without tearing the testbed down under a capture thread.
#include <gtest/gtest.h>

#include "board.h"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    board::finish_process(status);
}

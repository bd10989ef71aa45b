// The main of every GoogleTest program: the process-wide set-up the agent's own main
// does before any thread starts, then the tests.
#include <gtest/gtest.h>

#include "platform/crypto.h"

int main(int argc, char** argv) {
  quelta::crypto::initialize();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

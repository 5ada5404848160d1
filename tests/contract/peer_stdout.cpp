// What the program prints, for the peers of the real backends: their
// output goes to the process's standard output, which GoogleTest captures.
// (The fake's console keeps its own copy: peer_fake.cpp.)
#include "peer.h"

#include <gtest/gtest.h>

#include <string>

namespace peer {

void CatchOutput()
{
    testing::internal::CaptureStdout();
}

std::string CaughtOutput()
{
    return testing::internal::GetCapturedStdout();
}

}  // namespace peer

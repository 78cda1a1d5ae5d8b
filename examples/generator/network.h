// The example network: every file of examples/, built from the description
// in network.cpp, so that the bytes are never edited by hand.
#pragma once

#include <string>
#include <vector>

#include "support/fixtures.h"

namespace example {

struct File {
    std::string path;  // relative to examples/
    fixtures::Bytes bytes;
};

// Every binary file of the example, in a fixed order.
std::vector<File> network();

}  // namespace example

#pragma once

#include <string>
#include <vector>

namespace kestrova {

// `--check-media PATH`: 0 when a decoded video frame and a decoded audio buffer of the file
// were both seen, 1 otherwise, 2 for a usage error. Prints one JSON report.
int media_check_main(const std::vector<std::string>& args);

}  // namespace kestrova

#pragma once

// The one way the program's modes read their arguments, so that help and usage errors
// answer alike in every mode.

#include <optional>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace kestrova {

// Parses a mode's arguments (those after the mode argument). Returns the exit code when the
// mode ends here: 0 after printing the help, 2 after a usage error with the help on
// standard error. Absent when the mode goes on.
std::optional<int> parse_mode_arguments(CLI::App& app, const std::vector<std::string>& args);

}  // namespace kestrova

#pragma once

// Parsing of a mode's command line, shared by the modes so help and usage errors end alike.

#include <optional>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace kestrova {

// Parses the arguments that follow the mode argument. Returns the exit code when the run ends
// here: 0 after printing the help (-h, --help), 2 after printing the usage and the error of a
// command line that does not parse; absent when the mode goes on.
std::optional<int> parse_mode_arguments(CLI::App& app, const std::vector<std::string>& args);

}  // namespace kestrova

#pragma once

// The command-line import (`--cli`): every finished recording of one recording-app device over
// USB into a PC folder, with a live status line on a terminal and a summary at the end.

#include <string>
#include <vector>

namespace kestrova {

// The arguments after `--cli`; returns the process exit code.
int cli_main(const std::vector<std::string>& args);

}  // namespace kestrova

#pragma once

// The command-line import (`--cli`): every finished recording of one recording-app device over
// USB into a PC folder, with a live status line on a terminal and a summary at the end.

#include <string>
#include <vector>

#include "base/failure.h"

namespace kestrova {

// What the command line fails on after the import.
enum class CliFailure {
    open_failed,  // `--open`: the file manager could not show the output folder
};
std::string sentence(CliFailure code, const FailureDetails& details = {});

// The arguments after `--cli`; returns the process exit code.
int cli_main(const std::vector<std::string>& args);

}  // namespace kestrova

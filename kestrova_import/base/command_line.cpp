/*
 * Runs CLI11 over one mode's arguments and turns its exceptions into exit codes.
 */
#include "base/command_line.h"

#include <iostream>

#include <CLI/CLI.hpp>

namespace kestrova {

std::optional<int> parse_mode_arguments(CLI::App& app, const std::vector<std::string>& args) {
    try {
        // CLI11 takes the arguments last one first.
        std::vector<std::string> reversed(args.rbegin(), args.rend());
        app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        // CallForHelp is itself a ParseError, so it must be caught first or a request for help
        // would return 2.
        std::cout << app.help();
        return 0;
    } catch (const CLI::ParseError& e) {
        std::cerr << app.help() << "error: " << e.what() << std::endl;
        return 2;
    }
    return std::nullopt;
}

}  // namespace kestrova

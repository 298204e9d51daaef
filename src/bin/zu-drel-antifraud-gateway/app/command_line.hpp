#pragma once
// The gateway's command line: no argument serves; one of the flags below answers and exits.

#include <optional>
#include <span>
#include <string>

namespace zu_drel_antifraud_gateway::app {

enum class Command {
  Serve,        // no argument
  Help,         // --help
  Version,      // --version
  CheckConfig,  // --check-config
};

// The command `arguments` (without the program name) ask for; none for anything else.
std::optional<Command> parse_command_line(std::span<const char* const> arguments);

// What the flags do and where the configuration is described; ends with a line break.
std::string usage();

// The gateway's version, commit and build type, then the versions of the libraries it runs
// with, one per line; ends with a line break.
std::string version();

}  // namespace zu_drel_antifraud_gateway::app

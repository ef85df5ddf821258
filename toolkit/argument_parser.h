// The edge between the tools and CLI11: options are declared on a CLI::App with handlers that
// run as each option is read, in command-line order; parseArguments runs CLI11 and turns every
// way a command line can fail into one ArgumentFault, so that no CLI11 exception or CLI11 text
// leaves it. The tools phrase the fault in one line and exit with their usage code.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace CLI {
class App;
}

namespace kelvane::toolkit {

enum class FaultKind : std::uint8_t {
    None,
    Stopped,       // a handler ended the parse early on purpose (a request for help)
    Rejected,      // a handler refused a value; message says why
    FlagWithValue, // "--flag=..." for an option that takes no value
    ValueMissing,  // an option that takes a value ended the command line
    Unrecognised,  // an argument that is no option of the command, or a word without an option
};

struct ArgumentFault {
    FaultKind kind = FaultKind::None;
    std::string argument; // the argument at fault, as given
    std::string message;  // Rejected: what the handler said
};

// Says what is wrong with value, or "" to take it.
using ValueHandler = std::function<std::string(std::string_view value)>;

// Declares an option that takes one value; the handler sees every occurrence in turn.
void addValueOption(CLI::App& app, const std::string& name, ValueHandler handler);
// Declares an option without a value; the handler sees every occurrence in turn.
void addFlagOption(CLI::App& app, const std::string& name, std::function<std::string()> handler);

// Thrown by a handler to end the parse at once with FaultKind::Stopped.
struct StopParsing {};

// An app for one command: no help flag of CLI11's own, unrecognised arguments collected rather
// than thrown, so that the first one can be named.
void prepareApp(CLI::App& app);

// Parses args (without the program name or command word). Two readings differ from CLI11's
// own and are settled before CLI11 sees the arguments: "--name=" is an empty value, not a
// request to take the next argument, and "--flag=..." is refused.
ArgumentFault parseArguments(CLI::App& app, std::span<const std::string_view> args);

// The arguments CLI11 could not place so far, in order.
std::vector<std::string> unrecognisedSoFar(const CLI::App& app);

// "--name=value" -> "--name"; anything else as it is.
std::string_view optionName(std::string_view argument);

} // namespace kelvane::toolkit

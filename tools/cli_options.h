// The command line of kelvane-cli: the command word, then the command's options read by CLI11.
// Each value is checked as it is read and the first fault is one line, so that tests and
// fuzzers can drive the parser without running a command.
#pragma once

#include "measurement/measurement_image.h"
#include "recording/formats.h"
#include "serial/port_settings.h"
#include "toolkit/argument_parser.h"
#include "toolkit/image_file.h"
#include "tools/target_system.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kelvane::cli {

enum class Command : std::uint8_t { Help, Version, Plan, Show, Read, Watch, Ports };

inline constexpr double kMinIntervalSeconds = 0.001; // the schedule's wait works in milliseconds
inline constexpr double kMaxIntervalSeconds = 86400.0;
inline constexpr std::uint32_t kMaxCount = 0x7FFFFFFF;

struct CliOptions {
    Command command = Command::Help;
    std::uint32_t flags = 0;  // plan
    MeasurementImage image{}; // show
    std::string port;         // read, watch
    bool simulate = false;    // read, watch
    PortSettings settings = kDefaultPortSettings;
    std::string foldNote; // what folding the line parameters changed, if anything
    std::optional<recording::OutputFormat> format; // read, watch, ports
    double intervalSeconds = 0;                    // watch
    std::uint32_t count = 0;                       // watch: 0 runs until stopped
    std::string logPath;                           // watch
};

struct ParseOutcome {
    CliOptions options;
    std::string error; // empty when the command line is good
};

// The one line that says what is wrong with a command line that CLI11 could not take whole.
std::string argumentFaultText(const toolkit::ArgumentFault& fault);

// args are the arguments after the program name.
ParseOutcome parseCommandLine(std::span<const std::string_view> args);

// The seconds of --interval: a decimal number with "." (whatever the locale), from a millisecond
// to one day.
bool parseInterval(std::string_view text, double& seconds, std::string& error);
// "0.001 to 86400", from the limits above.
std::string intervalRangeText();

// Empty when port can name a serial port on system: natively any path (opening it tells the
// rest); on Windows only a COM port name (see comPortNumber), since nothing else ever opens.
// Otherwise the message that refuses it, naming the port as quoted.
std::string portNameError(std::string_view port, TargetSystem system);

// The port's base name as an analyzer's default name: "/dev/ttyUSB0" gives "ttyUSB0", "COM40:"
// gives "COM40"; a base name that Windows takes for a device, whose files would be that device,
// gets "-port" ("COM5" gives "COM5-port", see recording::nonDeviceName).
std::string defaultAnalyzerName(std::string_view port);

} // namespace kelvane::cli

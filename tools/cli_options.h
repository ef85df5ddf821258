// The command line of kelvane-cli: each argument parser is a plain function that takes text and
// either gives a value or says in one line what is wrong, so that tests and fuzzers can drive
// them without running a command.
#pragma once

#include "measurement/measurement_image.h"
#include "serial/port_settings.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kelvane::cli {

enum class Command : std::uint8_t { Help, Version, Plan, Show, Read, Watch };
enum class OutputFormat : std::uint8_t { Table, Csv, Json, Hex, Influx };

// Rates whose exponent would not fit the settings byte's four bits; the byte would wrap them
// round to a low rate, so they are refused.
inline constexpr std::uint64_t kFirstRateBeyondSettings = 300ull << 16;
inline constexpr double kMaxIntervalSeconds = 86400.0;

struct CliOptions {
    Command command = Command::Help;
    std::uint32_t flags = 0;  // plan
    MeasurementImage image{}; // show
    std::string port;         // read, watch
    bool simulate = false;    // read, watch
    PortSettings settings = kDefaultPortSettings;
    std::string foldNote; // what folding the line parameters changed, if anything
    std::optional<OutputFormat> format;
    double intervalSeconds = 0; // watch
    std::uint32_t count = 0;    // watch: 0 runs until stopped
    std::string logPath;        // watch
};

struct ParseOutcome {
    CliOptions options;
    std::string error; // empty when the command line is good
};

// args are the arguments after the program name.
ParseOutcome parseCommandLine(std::span<const std::string_view> args);

// A number in decimal or with 0x in hexadecimal, no sign, no blanks, at most max.
std::optional<std::uint64_t> parseUnsigned(std::string_view text, std::uint64_t max);
// Exactly 548 hexadecimal digits (either case), the high digit of each byte first.
std::string parseImageHex(std::string_view text, MeasurementImage& image);
// The image file holds the 274 bytes of an image and nothing else.
std::string readImageFile(const std::string& path, MeasurementImage& image);
// Seconds as a decimal number with "." (whatever the locale), above 0, at most one day.
std::optional<double> parseSeconds(std::string_view text);

// The line parameters given one by one; unset ones keep the default's (9600, 7, even, 1).
struct LineArguments {
    std::optional<std::string_view> baud, dataBits, parity, stopBits;
};
struct FoldOutcome {
    PortSettings settings = kDefaultPortSettings;
    std::string note;  // set when the byte cannot hold what was asked, saying what it holds
    std::string error; // set when an argument is malformed
};
// Folds the parameters into the settings byte as the Windows program stores them: rates round
// down to 300 * 2^n (a rate below 300 gives 300), space parity becomes none, 1.5 stop bits one,
// 5 and 6 data bits 7 and 8.
FoldOutcome foldLineArguments(const LineArguments& arguments);

// The port's base name as an analyzer's default name: "/dev/ttyUSB0" gives "ttyUSB0".
std::string defaultAnalyzerName(std::string_view port);

std::string helpText();
std::string versionText();

} // namespace kelvane::cli

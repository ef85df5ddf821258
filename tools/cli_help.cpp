/*
 * Builds the help and version texts as strings and leaves the printing to the caller. The help is
 * one long text with gaps: wordsFor fills those that depend on the operating system, and
 * kImageSize and intervalRangeText fill the numbers, so that these follow the values the program
 * works with. The exit-code table is appended last, one row for each entry of kExitCodes, with
 * exitMeaning rewording a row where the system calls for it. The system is a run-time argument, so
 * either text can be made on either build.
 */
#include "tools/cli_help.h"

#include "kelvane_version.h"
#include "measurement/measurement_image.h"
#include "recording/exit_codes.h"
#include "tools/cli_options.h"

#include <cstdio>

namespace kelvane::cli {

using namespace recording;

// The pieces are joined by the preprocessor's literal concatenation, so KELVANE_VERSION has to be
// a string literal, not a number or a variable.
std::string versionText() {
    return "kelvane-cli " KELVANE_VERSION "\n";
}

namespace {

// The words that differ between the builds: how a port is named, what stops a command, what the
// ports listing shows, and where the simulated analyzer lives.
struct SystemWords {
    // Stands after --port in the usage lines of read, watch and serve.
    std::string_view port;
    // Goes on in the middle of a sentence: the shared text before it ends with "A failed", so this
    // has to begin with what follows those words, indented like the lines around it.
    std::string_view stops;
    // Follows the usage line of ports directly, so it brings its own indentation and its closing
    // line feed.
    std::string_view portsListing;
    // The last entry of the LINE section; the blank line after it comes from the shared text, not
    // from here.
    std::string_view simulatedLine;
};

// The members are views of string literals, which last as long as the program, so the result can
// be copied and kept freely. Windows is the one system picked out; any other value gets the POSIX
// words. A new member needs its text in both branches.
SystemWords wordsFor(TargetSystem system) {
    if (system == TargetSystem::Windows) {
        return {
            .port = "COMn",
            .stops =
                "      readout is reported on standard error and never written as data. Ctrl-C,\n"
                "      Ctrl-Break or closing the console ends after the current readout with a\n"
                "      summary, a second Ctrl-C at once. A COM port that goes away (an adapter\n"
                "      pulled out) is reopened as soon as it comes back.\n",
            .portsListing =
                "      List the COM ports of the machine, one per line: the port (COM3), the\n"
                "      system's name for the device, its driver, the USB vendor and product ids\n"
                "      and the maker. json gives the same as one JSON object for scripts.\n",
            .simulatedLine =
                "  --simulate        a built-in simulated analyzer on a line in memory, paced\n"
                "                    at the chosen line rate\n"};
    }
    return {
        .port = "PATH",
        .stops =
            "      readout is reported on standard error and never written as data. Ctrl-C,\n"
            "      SIGTERM or SIGHUP ends after the current readout with a summary, a second one\n"
            "      at once. A port that goes away is reopened as soon as it comes back.\n",
        .portsListing =
            "      List the serial ports of the machine, one per line: the device, its stable\n"
            "      /dev/serial/by-id name where there is one, its driver, the USB vendor and\n"
            "      product ids, names and serial number, and, when this user may not open it,\n"
            "      the group to join. json gives the same as one JSON object for scripts.\n",
        .simulatedLine =
            "  --simulate        a built-in simulated analyzer on a pseudo-terminal, paced at\n"
            "                    the chosen line rate\n"};
}

// An exit code's meaning in the words of system: Windows has no user groups for serial ports.
std::string_view exitMeaning(const ExitCodeEntry& entry, TargetSystem system) {
    // Only this one row differs between the systems; the others use the table's own wording.
    if (system == TargetSystem::Windows && entry.code == ExitCode::PermissionDenied) {
        return "no permission to open the port";
    }
    return entry.meaning;
}

} // namespace

std::string helpText(TargetSystem system) {
    const SystemWords words = wordsFor(system);
    // Turned into a string because the text below is joined with +, which does not take a
    // string_view beside a string before C++26.
    const std::string port(words.port);
    // Two hexadecimal digits write one byte, so an image of 10 bytes would need 20 digits.
    const std::string digits = std::to_string(2 * kImageSize);
    const std::string bytes = std::to_string(kImageSize);
    // The default quoted under LINE can be checked against the bit layout printed below it: 0x58
    // has 5 in bits 4-7, so the rate is 300 * 2^5 = 9600; bits 2-3 hold 2, even parity; bits 0 and
    // 1 are clear, 7 data bits and one stop bit. A change of the default has to change both the
    // byte and the words after it.
    std::string text =
        "Usage:\n"
        "  kelvane-cli plan FLAGS\n"
        "      Estimate the transfer of a data selection. FLAGS is the selection word in\n"
        "      decimal or 0x hexadecimal; prints the number of values, the requests and\n"
        "      records and the estimated transfer time.\n"
        "  kelvane-cli show (--image-hex HEX | --image-file PATH)\n"
        "      Print the table of a measurement image: six rows of a label and the cells of\n"
        "      phases 1, 2, 3 and the sum, separated by tabs. HEX is " +
        digits +
        " hexadecimal digits,\n"
        "      PATH a file of exactly " +
        bytes +
        " bytes.\n"
        "  kelvane-cli read (--port " +
        port +
        " | --simulate) [LINE] [--format table|csv|json|hex|influx]\n"
        "      Read the analyzer's image once. table (default) prints the table; csv and json\n"
        "      carry every item with its unit (items without a known coding as raw hex); influx\n"
        "      gives InfluxDB's line protocol; hex prints the " +
        digits +
        " digits that show --image-hex takes. On a terminal, progress shows on\n"
        "      standard error.\n"
        "  kelvane-cli watch (--port " +
        port +
        " | --simulate) --interval SECONDS [--count N]\n"
        "                    [--log FILE] [LINE] [--format csv|json|hex|influx]\n"
        "      Read every SECONDS (" +
        intervalRangeText() +
        "); one CSV row (default) or JSON line per\n"
        "      readout with an ISO 8601 timestamp (or the image's hex digits), on standard\n"
        "      output and appended to FILE, whole rows only, one format per file. A failed\n" +
        std::string(words.stops) + "  kelvane-cli ports [--format table|json]\n" +
        std::string(words.portsListing) + "  kelvane-cli serve (--port [NAME=]" + port +
        " ... | --config FILE | --simulate N)\n"
        "                    [--interval SECONDS] [--listen ADDR:PORT] [--history DURATION]\n"
        "                    [--log-dir DIR [--format csv|influx]] [--state-dir DIR]\n"
        "                    [--mqtt URL ...] [--influx URL ...] [--check] [LINE]\n"
        "      Read several analyzers at once and serve a dashboard, a JSON API and\n"
        "      Prometheus metrics over HTTP (default 127.0.0.1:8750, every 10 s); publish\n"
        "      to MQTT (Home Assistant) and write to InfluxDB; --check only checks the\n"
        "      options. kelvane-cli serve --help lists them all.\n"
        "  kelvane-cli --help | --version\n"
        "\n"
        "LINE, the line parameters (default: --settings 0x58, 9600 bit/s 7E1):\n"
        "  --settings BYTE   the settings byte of the Windows program: bit 0 data bits\n"
        "                    (0: 7, 1: 8), bit 1 stop bits (0: 1, 1: 2), bits 2-3 parity\n"
        "                    (none, odd, even, mark), bits 4-7 n with rate 300 * 2^n\n"
        "  --baud RATE --data-bits 5|6|7|8 --parity none|odd|even|mark|space\n"
        "  --stop-bits 1|1.5|2\n"
        "                    folded into the settings byte as the Windows program does:\n"
        "                    rates round down to 300 * 2^n (a note says so), space parity\n"
        "                    becomes none, 1.5 stop bits one, 5 and 6 data bits 7 and 8\n" +
        std::string(words.simulatedLine) +
        "\n"
        "Exit codes:\n";
    for (const ExitCodeEntry& entry : kExitCodes) {
        // Sized for the widest int: four spaces, up to 11 characters for the number (-2147483648)
        // and the terminating zero make 16. The meaning is appended separately, so its length does
        // not matter here.
        char line[16];
        std::snprintf(line, sizeof line, "  %d  ", exitValue(entry.code));
        text += line;
        text += exitMeaning(entry, system);
        text += '\n';
    }
    return text;
}

} // namespace kelvane::cli

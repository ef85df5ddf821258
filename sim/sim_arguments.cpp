#include "sim/sim_arguments.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string_view>

namespace kelvane::sim {

const char* const kSimUsage =
    "usage: kelvane-sim [options]\n"
    "Plays the analyzer on a pseudo-terminal and prints the terminal's path.\n"
    "  --link PATH               also reach the terminal through the symbolic link PATH\n"
    "  --timeout SECONDS         end after this time (default: run until SIGTERM/SIGINT)\n"
    "  --baud N                  pace replies at N bit/s (default: unpaced)\n"
    "  --framing DPS             data bits, parity, stop bits for pacing, e.g. 7E1 (default), 8N1\n"
    "  --log FILE                write what was received and served to FILE\n"
    "  --seed N                  vary the realistic values with N (default 1)\n"
    "  --image-file PATH         serve the 274 bytes of PATH in every readout\n"
    "  --image-hex HEX           serve these 548 hexadecimal digits in every readout\n"
    "faults (record numbers count the data records of a transfer from 0):\n"
    "  --busy N                  answer busy N times to each command first\n"
    "  --busy-forever            answer busy to every command\n"
    "  --bad-check-record R      a wrong check digit in record R\n"
    "  --no-echo-stop            no reply to ESC A\n"
    "  --wrong-echo-stop         a wrong reply to ESC A\n"
    "  --no-echo-transfer        no reply to ESC M, and no transfer\n"
    "  --wrong-echo-transfer     a wrong reply to ESC M, and no transfer\n"
    "  --silent-from-record R    no reply from record R on\n"
    "  --garbage-record R        a line that is no record in place of record R\n"
    "  --extra-record            a further data record before the empty one\n"
    "  --random-faults SEED      each readout draws one of the faults above or none, the same\n"
    "                            for the same SEED; the log gets a line per readout: its\n"
    "                            number, fault, whether the image arrives whole, image in hex\n"
    "  --fault-rate P            share of readouts with a fault, 0 to 1 (default 0.5)\n"
    "  --help, --version\n"
    "signals: SIGUSR1 makes the terminal vanish (an unplugged adapter), SIGUSR2 brings it\n"
    "back as a new terminal behind the same --link; SIGTERM or SIGINT ends.\n";

const char* const kSimVersion = "kelvane-sim 1.0.0\n";

namespace {

// Digits only, within [0, maximum].
bool parseCount(std::string_view text, std::uint64_t maximum, std::uint64_t& value) {
    if (text.empty() || text.size() > 20) {
        return false;
    }
    std::uint64_t result = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (result > (maximum - digit) / 10) {
            return false;
        }
        result = result * 10 + digit;
    }
    value = result;
    return true;
}

// Digits with an optional fraction (no sign, no exponent), above 0 and at most maximum.
bool parseSeconds(std::string_view text, double maximum, double& value) {
    const std::size_t point = text.find('.');
    const std::string_view whole = text.substr(0, point);
    const std::string_view fraction = point == std::string_view::npos ? "" : text.substr(point + 1);
    if ((whole.empty() && fraction.empty()) ||
        (point != std::string_view::npos && fraction.empty())) {
        return false;
    }
    double result = 0;
    for (char c : whole) {
        if (c < '0' || c > '9' || result > maximum) {
            return false;
        }
        result = result * 10 + (c - '0');
    }
    double scale = 0.1;
    for (char c : fraction) {
        if (c < '0' || c > '9') {
            return false;
        }
        result += (c - '0') * scale;
        scale /= 10;
    }
    if (result <= 0 || result > maximum) {
        return false;
    }
    value = result;
    return true;
}

// A share from 0 to 1: one whole digit and an optional fraction ("0.25", "1", ".5"), no sign.
bool parseShare(std::string_view text, double& value) {
    const std::size_t point = text.find('.');
    const std::string_view whole = text.substr(0, point);
    const std::string_view fraction = point == std::string_view::npos ? "" : text.substr(point + 1);
    if ((whole.empty() && fraction.empty()) ||
        (point != std::string_view::npos && fraction.empty()) || whole.size() > 1 ||
        fraction.size() > 9) {
        return false;
    }
    double result = 0;
    for (char c : whole) {
        if (c < '0' || c > '9') {
            return false;
        }
        result = c - '0';
    }
    double scale = 0.1;
    for (char c : fraction) {
        if (c < '0' || c > '9') {
            return false;
        }
        result += (c - '0') * scale;
        scale /= 10;
    }
    if (result > 1) {
        return false;
    }
    value = result;
    return true;
}

enum class Option {
    Link,
    Timeout,
    Baud,
    Framing,
    Log,
    Seed,
    ImageFile,
    ImageHex,
    Busy,
    BusyForever,
    BadCheckRecord,
    NoEchoStop,
    WrongEchoStop,
    NoEchoTransfer,
    WrongEchoTransfer,
    SilentFromRecord,
    GarbageRecord,
    ExtraRecord,
    RandomFaults,
    FaultRate,
    Help,
    Version,
};

struct OptionName {
    std::string_view name;
    Option option;
    bool takesValue;
};

constexpr OptionName kOptions[] = {
    {"--link", Option::Link, true},
    {"--timeout", Option::Timeout, true},
    {"--baud", Option::Baud, true},
    {"--framing", Option::Framing, true},
    {"--log", Option::Log, true},
    {"--seed", Option::Seed, true},
    {"--image-file", Option::ImageFile, true},
    {"--image-hex", Option::ImageHex, true},
    {"--busy", Option::Busy, true},
    {"--busy-forever", Option::BusyForever, false},
    {"--bad-check-record", Option::BadCheckRecord, true},
    {"--no-echo-stop", Option::NoEchoStop, false},
    {"--wrong-echo-stop", Option::WrongEchoStop, false},
    {"--no-echo-transfer", Option::NoEchoTransfer, false},
    {"--wrong-echo-transfer", Option::WrongEchoTransfer, false},
    {"--silent-from-record", Option::SilentFromRecord, true},
    {"--garbage-record", Option::GarbageRecord, true},
    {"--extra-record", Option::ExtraRecord, false},
    {"--random-faults", Option::RandomFaults, true},
    {"--fault-rate", Option::FaultRate, true},
    {"--help", Option::Help, false},
    {"--version", Option::Version, false},
};

constexpr std::uint64_t kMaxBaud = 4'000'000;
constexpr std::uint64_t kMaxRecordNumber = 65535; // sequence numbers are 16 bits
constexpr std::uint64_t kMaxBusyReplies = std::numeric_limits<std::int32_t>::max();
constexpr double kMaxTimeoutSeconds = 1e7;

} // namespace

std::uint32_t bitsPerCharacterOfFraming(const std::string& framing) {
    if (framing.size() != 3 || framing[0] < '5' || framing[0] > '8' ||
        std::strchr("NEOMS", framing[1]) == nullptr || framing[1] == '\0' ||
        (framing[2] != '1' && framing[2] != '2')) {
        return 0;
    }
    const std::uint32_t parityBits = framing[1] == 'N' ? 0 : 1;
    return 1 + static_cast<std::uint32_t>(framing[0] - '0') + parityBits +
           static_cast<std::uint32_t>(framing[2] - '0');
}

SimCommand parseSimArguments(int argc, const char* const* argv, SimArguments& arguments,
                             std::string& error) {
    SimArguments parsed;
    AnalyzerFaults& faults = parsed.server.analyzer.faults;
    std::string framing = "7E1";
    bool haveImageHex = false;
    const char* fixedFault = nullptr; // the first fixed fault option given
    bool haveFaultRate = false;
    SimCommand command = SimCommand::Run;
    for (int i = 1; i < argc; ++i) {
        std::string_view argument = argv[i] != nullptr ? argv[i] : "";
        std::string_view inlineValue;
        bool hasInlineValue = false;
        if (const std::size_t equals = argument.find('=');
            argument.starts_with("--") && equals != std::string_view::npos) {
            inlineValue = argument.substr(equals + 1);
            argument = argument.substr(0, equals);
            hasInlineValue = true;
        }
        const OptionName* known = nullptr;
        for (const OptionName& entry : kOptions) {
            if (entry.name == argument) {
                known = &entry;
            }
        }
        if (known == nullptr) {
            error = argument.starts_with("-") ? "unknown option " + std::string(argument)
                                              : "unexpected argument " + std::string(argument);
            return SimCommand::Invalid;
        }
        std::string_view value;
        if (known->takesValue) {
            if (hasInlineValue) {
                value = inlineValue;
            } else if (i + 1 < argc && argv[i + 1] != nullptr) {
                value = argv[++i];
            } else {
                error = std::string(argument) + " needs a value";
                return SimCommand::Invalid;
            }
        } else if (hasInlineValue) {
            error = std::string(argument) + " takes no value";
            return SimCommand::Invalid;
        }
        const auto invalid = [&](const char* expected) {
            error = std::string(argument) + ": '" + std::string(value) + "' is not " + expected;
            return SimCommand::Invalid;
        };
        std::uint64_t number = 0;
        if (known->option >= Option::Busy && known->option <= Option::ExtraRecord &&
            fixedFault == nullptr) {
            fixedFault = known->name.data();
        }
        switch (known->option) {
        case Option::Link:
        case Option::Log:
        case Option::ImageFile:
            if (value.empty()) {
                return invalid("a path");
            }
            (known->option == Option::Link  ? parsed.server.linkPath
             : known->option == Option::Log ? parsed.server.logPath
                                            : parsed.imageFilePath) = std::string(value);
            break;
        case Option::Timeout:
            if (!parseSeconds(value, kMaxTimeoutSeconds, parsed.timeoutSeconds)) {
                return invalid("a number of seconds above 0");
            }
            break;
        case Option::Baud:
            if (!parseCount(value, kMaxBaud, number) || number == 0) {
                return invalid("a bit rate from 1 to 4000000");
            }
            parsed.server.baudRate = static_cast<std::uint32_t>(number);
            break;
        case Option::Framing:
            framing = std::string(value);
            if (bitsPerCharacterOfFraming(framing) == 0) {
                return invalid("a framing such as 7E1 or 8N1");
            }
            break;
        case Option::Seed:
            if (!parseCount(value, std::numeric_limits<std::uint32_t>::max(), number)) {
                return invalid("a number from 0 to 4294967295");
            }
            parsed.server.analyzer.seed = static_cast<std::uint32_t>(number);
            break;
        case Option::ImageHex: {
            const std::optional<MeasurementImage> image = imageFromHex(value);
            if (!image) {
                error = std::string(argument) + ": needs exactly 548 hexadecimal digits, got " +
                        std::to_string(value.size()) + " characters";
                return SimCommand::Invalid;
            }
            parsed.server.analyzer.fixedImage = *image;
            haveImageHex = true;
            break;
        }
        case Option::Busy:
            if (!parseCount(value, kMaxBusyReplies, number)) {
                return invalid("a count");
            }
            faults.busyReplies = static_cast<std::int32_t>(number);
            break;
        case Option::BadCheckRecord:
        case Option::SilentFromRecord:
        case Option::GarbageRecord:
            if (!parseCount(value, kMaxRecordNumber, number)) {
                return invalid("a record number from 0 to 65535");
            }
            (known->option == Option::BadCheckRecord     ? faults.badCheckDigitRecord
             : known->option == Option::SilentFromRecord ? faults.silentFromRecord
                                                         : faults.garbageRecord) =
                static_cast<std::int32_t>(number);
            break;
        case Option::BusyForever:
            faults.busyForever = true;
            break;
        case Option::NoEchoStop:
            faults.noEchoStop = true;
            break;
        case Option::WrongEchoStop:
            faults.wrongEchoStop = true;
            break;
        case Option::NoEchoTransfer:
            faults.noEchoTransfer = true;
            break;
        case Option::WrongEchoTransfer:
            faults.wrongEchoTransfer = true;
            break;
        case Option::ExtraRecord:
            faults.extraDataRecord = true;
            break;
        case Option::RandomFaults:
            if (!parseCount(value, std::numeric_limits<std::uint32_t>::max(), number)) {
                return invalid("a seed from 0 to 4294967295");
            }
            parsed.server.analyzer.randomFaults = static_cast<std::uint32_t>(number);
            break;
        case Option::FaultRate:
            if (!parseShare(value, parsed.server.analyzer.faultRate)) {
                return invalid("a share from 0 to 1, such as 0.3");
            }
            haveFaultRate = true;
            break;
        case Option::Help:
            command = SimCommand::Help;
            break;
        case Option::Version:
            if (command != SimCommand::Help) {
                command = SimCommand::Version;
            }
            break;
        }
    }
    if (haveImageHex && !parsed.imageFilePath.empty()) {
        error = "--image-file and --image-hex exclude each other";
        return SimCommand::Invalid;
    }
    if (parsed.server.analyzer.randomFaults && fixedFault != nullptr) {
        error = std::string("--random-faults and ") + fixedFault + " exclude each other";
        return SimCommand::Invalid;
    }
    if (haveFaultRate && !parsed.server.analyzer.randomFaults) {
        error = "--fault-rate needs --random-faults";
        return SimCommand::Invalid;
    }
    parsed.server.bitsPerCharacter = bitsPerCharacterOfFraming(framing);
    arguments = std::move(parsed);
    return command;
}

bool loadImageFile(const std::string& path, MeasurementImage& image, std::string& error) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        error = "cannot read the image file " + path + ": " + std::strerror(errno);
        return false;
    }
    MeasurementImage read{};
    const std::size_t count = std::fread(read.data(), 1, read.size(), file);
    const bool longer = std::fgetc(file) != EOF;
    std::fclose(file);
    if (count != read.size() || longer) {
        error = "the image file " + path + " must hold exactly " + std::to_string(kImageSize) +
                " bytes";
        return false;
    }
    image = read;
    return true;
}

} // namespace kelvane::sim

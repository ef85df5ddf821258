/*
 * Turns the result codes of a readout, or of a failed port open, into an exit code, an English
 * message and a reason code with its figures. judgeReadout tests the outcomes in order of
 * precedence and returns at the first that fits: a complete image, a lost port, the result of the
 * transfer command, then that of the record blocks. The helpers above it turn the count of
 * accepted image bytes into a record position, so the message and the reason's figures name the
 * same record. No state is kept between calls, and the order of the tests decides which cause is
 * told when several apply.
 */
#include "recording/verdict.h"

#include "protocol/block_reader.h"
#include "protocol/command_exchange.h"
#include "protocol/commands.h"
#include "protocol/group_records.h"
#include "protocol/result_text.h"

#include <iterator>

namespace kelvane::recording {

namespace {

// An acknowledged control command is echoed whole.
constexpr std::int32_t kStopEchoLength = static_cast<std::int32_t>(std::size(stopCommand));
constexpr std::int32_t kTransferEchoLength = static_cast<std::int32_t>(std::size(transferCommand));

// The seconds are found by integer division here and in the reasons' figures, so a limit of 2500
// ms would be told as 2 s.
static_assert(kBusyLimitMs % 1000 == 0, "the busy limit is told in whole seconds");
std::string busyLimitText() {
    return std::to_string(kBusyLimitMs / 1000) + " s";
}

// The number (from 0) of the record that follows the first acceptedBytes bytes of the image.
std::int32_t recordAfter(std::int32_t acceptedBytes) {
    // A record counts as passed once its end is at or before acceptedBytes. With records of 64 and
    // 32 bytes, 64 accepted bytes give 1 (0 + 64 is not above 64, but 64 + 32 is), and so do 70.
    // From 96 on no slice ends later, and the result is the number of slices.
    std::int32_t record = 0;
    for (const RecordSlice slice : GroupRecords(kImageGroupTable.data())) {
        if (slice.offset + slice.length > acceptedBytes) {
            return record;
        }
        ++record;
    }
    return record;
}

// The record of recordName as a reason's figures: its number, the count of data records and
// the image offset where it starts.
std::vector<ReasonArg> recordArgs(std::int32_t acceptedBytes) {
    // The number can reach kImageRecordCount, which stands for the end record as in recordName.
    // The names are string literals, so the views held by ReasonArg stay valid after the return.
    return {{"record", recordAfter(acceptedBytes)},
            {"records", kImageRecordCount},
            {"offset", acceptedBytes}};
}

std::vector<ReasonArg> withArg(std::vector<ReasonArg> args, ReasonArg more) {
    args.push_back(more);
    return args;
}

std::string recordName(std::int32_t acceptedBytes) {
    const std::int32_t record = recordAfter(acceptedBytes);
    if (record >= kImageRecordCount) {
        return "the end record (after all " + std::to_string(kImageRecordCount) + " data records)";
    }
    return "record " + std::to_string(record) + " (image offset " + std::to_string(acceptedBytes) +
           ")";
}

} // namespace

// Causes that share an exit code here are kept apart by openFailureReason. A new PortOpenResult
// value ends as OtherError in this switch until it gets a case of its own.
ExitCode openFailureCode(PortOpenResult result) {
    switch (result) {
    case PortOpenResult::Ok:
        return ExitCode::Ok;
    case PortOpenResult::NotFound:
    case PortOpenResult::NotATerminal:
        return ExitCode::PortMissing;
    case PortOpenResult::PermissionDenied:
        return ExitCode::PermissionDenied;
    case PortOpenResult::Busy:
        return ExitCode::PortBusy;
    case PortOpenResult::UnsupportedLine:
    case PortOpenResult::Failed:
    default:
        return ExitCode::OtherError;
    }
}

Reason openFailureReason(PortOpenResult result) {
    switch (result) {
    case PortOpenResult::Ok:
        return {};
    case PortOpenResult::NotFound:
        return {"port_not_found", {}};
    case PortOpenResult::NotATerminal:
        return {"port_not_terminal", {}};
    case PortOpenResult::PermissionDenied:
        return {"port_permission", {}};
    case PortOpenResult::Busy:
        return {"port_busy", {}};
    case PortOpenResult::UnsupportedLine:
        return {"port_line", {}};
    case PortOpenResult::Failed:
    default:
        return {"port_failed", {}};
    }
}

Verdict judgeReadout(const ReadoutResult& result, bool portLost, RepliesSeen replies) {
    Verdict verdict{ExitCode::Ok, {}, {}, {}};
    // Acknowledged means the full echo length and nothing else, so a shorter count is treated like
    // an error code.
    const bool stopAcknowledged = result.stopResult == kStopEchoLength;
    if (result.imageTaken) {
        // There is room for one note, and the missing stop echo takes it first; trouble with the
        // end record is then not mentioned.
        if (!stopAcknowledged) {
            verdict.note =
                std::string("note: the analyzer did not acknowledge the stop command (") +
                protocolResultText(result.stopResult) + "); the readout went on";
        } else if (result.blockResult == kBlockGroupMismatch) {
            verdict.note = "note: the analyzer sent a further data record instead of the end "
                           "record; the image was already complete";
        } else if (result.blockResult < 0) {
            verdict.note = std::string("note: the end record failed (") +
                           protocolResultText(result.blockResult) +
                           "); the image was already complete";
        }
        return verdict;
    }
    // Tested after the image, because a complete image stays a success even if the port went away
    // later, and before the exchange results, because those could only show what followed from the
    // loss.
    if (portLost) {
        return Verdict{ExitCode::PortMissing,
                       "the serial port went away during the readout (adapter unplugged?)",
                       {},
                       {"port_lost", {}}};
    }

    // Each path through this switch returns, so blockResult below is read only when the transfer
    // command was echoed in full.
    if (result.transferResult != kTransferEchoLength) {
        switch (result.transferResult) {
        case kExchangeBusyTooLong:
            return Verdict{ExitCode::BusyTooLong,
                           "the analyzer answered busy for more than " + busyLimitText() +
                               " to the transfer command",
                           {},
                           {"busy_transfer", {{"seconds", kBusyLimitMs / 1000}}}};
        case kExchangeWriteFailed:
            return Verdict{ExitCode::OtherError,
                           "the command could not be written to the serial port in time (is the "
                           "cable connected and CTS on?)",
                           {},
                           {"write_failed", {}}};
        default:
            // With the stop command not echoed either, the total separates a foreign answer from
            // silence: 12 bytes received give foreign_answer, 0 bytes go on to no_answer. A caller
            // that leaves replies at its default gets the silent case.
            if (!stopAcknowledged && result.stopResult == kCommandNotEchoed && replies.total > 0) {
                return Verdict{ExitCode::NoAnswer,
                               "the analyzer answered with something that is not an echo of "
                               "its commands (check the line settings and that the device is "
                               "the analyzer)",
                               {},
                               {"foreign_answer", {}}};
            }
            if (!stopAcknowledged && result.stopResult == kCommandNotEchoed) {
                return Verdict{ExitCode::NoAnswer,
                               "the analyzer does not answer: neither the stop nor the transfer "
                               "command was echoed (check the cable, the port and the line "
                               "settings)",
                               {},
                               {"no_answer", {}}};
            }
            // Here the stop command was echoed or failed in another way, so the total may include
            // its answer and proves nothing about the transfer command. A total of 4 with 0 bytes
            // since the last command is told as transfer_no_echo.
            const bool answered = replies.sinceLastCommand > 0;
            return Verdict{ExitCode::NoAnswer,
                           answered ? "the analyzer answered the transfer command with something "
                                      "that is not its echo"
                                    : "the analyzer did not echo the transfer command (no answer)",
                           {},
                           {answered ? "transfer_not_echo" : "transfer_no_echo", {}}};
        }
    }

    const std::string where = recordName(result.acceptedBytes);
    const std::int32_t code = result.blockResult;
    // Exchange failures appear in blockResult lowered by kExchangeCodeOffset, so the constants are
    // shifted alike before comparing.
    if (code == kExchangeBusyTooLong - kExchangeCodeOffset) {
        return Verdict{ExitCode::BusyTooLong,
                       "the analyzer answered busy for more than " + busyLimitText() +
                           " when asked for " + where,
                       {},
                       {"busy_record", withArg(recordArgs(result.acceptedBytes),
                                               {"seconds", kBusyLimitMs / 1000})}};
    }
    if (code == kExchangeWriteFailed - kExchangeCodeOffset) {
        return Verdict{ExitCode::OtherError,
                       "the request for " + where + " could not be written to the serial port",
                       {},
                       {"request_write_failed", recordArgs(result.acceptedBytes)}};
    }
    // A code of 0 or more is a byte count. It is a failure whatever its size, since imageTaken was
    // false to get here.
    if (code >= 0) {
        return Verdict{ExitCode::TransferFailed,
                       "the transfer ended after " + std::to_string(code) + " of " +
                           std::to_string(kImageSize) + " bytes",
                       {},
                       {"transfer_short", {{"bytes", code}, {"of", kImageSize}}}};
    }
    // The remaining negative codes share one reason; its figures give the position, while the
    // cause itself is worded only in the message.
    return Verdict{ExitCode::TransferFailed,
                   "transfer failed at " + where + ": " + protocolResultText(code),
                   {},
                   {"transfer_failed", recordArgs(result.acceptedBytes)}};
}

} // namespace kelvane::recording

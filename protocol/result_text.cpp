/*
 * Finds the phrase for a protocol result code by searching one table from the top. The first match
 * wins, so the line, block and exchange codes must stay distinct from one another. A new code
 * needs a row here, or it is reported as unknown.
 */
#include "protocol/result_text.h"

#include "protocol/block_reader.h"
#include "protocol/command_exchange.h"
#include "protocol/line_record.h"

namespace kelvane {

namespace {

struct ResultPhrase {
    std::int32_t code;
    const char* text;
};

// Exchange failures have two rows: the plain code, and the one readBlock passes on, lowered by the
// offset, so that -10 becomes -266.
constexpr ResultPhrase kPhrases[] = {
    {kRecordBadDigit, "malformed line: invalid hex digit"},
    {kRecordBadLength, "malformed line: bad length (or no reply)"},
    {kRecordBadStart, "malformed line: no ':' or wrong digit count"},
    {kRecordBadEnd, "malformed line: does not end with CR LF"},
    {kRecordBadCheckDigit, "wrong check digit"},
    {kBlockSequenceJump, "sequence number jump"},
    {kExchangeWriteFailed, "command not written completely (no port or write time-out)"},
    {kExchangeBusyTooLong, "analyzer busy for too long"},
    {kCommandTooLong, "command too long"},
    {kCommandNotEchoed, "command not echoed"},
    {kBlockStopNotEchoed, "stop command not echoed"},
    {kBlockGroupMismatch, "record length does not fit its group"},
    {kExchangeWriteFailed - kExchangeCodeOffset,
     "exchange failed: command not written completely (no port or write time-out)"},
    {kExchangeBusyTooLong - kExchangeCodeOffset, "exchange failed: analyzer busy for too long"},
};

} // namespace

const char* protocolResultText(std::int32_t code) {
    // Zero and above are lengths or byte counts, so they are answered before the search.
    if (code >= 0) {
        return "ok";
    }
    for (const ResultPhrase& phrase : kPhrases) {
        if (phrase.code == code) {
            return phrase.text;
        }
    }
    return "unknown result code";
}

} // namespace kelvane

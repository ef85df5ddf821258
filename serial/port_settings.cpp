/*
 * Converts between the one-byte settings and line parameters, and derives the framing text and
 * read wait from them. The wait builds on unpacking the byte: rate and bits per character give the
 * time on the wire. Every byte survives unpacking and repacking unchanged, but other parameters
 * may be rounded or folded.
 */
#include "serial/port_settings.h"

#include "serial/serial_link.h"

#include <algorithm>
#include <iterator>

namespace kelvane {

namespace {

constexpr std::uint32_t kBaseRate = 300;

} // namespace

LineParameters lineParametersFromSettings(PortSettings settings) {
    LineParameters parameters{};
    // For 0x58 the upper four bits are 5, and 300 << 5 is 9600; the largest n, 15, gives 9830400,
    // which fits 32 bits.
    parameters.baudRate = kBaseRate << (settings >> 4);
    parameters.parity = (settings >> 2) & 3;
    parameters.byteSize = 7 + (settings & 1);
    parameters.stopBits = settings & 2; // 0 one stop bit, 2 two
    return parameters;
}

std::string framingText(const LineParameters& parameters) {
    constexpr char kParityLetters[] = {'N', 'O', 'E', 'M', 'S'};
    constexpr const char* kStopBits[] = {"1", "1.5", "2"};
    std::string text = std::to_string(parameters.byteSize);
    // A code beyond the table, such as parity 5, gives ? instead of a read past its end.
    text += parameters.parity < std::size(kParityLetters) ? kParityLetters[parameters.parity] : '?';
    text += parameters.stopBits < std::size(kStopBits) ? kStopBits[parameters.stopBits] : "?";
    return text;
}

PortSettings settingsFromLineParameters(const LineParameters& parameters) {
    // n = floor(log2(rate / 300)): a rate between two expressible ones rounds down.
    std::uint32_t quotient = parameters.baudRate / kBaseRate;
    std::uint32_t exponent = 0;
    // 14400 / 300 is 48, which takes five halvings to reach 1, so n is 5 (9600); rates below 300
    // give n 0.
    while (quotient > 1) {
        quotient >>= 1;
        ++exponent;
    }
    const unsigned parity = parameters.parity & 3u;           // space (4) becomes none
    const unsigned dataBit = (parameters.byteSize - 1u) & 1u; // 8 and 6 give 8, 7 and 5 give 7
    const unsigned stopPart = parameters.stopBits & 2u;       // 1.5 stop bits become one
    return static_cast<PortSettings>(((exponent & 0x0Fu) << 4) | (parity << 2) | stopPart |
                                     dataBit);
}

std::string lineText(const LineParameters& parameters) {
    return std::to_string(parameters.baudRate) + " " + framingText(parameters);
}

std::uint32_t bitsPerCharacter(PortSettings settings) {
    const LineParameters line = lineParametersFromSettings(settings);
    return 1u + line.byteSize + (line.parity != 0 ? 1u : 0u) + (line.stopBits == 2 ? 2u : 1u);
}

std::uint32_t readWaitMs(PortSettings settings) {
    const std::uint64_t rate = lineParametersFromSettings(settings).baudRate;
    const std::uint64_t bits =
        std::uint64_t{kCommandCharacters + kLongestReplyCharacters} * bitsPerCharacter(settings);
    // Adding rate - 1 rounds up: at 600 bit/s 7E1, 46 characters of 10 bits take 766.7 ms, counted
    // as 767.
    const std::uint64_t wireMs = (bits * 1000 + rate - 1) / rate;
    return static_cast<std::uint32_t>(
        std::max<std::uint64_t>(kReadWaitMs, wireMs + kReadWaitMarginMs));
}

} // namespace kelvane

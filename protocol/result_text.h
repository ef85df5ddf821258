// Short English phrases for the protocol's result codes, for tools that tell a person what failed.
#pragma once

#include <cstdint>

namespace kelvane {

// The phrase for a code of parseLineRecord, the command exchange or readBlock (an exchange
// failure c passed on as c - 256 included); "ok" for a count (0 or more), "unknown result code"
// for any other negative value. The text is static.
const char* protocolResultText(std::int32_t code);

} // namespace kelvane

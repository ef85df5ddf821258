// The first thing both tools do: descriptors 0, 1 and 2 that are closed at start are opened on
// /dev/null. Otherwise the next file opened (the serial port, a log) would get one of them, and
// text printed to standard output or error would reach the analyzer's line or the log.
#pragma once

namespace kelvane::tools {

void openStandardDescriptors();

} // namespace kelvane::tools

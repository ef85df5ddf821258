// The first thing both tools do: descriptors 0, 1 and 2 that are closed at start are opened on
// the null device. Otherwise the next file opened (the serial port, a log) would get one of them,
// and text printed to standard output or error would reach the analyzer's line or the log; and
// on Windows, where a program started without a console has no standard handles at all, every
// line printed would count as lost output.
//
// On Windows the standard streams are also made binary (rows end in a line feed, as natively)
// and a console's output code page is UTF-8 while the tool runs, so that the table's φ and ü show
// as written; the console gets its code page back when the tool ends.
#pragma once

namespace kelvane::toolkit {

void openStandardDescriptors();

} // namespace kelvane::toolkit

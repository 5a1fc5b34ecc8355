#pragma once

namespace keyhaven::posix {

// Which standard streams (input, output, error) a process was started without.
struct ClosedStandardStreams
{
    bool input = false;
    bool output = false;
    bool error = false;
};

// Finds which of descriptors 0, 1 and 2 are closed, and opens the null device in the place of
// each: otherwise the next file or socket opened would take its number, and be read as the input
// or written to as the output. Call it first thing in main, before anything opens a file.
ClosedStandardStreams reopenClosedStandardStreams();

} // namespace keyhaven::posix

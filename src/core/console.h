// The console: log lines on standard error, plain lines on standard output, the fatal log that
// ends the process, and the process's quiet end after a stop. Every line is written whole, in
// one write, so lines from concurrent writers never interleave.
#pragma once

#include <string_view>

namespace core {

// Standard error: local "YYYY/MM/DD HH:MM:SS ", the text, and a line feed unless the text
// already ends with one.
void logLine(std::string_view text);

// Standard output: the text and a line feed, no date.
void plainLine(std::string_view text);

// One log line of `message` immediately followed by `errorText`, then exit status 1 at once:
// no destructor, no exit handler and no other thread's work runs after it.
[[noreturn]] void fatal(std::string_view message, std::string_view errorText);

// Ends the process with `status` without running exit handlers or static destructors. After a
// stop, database workers given up at their deadline may still be inside the driver and its TLS
// library, or just leaving their threads; those libraries' clean-up at exit would free what
// they still use (a thread ending while the TLS library's exit handler runs frees its
// thread-local state twice). Every line is already written: the console buffers nothing. Under
// AddressSanitizer the leak check that exit would run runs first.
[[noreturn]] void endProcess(int status);

}  // namespace core

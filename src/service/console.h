// The console: log lines on standard error, plain lines on standard output, and the fatal log
// that ends the process. Every line is written whole, in one write, so lines from concurrent
// writers never interleave.
#pragma once

#include <string_view>

namespace service {

// Standard error: local "YYYY/MM/DD HH:MM:SS ", the text, and a line feed unless the text
// already ends with one.
void logLine(std::string_view text);

// Standard output: the text and a line feed, no date.
void plainLine(std::string_view text);

// One log line of `message` immediately followed by `errorText`, then exit status 1 at once:
// no destructor, no exit handler and no other thread's work runs after it.
[[noreturn]] void fatal(std::string_view message, std::string_view errorText);

}  // namespace service

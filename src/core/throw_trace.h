// The stack of the most recent throw on this thread, recorded while a handler runs, so that
// an exception escaping a handler can be reported with the code that threw it.
#pragma once

#include <string>

namespace core {

// Starts recording throws on this thread and forgets the last recorded one.
void startRecordingThrows();
void stopRecordingThrows();

// The recorded stack of the last throw, one frame a line with demangled names where the
// symbol is known; when nothing was recorded, the stack of the caller.
std::string lastThrowTrace();

}  // namespace core

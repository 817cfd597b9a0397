// The back-off after a temporary accept failure: 5ms doubling up to 1s, and the delay's text in
// the accept error line.
#pragma once

#include <string>

namespace service {

// The delay after the n-th accept failure in a row (n from 1).
int acceptRetryDelayMilliseconds(int failuresInARow);
// "5ms", ..., "640ms", "1s".
std::string formatDelay(int milliseconds);

}  // namespace service

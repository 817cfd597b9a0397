// The accept back-off's delays and their text.
#include "service/accept_backoff.h"

#include <algorithm>

namespace service {

int acceptRetryDelayMilliseconds(int failuresInARow) {
  int delay = 5;
  for (int i = 1; i < failuresInARow && delay < 1000; ++i) delay *= 2;
  return std::min(delay, 1000);
}

std::string formatDelay(int milliseconds) {
  if (milliseconds % 1000 == 0) return std::to_string(milliseconds / 1000) + "s";
  return std::to_string(milliseconds) + "ms";
}

}  // namespace service

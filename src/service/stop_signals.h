// SIGTERM and SIGINT stop a server gracefully while a StopSignals lives; a second signal ends
// the process at once.
#pragma once

namespace service {

class Server;

class StopSignals {
 public:
  explicit StopSignals(Server& server);
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
};

}  // namespace service

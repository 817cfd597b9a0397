// The reactor's states of registered descriptors, taken in runs. Asio keeps the state of every
// descriptor registered with a loop's reactor for reuse, and allocates one only when none is
// free. Allocated one at a time, each beside its connection's own memory, those states kept
// the memory freed around them resident after a burst of connections had gone (15,000
// connections that sent part of a head left about 17 MB behind). Taken in runs, they sit
// together and the rest can go back to the system.
#pragma once

#include <asio/io_context.hpp>

#include <cstddef>

namespace service {

// Registers up to `count` stand-in descriptors with the context's reactor at once and lets
// them go, leaving their states free for the connections to come; the count it made (fewer
// when descriptors run short).
std::size_t reserveReactorStates(asio::io_context& context, std::size_t count);

}  // namespace service

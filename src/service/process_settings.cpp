// The allocator's settings and the broken-pipe signal.
#include "service/process_settings.h"

#include <malloc.h>
#include <signal.h>

#include <algorithm>
#include <thread>

namespace service {
namespace {

// Blocks of at least this size come straight from the system and go straight back when freed.
// glibc would otherwise raise the threshold after the first large free and keep every later
// large body in the heap for good.
constexpr int kMmapThreshold = 256 * 1024;

// glibc gives threads up to eight arenas per core, each a heap of its own: with many threads
// at work, small blocks freed in one arena stay resident beside those the others keep, and
// resident memory crept up under a steady load. One arena per core keeps the threads sharing
// few heaps (each thread's cache of small blocks spares most of the locking).
int arenaCount() { return static_cast<int>(std::max(2u, std::thread::hardware_concurrency())); }

}  // namespace

void ignoreBrokenPipes() { ::signal(SIGPIPE, SIG_IGN); }

void applyAllocatorSettings() {
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  mallopt(M_ARENA_MAX, arenaCount());
}

}  // namespace service

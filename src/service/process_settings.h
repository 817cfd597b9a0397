// Settings of the whole process that the service takes at start-up, each a step of main().
#pragma once

namespace service {

// A client that goes away must not end the process through a write.
void ignoreBrokenPipes();

// The allocator's settings for a server of many connections and large bodies.
void applyAllocatorSettings();

}  // namespace service

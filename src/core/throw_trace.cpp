// Throws are recorded by standing in for the C++ runtime's __cxa_throw: the stand-in takes a
// backtrace when this thread records, then hands the exception on to the runtime's own
// function (found with dlsym, so a sanitizer's interceptor in between keeps working).
// Symbol names come from the executable's dynamic symbol table (linked with -rdynamic).
#include "core/throw_trace.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdlib>
#include <cstring>
#include <typeinfo>

namespace core {
namespace {

constexpr int kMaxFrames = 64;

thread_local bool tRecording = false;
thread_local int tFrameCount = 0;
thread_local void* tFrames[kMaxFrames];

// "binary(mangled+0x1f) [0x4011d6]" with the mangled name demangled when possible.
std::string describeFrame(const char* symbol) {
  std::string line(symbol);
  const std::size_t open = line.find('(');
  const std::size_t plus = line.find('+', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return line;
  const std::string mangled = line.substr(open + 1, plus - open - 1);
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
  if (status == 0 && demangled != nullptr) line.replace(open + 1, mangled.size(), demangled);
  std::free(demangled);
  return line;
}

std::string describeFrames(void* const* frames, int count) {
  std::string text;
  char** symbols = backtrace_symbols(frames, count);
  for (int i = 0; i < count; ++i) {
    text += '\t';
    text += symbols != nullptr ? describeFrame(symbols[i]) : std::string("?");
    text += '\n';
  }
  std::free(symbols);
  return text;
}

}  // namespace

void startRecordingThrows() {
  tRecording = true;
  tFrameCount = 0;
}

void stopRecordingThrows() { tRecording = false; }

std::string lastThrowTrace() {
  if (tFrameCount > 0) {
    // The first frame is the stand-in below; the thrower comes next.
    return describeFrames(tFrames + 1, tFrameCount - 1);
  }
  void* frames[kMaxFrames];
  const int count = backtrace(frames, kMaxFrames);
  return describeFrames(frames, count);
}

}  // namespace core

extern "C" {

using ThrowFunction = void (*)(void*, std::type_info*, void (*)(void*));

__attribute__((__noreturn__)) void __cxa_throw(void* thrown, std::type_info* type,
                                               void (*destroy)(void*)) {
  static const auto runtimeThrow = reinterpret_cast<ThrowFunction>(dlsym(RTLD_NEXT, "__cxa_throw"));
  if (core::tRecording) core::tFrameCount = backtrace(core::tFrames, core::kMaxFrames);
  runtimeThrow(thrown, type, destroy);
  std::abort();  // the runtime's throw does not return
}

}  // extern "C"

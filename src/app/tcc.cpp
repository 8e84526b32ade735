/*
 * Reaches the macOS privacy service through functions looked up at run time, so the program also
 * starts where the framework is missing. load_tcc fills one process-wide table, the system_
 * functions call through it, and system_tcc bundles them into a TccApi. The other three entries
 * use pointers that may be null, so callers ask `load` first, then `service_name_available`, as
 * request_mic_permission does. The answer comes back through a hand-built block that owns a C++
 * callback.
 */
#include "tcc.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace morva::tcc {
namespace {

using CFStringRef = const void*;
using PreflightFn = std::int32_t (*)(CFStringRef, const void*);
using RequestFn = void (*)(CFStringRef, const void*, void*);
using CFStringCreateFn = CFStringRef (*)(const void*, const char*, std::uint32_t);
using CFReleaseFn = void (*)(const void*);
using BlockReleaseFn = void (*)(const void*);

constexpr std::uint32_t kCFStringEncodingUTF8 = 0x08000100;

// `preflight` and `request` are set together or not at all, which system_load relies on. The other
// pointers are looked up separately and may be null on their own.
struct Loaded {
  PreflightFn preflight = nullptr;
  RequestFn request = nullptr;
  CFStringCreateFn cf_string_create = nullptr;
  CFReleaseFn cf_release = nullptr;
  BlockReleaseFn block_release = nullptr;
  void* malloc_block_isa = nullptr;
};

// A failed load is not tried again: the table stays null, the message is printed once, and later
// calls report the service as unsupported.
const Loaded& load_tcc() {
  static Loaded loaded;
  static std::once_flag once;
  std::call_once(once, [] {
    void* lib = dlopen("/System/Library/PrivateFrameworks/TCC.framework/TCC", RTLD_NOW);
    if (lib == nullptr) {
      std::fputs("[morva] tcc: framework not loaded — mic permission unsupported\n", stderr);
      return;
    }
    auto preflight = reinterpret_cast<PreflightFn>(dlsym(lib, "TCCAccessPreflight"));
    auto request = reinterpret_cast<RequestFn>(dlsym(lib, "TCCAccessRequest"));
    if (preflight == nullptr || request == nullptr) {
      std::fputs("[morva] tcc: TCCAccessPreflight/TCCAccessRequest not found — mic permission unsupported\n", stderr);
      return;
    }
    // The library stays open for the life of the process.
    loaded.preflight = preflight;
    loaded.request = request;
    // Needed only to make the service name; without it mic_service_name returns null and the name
    // counts as unavailable.
    if (void* cf = dlopen("/System/Library/Frameworks/CoreFoundation.framework/CoreFoundation", RTLD_NOW)) {
      loaded.cf_string_create = reinterpret_cast<CFStringCreateFn>(dlsym(cf, "CFStringCreateWithCString"));
      loaded.cf_release = reinterpret_cast<CFReleaseFn>(dlsym(cf, "CFRelease"));
    }
    // Searched among the libraries already in the process, so nothing more is opened here.
    loaded.block_release = reinterpret_cast<BlockReleaseFn>(dlsym(RTLD_DEFAULT, "_Block_release"));
    loaded.malloc_block_isa = dlsym(RTLD_DEFAULT, "_NSConcreteMallocBlock");
  });
  return loaded;
}

// `mic_service_name`: made from UTF-8 each time; the caller releases it.
CFStringRef mic_service_name() {
  const Loaded& l = load_tcc();
  if (l.cf_string_create == nullptr) return nullptr;
  return l.cf_string_create(nullptr, "kTCCServiceMicrophone", kCFStringEncodingUTF8);
}

// A heap block in the platform's block layout that owns the completion.
struct BlockDescriptor {
  // The system's block runtime reads these fields by position, so their order and types must not
  // change.
  unsigned long reserved;
  unsigned long size;
  void (*copy)(void*, const void*);
  void (*dispose)(const void*);
};
// The first five fields are fixed by the block layout, and captured data follows them.
// `completion` is a plain pointer that each block owns for itself.
struct CompletionBlock {
  void* isa;
  int flags;
  int reserved;
  void (*invoke)(CompletionBlock*, bool);
  const BlockDescriptor* descriptor;
  std::function<void(bool)>* completion;
};
// These tell the block runtime that the block is on the heap and that it must call the
// descriptor's copy and dispose functions.
constexpr int kBlockNeedsFree = 1 << 24;
constexpr int kBlockHasCopyDispose = 1 << 25;

void block_invoke(CompletionBlock* b, bool granted) { (*b->completion)(granted); }
// The runtime copies the block byte by byte first, which leaves both blocks with the same pointer.
// A fresh callback for the copy keeps the two dispose calls from deleting one object twice.
void block_copy(void* dst, const void* src) {
  static_cast<CompletionBlock*>(dst)->completion =
      new std::function<void(bool)>(*static_cast<const CompletionBlock*>(src)->completion);
}
// Frees the callback only; the block's own memory belongs to the runtime.
void block_dispose(const void* b) { delete static_cast<const CompletionBlock*>(b)->completion; }
// Static, because blocks point to it for as long as they live, which can be after system_request
// has returned.
const BlockDescriptor kDescriptor{0, sizeof(CompletionBlock), block_copy, block_dispose};

bool system_load() {
  const Loaded& l = load_tcc();
  return l.preflight != nullptr && l.request != nullptr;
}

bool system_name_available() {
  CFStringRef name = mic_service_name();
  if (name == nullptr) return false;
  load_tcc().cf_release(name);
  return true;
}

std::int32_t system_preflight() {
  const Loaded& l = load_tcc();
  CFStringRef name = mic_service_name();
  std::int32_t status = l.preflight(name, nullptr);
  if (name) l.cf_release(name);
  return status;
}

void system_request(std::function<void(bool)> completion) {
  const Loaded& l = load_tcc();
  CFStringRef name = mic_service_name();
  // Taken from malloc because the runtime gives the memory back with free. The block starts with
  // one reference, held by this function and released below once the request has been made.
  auto* block = static_cast<CompletionBlock*>(std::malloc(sizeof(CompletionBlock)));
  *block = CompletionBlock{l.malloc_block_isa, kBlockNeedsFree | kBlockHasCopyDispose | 2, 0, block_invoke,
                           &kDescriptor, new std::function<void(bool)>(std::move(completion))};
  l.request(name, nullptr, block);
  // The system keeps its own reference as long as it needs the block.
  if (l.block_release) l.block_release(block);
  // Released after the call, since the request still uses the name.
  if (name) l.cf_release(name);
}

}  // namespace

const TccApi& system_tcc() {
  static const TccApi api{system_load, system_name_available, system_preflight, system_request};
  return api;
}

void mic_permission_answered(OneShotSender<bool>& answer, bool granted) {
  std::fprintf(stderr, "[morva:dbg] tcc request handler: granted=%s\n", granted ? "true" : "false");
  answer.send(granted);
}

void request_mic_permission(const TccApi& api, OneShotSender<bool> asked, OneShotSender<bool> answer) {
  if (api.load() && api.service_name_available()) {
    // std::function needs a copyable callable, so the sender is shared. This also keeps it alive
    // until the answer comes, long after this function may have returned.
    auto shared = std::make_shared<OneShotSender<bool>>(std::move(answer));
    std::fputs("[morva:dbg] tcc request: calling TCCAccessRequest (main thread)\n", stderr);
    api.request([shared](bool granted) { mic_permission_answered(*shared, granted); });
    // Sent after the request call has returned, so `true` means that the question was handed to
    // the system.
    asked.send(true);
  } else {
    // Closed first, so that a reader told `false` finds no open answer channel.
    answer.close();
    asked.send(false);
  }
}

}  // namespace morva::tcc

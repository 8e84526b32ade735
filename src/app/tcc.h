// Microphone permission through the macOS privacy service (TCC), loaded at run time from the
// system's private framework so that the program runs where it is missing (as on Linux, where
// the permission is then reported unsupported).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "oneshot.h"

namespace morva::tcc {

// What the permission code needs of the privacy service. The system's is `system_tcc()`; tests
// give their own.
struct TccApi {
  // `load_tcc`: once per process; true when both privacy functions are present.
  std::function<bool()> load;
  // Whether the service name "kTCCServiceMicrophone" can be made.
  std::function<bool()> service_name_available;
  // `TCCAccessPreflight` on the service name, no options: 0 granted, 1 denied, 2 undetermined.
  std::function<std::int32_t()> preflight;
  // `TCCAccessRequest` on the service name, no options, with a completion that the system calls
  // once, on any thread, with the user's answer.
  std::function<void(std::function<void(bool)>)> request;
};

// The real privacy service: "/System/Library/PrivateFrameworks/TCC.framework/TCC".
const TccApi& system_tcc();

// The request job (main thread): asks the system when it can and says on `asked` whether it did;
// the answer arrives later on `answer`.
void request_mic_permission(const TccApi& api, OneShotSender<bool> asked, OneShotSender<bool> answer);

// The completion's body: logs the answer and sends it (dropped silently when nobody waits).
void mic_permission_answered(OneShotSender<bool>& answer, bool granted);

}  // namespace morva::tcc

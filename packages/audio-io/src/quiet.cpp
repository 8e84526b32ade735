/*
 * Replaces the message hooks of JACK and ALSA with empty functions, behind a once flag that makes
 * repeated and concurrent calls harmless.
 */
#include "quiet.h"

#include <alsa/asoundlib.h>
#include <jack/jack.h>

#include <mutex>

namespace pcmio::detail {
namespace {
void drop_jack_message(const char*) {}
void drop_alsa_message(const char*, int, const char*, int, const char*, ...) {}
}  // namespace

void quiet_audio_libraries() {
  static std::once_flag once;
  std::call_once(once, [] {
    jack_set_error_function(drop_jack_message);
    jack_set_info_function(drop_jack_message);
    snd_lib_error_set_handler(drop_alsa_message);
  });
}

}  // namespace pcmio::detail

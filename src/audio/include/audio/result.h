// How the audio subsystem reports failures (never exceptions): the application's one result type.
#pragma once

#include "morva/shell/result.h"

namespace morva::audio {

using shell::Error;
template <class T>
using Result = shell::Result<T>;

}  // namespace morva::audio

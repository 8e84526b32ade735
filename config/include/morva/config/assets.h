// The built interface, compiled in (generated from web/dist at build time).
#pragma once

#include "morva/shell/assets.h"

namespace morva::config {

shell::AssetTable embedded_assets();

}  // namespace morva::config

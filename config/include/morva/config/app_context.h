// The compiled-in application: configuration, package information, icon, the embedded
// interface and the permission set of its page.
#pragma once

#include "morva/shell/context.h"

namespace morva::config {

shell::AppConfig app_config();
shell::PackageInfo package_info();
shell::Icon default_window_icon();
shell::AppCapability app_capability();

// Assembles the context from the values above and `assets`.
shell::AppContext build_app_context(shell::AssetTable assets);
// The same over the embedded asset table.
shell::AppContext build_app_context();

}  // namespace morva::config

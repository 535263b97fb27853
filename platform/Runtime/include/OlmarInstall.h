// The installed layout's folders as this program sees them: under the prefix
// it runs from (its own folder is the prefix's bin/), else under the prefix
// given at build time. A tree staged with DESTDIR runs where it lies.
#pragma once

#include <string>

#include "OlmarInstallDirs.h"

namespace olmar {

// The prefix without a trailing slash ("" for /).
std::string InstallPrefix();

// InstallPrefix() + "/" + relative.
std::string InstalledPath(const char* relative);

}  // namespace olmar

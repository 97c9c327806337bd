// Where this system keeps per-user files (the registration store, the data-protection key): the
// folder "tvx" under $XDG_CONFIG_HOME, or under $HOME/.config when that is not set.
//
// Contract: answers the path without creating it, or an empty text when neither variable gives an
// absolute path. EnsureDirectory creates a missing folder (and its missing parents) with mode 0700
// and answers whether it exists afterwards as a folder.
//
// Threads: any; reads the environment, which the host must not change while other threads run.
#pragma once

#include <string>

namespace tvx
{

std::string GetUserConfigDirectory();
bool EnsureDirectory(const std::string& Path);

} // namespace tvx

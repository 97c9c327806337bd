// CPrivateFile: reads a settings file of the server program that holds secrets (passwords, keys)
// and so must be readable by its owner only.
//
// Contract: Read opens the path without blocking (a FIFO or a device in its place cannot hold the
// program in open()), and refuses what is no regular file, what group or others may read, write or
// run (only the owner's bits, as 0600 leaves them), and what is larger than the limit. The error
// names the path and the reason, never the file's content; szHolds names what the file holds in
// the advice of the mode error ("passwords", "an encryption key"). Callers overwrite Text once
// they have parsed it.
//
// Threads: any thread; no state.
#pragma once

#include <cstddef>
#include <string>

namespace tvx
{

class CPrivateFile
{
public:
    static bool Read(const std::string& Path, size_t uLimit, const char* szHolds, std::string& Text,
                     std::string& Error);
    // Overwrites the text's bytes before it is let go.
    static void Forget(std::string& Text);
};

} // namespace tvx

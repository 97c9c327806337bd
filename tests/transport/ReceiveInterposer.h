// Lets a transport test stop a thread inside a socket read at the moment it chooses: the transport
// test binary is linked with --wrap=recv, so every recv the engine makes passes through the hook
// first (descriptor and flags). Without a hook the reads go straight through.
//
// Threads: the hook is set and cleared by the test's thread and called on whichever thread reads.
#pragma once

#include <functional>

namespace tvx::test
{

using CReceiveHook = std::function<void(int iSocket, int iFlags)>;

// Replaces the hook (an empty one removes it); a call under way finishes with the old one.
void SetReceiveHook(CReceiveHook Hook);

} // namespace tvx::test

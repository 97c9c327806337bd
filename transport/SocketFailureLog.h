// The one line that records a failed socket call of the datagram objects: "Failed to %s: socket
// error %d = %s" at level 3 with the action, the error number and the system's text for it.
//
// Threads: any thread; it reads the calling thread's error number.
#pragma once

#include "foundation/Logger.h"
#include "transport/net/Socket.h"

namespace tvx
{

// Logs the calling thread's last socket error for the action and returns its number.
inline int LogSocketCallFailure(const char* szAction)
{
    const int iError = GetLastSocketError();
    ILogger* pLogger = GetProcessLogger();
    if (IsLogLevelEnabled(pLogger, ellError))
        LogFormatted(pLogger, ellError, "Failed to %s: socket error %d = %s", szAction, iError,
                     GetSocketErrorText(iError).c_str());
    return iError;
}

} // namespace tvx

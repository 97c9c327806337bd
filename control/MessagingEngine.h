// AssembleMessagingEngine: the one place where the engine is put together, for the control and for
// the server program alike: the socket connections provider and its traffic listener, the protocol
// manager with the objects of recording, the web front end and push notifications installed through
// their factory and the secure layers of conversations that ask for one (the product's own secure
// session), started, given the application's identity, with its recorders collection on and its
// polling threads running.
//
// Contract: on return the parts that could be made are set; the caller hands the connections
// provider to the manager (SetConnectionsProvider) once its own objects exist, and tears the
// engine down by ReleaseAllResources before it deletes the traffic listener and the provider.
// Without a factory the product's one serves (CProductSubsystemsFactory). A factory given here
// must outlive Start.
//
// Threads: the caller's (the control's user-interface thread); the polling threads start here.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/StickyPtr.h"
#include "manager/MessagingProtocolManagement.h"

namespace tvx
{

class CSocketConnectionsProvider;
class CSocketTrafficListener;
class IManagerSubsystemsFactory;

struct SApplicationIdentity
{
    int32_t m_iApplicationType = 0;
    std::wstring m_ApplicationName;
    std::wstring m_ProductShortName;
    int32_t m_iPlatform = 0;
};

struct SMessagingEngine
{
    SMessagingEngine();
    ~SMessagingEngine();
    SMessagingEngine(const SMessagingEngine&) = delete;
    SMessagingEngine& operator=(const SMessagingEngine&) = delete;

    std::unique_ptr<CSocketConnectionsProvider> m_pConnectionsProvider;
    std::unique_ptr<CSocketTrafficListener> m_pTrafficListener;
    CStickyPtr<CMessagingProtocolManagement> m_Manager;
};

// Answers the number of polling threads started. A logger given here is the manager's before it
// starts (and so before any polling thread reads it).
int AssembleMessagingEngine(SMessagingEngine& Engine, const SApplicationIdentity& Identity,
                            int iPollingThreads, IManagerSubsystemsFactory* pFactory = nullptr,
                            ILogger* pLogger = nullptr);

} // namespace tvx

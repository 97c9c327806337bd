/*
 * Wires the engine's parts together in a fixed order: the manager receives its factories and any
 * logger before Start, then its identity and recorder flag, and the polling threads come last, so
 * they find all of this in place.
 */
#include "control/MessagingEngine.h"

#include "control/ProductSubsystemsFactory.h"
#include "protocol/context/ProductSecureLayersFactory.h"
#include "transport/SocketConnectionsProvider.h"
#include "transport/SocketTrafficListener.h"

namespace tvx
{

// Defined here because the unique_ptr members need the complete provider and listener types, which
// the header only declares.
SMessagingEngine::SMessagingEngine() = default;
// Members are destroyed in reverse order of declaration: the manager reference first, then the
// traffic listener, then the provider that was given that listener.
SMessagingEngine::~SMessagingEngine() = default;

int AssembleMessagingEngine(SMessagingEngine& Engine, const SApplicationIdentity& Identity,
                            int iPollingThreads, IManagerSubsystemsFactory* pFactory, ILogger* pLogger)
{
    Engine.m_pConnectionsProvider = std::make_unique<CSocketConnectionsProvider>();
    Engine.m_pTrafficListener = std::make_unique<CSocketTrafficListener>();
    // The provider gets a plain pointer; ownership stays with Engine.
    Engine.m_pConnectionsProvider->SetTrafficListener(Engine.m_pTrafficListener.get());

    Engine.m_Manager = new AutoDeleteThreadObjectImpl<CMessagingProtocolManagement>();
    Engine.m_Manager->SetSubsystemsFactory(pFactory != nullptr ? pFactory
                                                               : &CProductSubsystemsFactory::GetInstance());
    Engine.m_Manager->SetSecureLayersFactory(&CProductSecureLayersFactory::GetInstance());
    if (pLogger != nullptr)
    {
        Engine.m_Manager->SetLogger(pLogger);
    }
    Engine.m_Manager->Start();
    Engine.m_Manager->SetApplicationIdentity(Identity.m_iApplicationType, Identity.m_ApplicationName,
                                             Identity.m_ProductShortName, Identity.m_iPlatform,
                                             CMessagingProtocolManagement::GetVersionNumber());
    Engine.m_Manager->SetRecordersCollectionFlag(true);
    return Engine.m_Manager->StartPollingThreads(Engine.m_pTrafficListener.get(), iPollingThreads);
}

} // namespace tvx

// CPlaybackAgentsCollection: the manager's playback agents by playback index (the first agent
// gets 1). It carries out the playback commands: Initialize Playback makes an agent for a named
// recording, Initialize Abstract Playback for the recording that covers a moment of a device's
// history (or answers "Abstract Playback Not Found"), the others steer the agent the command's
// Index names; Close Playback deletes it, and so does 60 seconds without a command for it.
//
// Contract: HandlePlaybackCommand answers false only for a type it does not handle. A command's
// Directory must stay below the storage root and its Name be a plain file name before any file
// opens. With a limit n >= 0 (DEFAULT_AGENT_LIMIT unless set otherwise; negative for none) no agent
// is made while n are held: the request gets nothing but a log. Initialize Playback at a Position
// the recording does not reach opens at frame 0. A command for an unknown index does nothing.
//
// Threads: polling threads and the manager's scheduler (the time-outs). The collection's lock
// guards only the map and its fields; agents are commanded, opened and closed outside it through
// counted references.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "foundation/MutualExclusion.h"
#include "foundation/StickyPtr.h"
#include "manager/seams/PlaybackAgentsCollection.h"

namespace tvx
{

class CMessagingProtocolManagement;
class CPlaybackAgent;
class IScheduler;
struct SMonitorMessage;

class CPlaybackAgentsCollection : public IPlaybackAgentsCollection
{
public:
    static constexpr int32_t DEFAULT_AGENT_LIMIT = 64;
    static constexpr int32_t DEFAULT_MAX_PAYLOAD = 1000;
    static constexpr int64_t AGENT_TIMEOUT = 60000000;

    explicit CPlaybackAgentsCollection(CMessagingProtocolManagement* pManager);
    ~CPlaybackAgentsCollection() override;
    CPlaybackAgentsCollection(const CPlaybackAgentsCollection&) = delete;
    CPlaybackAgentsCollection& operator=(const CPlaybackAgentsCollection&) = delete;

    // IPlaybackAgentsCollection
    void SetMaxPacketDataSize(int32_t iSize) override;
    bool HandlePlaybackCommand(const SCaptureDeviceCommand& Command) override;
    void ReleaseAllResources() override;

    void SetAgentLimit(int32_t iLimit);
    // A counted reference to the agent of a playback index, or null.
    CPlaybackAgent* GetAgent(int32_t iIndex, CStickyPtr<CPlaybackAgent>& Holder);
    bool DeleteAgent(int32_t iIndex);
    size_t GetCount();
    void StopAllPlaybacks();

private:
    CPlaybackAgent* CreateNewAgent(const SCaptureDeviceCommand& Command, CStickyPtr<CPlaybackAgent>& Holder);
    CPlaybackAgent* CreateAgentForAbstractPlayback(const SCaptureDeviceCommand& Command,
                                                   CStickyPtr<CPlaybackAgent>& Holder,
                                                   SMonitorMessage& Reply);
    bool IsAtLimit();
    void ArmTimeout(int32_t iIndex);
    void RemoveTimeout(int32_t iIndex);
    static void HandleAgentTimeout(IScheduler* pScheduler, uintptr_t uiCollection, uintptr_t uiIndex,
                                   bool* pbAgain);

    CMessagingProtocolManagement* m_pManager;
    CMutualExclusion m_Lock;
    std::map<int32_t, CStickyPtr<CPlaybackAgent>> m_Agents;
    int32_t m_iLastIndex = 0;
    int32_t m_iMaxPayload = DEFAULT_MAX_PAYLOAD;
    int32_t m_iAgentLimit = DEFAULT_AGENT_LIMIT;
};

} // namespace tvx

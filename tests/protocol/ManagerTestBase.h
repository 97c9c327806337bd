// CManagerTestBase: the manager operations that the test managers answer the same way; each test
// manager derives from it and overrides what its tests look at.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "protocol/context/IMessagingProtocolManagement.h"
#include "protocol/packets/BinaryPacketFields.h"
#include "records/DeviceEnumerations.h"

namespace tvx::test
{

// The canned answers are the public members at the end, which a test sets directly; the two
// std::function hooks serve where an answer depends on the arguments. Packet handling goes through
// AllocateBinaryPacket and GetAvailableBinaryPackets, so a derived class that changes those
// changes the methods here as well.
class CManagerTestBase : public IMessagingProtocolManagement
{
public:
    // Fills all iCount slots or gives false; a count of 0 succeeds.
    bool AllocateMultipleBinaryPackets(int iCount, SBinaryPacketFields** ppPackets,
                                       uint32_t uiPacketType) override
    {
        for (int i = 0; i < iCount; ++i)
        {
            ppPackets[i] = AllocateBinaryPacket(uiPacketType);
            if (ppPackets[i] == nullptr)
            {
                // Gives back what this call took before it failed: at i = 2 it returns the packets
                // in slots 1 and 0. Those slots keep their old pointers, so the array must not be
                // used after false.
                while (i-- > 0)
                    ppPackets[i]->ReturnToPool();
                return false;
            }
        }
        return true;
    }
    int GetObtainableBinaryPackets() override { return GetAvailableBinaryPackets(); }
    IPacketsSender* CreatePacketsSender(INetworkConnectionsProvider* pProvider,
                                        const wchar_t* wszInterfaceName, const char* szLocalAddress) override
    {
        // Without a hook no sender is made and the caller gets null.
        return m_CreateSender ? m_CreateSender(pProvider, wszInterfaceName, szLocalAddress) : nullptr;
    }
    void BuildConnectionMessages(std::vector<std::string>& Texts, CMessagingConnectionContext*) override
    {
        // Replaces what the caller's list held instead of adding to it.
        Texts = m_ConnectionMessages;
    }
    bool BuildApplicationMessage(std::string& Text, CMessagingConnectionContext*) override
    {
        Text = m_ApplicationMessage;
        // An empty message counts as none; Text is overwritten even then.
        return !Text.empty();
    }
    bool BuildDeviceConfigMessagesForMonitor(uint32_t uiDeviceId, std::vector<std::string>& Texts,
                                             CMessagingConnectionContext* pContext) override
    {
        // With no hook set, Texts stays as it was.
        return m_BuildDeviceMessages ? m_BuildDeviceMessages(uiDeviceId, Texts, pContext) : false;
    }
    bool SendSocialNetwork1WebRequest(CMessagingConnectionContext*, uintptr_t) override { return false; }
    bool HandleRtspClientConnect(CMessagingConnectionContext*) override { return false; }
    bool HandleRtmpClientConnect(CMessagingConnectionContext*) override { return false; }
    void ReportLocalAddresses(INetworkConnectionsProvider*, INetworkAddressChangesListener*) override {}
    void RemoveAddressChangesListener(INetworkConnectionsProvider*, INetworkAddressChangesListener*) override
    {
    }
    // Unlisted devices are forbidden.
    bool IsDeviceAccessAllowed(int32_t iDeviceID, CMessagingConnectionContext* pContext,
                               int32_t iLevel) override
    {
        // Levels are compared as numbers, so a higher one includes the lower ones. A requested
        // level at or below edalForbidden passes even for an unlisted device.
        return GetDeviceAccessLevel(iDeviceID, pContext) >= iLevel;
    }
    int32_t GetDeviceAccessLevel(int32_t iDeviceID, CMessagingConnectionContext*) override
    {
        // The map has unsigned keys, so a device id of -1 is looked up as 4294967295.
        auto Found = m_DeviceAccessLevels.find(static_cast<uint32_t>(iDeviceID));
        return Found != m_DeviceAccessLevels.end() ? Found->second : edalForbidden;
    }
    int32_t GetDisconnectionTime() override { return m_iDisconnectionTime; }
    int32_t GetLargestFragmentPayload() override { return m_iLargestFragmentPayload; }
    uint32_t GetPacketStreamMapSize() override { return m_uiPacketStreamMapSize; }
    uint32_t GetPacketStreamWindowLimit() override { return m_uiPacketStreamWindowLimit; }

    std::function<IPacketsSender*(INetworkConnectionsProvider*, const wchar_t*, const char*)> m_CreateSender;
    std::function<bool(uint32_t, std::vector<std::string>&, CMessagingConnectionContext*)>
        m_BuildDeviceMessages;
    std::map<uint32_t, int32_t> m_DeviceAccessLevels;
    std::vector<std::string> m_ConnectionMessages;
    std::string m_ApplicationMessage;
    int32_t m_iDisconnectionTime = 60;
    int32_t m_iLargestFragmentPayload = 1000;
    uint32_t m_uiPacketStreamMapSize = 512;
    // 0: the map size, a window that does not grow.
    uint32_t m_uiPacketStreamWindowLimit = 0;
};

} // namespace tvx::test

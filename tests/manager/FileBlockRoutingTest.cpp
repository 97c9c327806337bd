// Block requests and acknowledgements for a device this process does not serve travel on to that
// device's least-loaded conversation with the requester's channel id in front of their id list,
// and never back to a conversation of the same device.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/manager/DispatchTestSupport.h"

namespace tvx::test
{
namespace TVX_FILE_LOCAL
{

class FileBlockRoutingTest : public DispatchFixture
{
protected:
    // Type 33, 37 or 55 for device 1 with the id list {5}, as the intake hands it over.
    bool Route(EBinaryPacketType eType, CMessagingConnectionContext* pSource)
    {
        SBinaryPacketFields Packet;
        Packet.m_bptPacketType = eType;
        Packet.m_IdentifierList = {5};
        Packet.m_uiDeviceId = STREAM_DEVICE;
        Packet.m_uiTransferId = 9;
        Packet.m_aui64Values[0] = 4000;
        Packet.m_aui64Values[1] = 2000;
        const uint64_t aui64Offsets[2] = {1000, 3000};
        Packet.m_iNumberListCount = eType == ebptRequest55 ? 2 : 0;
        Packet.m_pNumberList64 = aui64Offsets;
        // Built and parsed back, so that the packet points into received bytes as the intake's do.
        if (!Packet.CreatePacketFromInfo())
            return false;
        m_Bytes.assign(Packet.m_pPacketStart, Packet.m_pPacketStart + Packet.m_iPacketLength);
        SBinaryPacketFields Received;
        if (Received.Parse(m_Bytes.data(), static_cast<int32_t>(m_Bytes.size())) != eppValid)
            return false;
        return m_Manager->HandleDownloadFileBlockRequestPacket(&Received, pSource);
    }
    std::vector<SBinaryPacketFields> Forwarded(std::vector<std::string>& Keep)
    {
        m_Manager->GetManualScheduler()->Poll();
        Keep = m_Sender->Take();
        std::vector<SBinaryPacketFields> Packets(Keep.size());
        for (size_t i = 0; i < Keep.size(); ++i)
            EXPECT_EQ(eppValid, Packets[i].Parse(reinterpret_cast<const uint8_t*>(Keep[i].data()),
                                                 static_cast<int32_t>(Keep[i].size())));
        return Packets;
    }
    std::vector<uint8_t> m_Bytes;
};

TEST_F(FileBlockRoutingTest, RequestsTravelToTheDeviceAndNeverBackToIt)
{
    CMessagingConnectionContext* pRequester = OtherContext();
    for (EBinaryPacketType eType : {ebptRequest33, ebptRequest37, ebptRequest55})
    {
        EXPECT_TRUE(Route(eType, pRequester)) << eType;
        std::vector<std::string> Keep;
        const std::vector<SBinaryPacketFields> Packets = Forwarded(Keep);
        ASSERT_EQ(1u, Packets.size()) << eType;
        const SBinaryPacketFields& P = Packets[0];
        EXPECT_EQ(eType, P.m_bptPacketType);
        // The requester has no monitor channel: 0 goes in front of its route.
        EXPECT_EQ((std::vector<uint32_t>{0, 5}), P.m_IdentifierList);
        EXPECT_EQ(9u, P.m_uiTransferId);
        EXPECT_EQ(static_cast<uint32_t>(STREAM_DEVICE), P.m_uiDeviceId);
        if (eType == ebptRequest55)
        {
            ASSERT_EQ(2, P.m_iNumberListCount);
            EXPECT_EQ(1000u, P.GetNumberList64Item(0));
            EXPECT_EQ(3000u, P.GetNumberList64Item(1));
        }
        else
        {
            EXPECT_EQ(4000u, P.m_aui64Values[0]);
        }
    }
    // From the device's own conversation it goes nowhere; nor for a device nobody serves.
    EXPECT_FALSE(Route(ebptRequest37, m_pDevice));
    std::vector<std::string> Keep;
    EXPECT_TRUE(Forwarded(Keep).empty());
    EXPECT_TRUE(m_OtherSender->Take().empty());
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx::test

// The manager's datagram intake fed hostile datagrams from a few senders, through a listener that
// answers them and without one (a packet found inside a message): garbage, packets of every type,
// packet-stream control packets that open sessions, message fragments that start, reset and end
// traditional sessions, tokens and probes. Nothing may crash, and every pool packet the intake
// takes must be back in the pool once the manager has released everything.
//
// Input: operations, each an operation byte and a datagram:
//   bits 0-1: the sender (one of four ports of one address); bit 2: no listener (null receiver);
//   bit 3: the datagram starts with a valid header ("TVX", the next byte as its type, version 2)
//   and the rest follows; then a 16-bit little-endian length and that many bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "FuzzCheck.h"
#include "FuzzInput.h"
#include "foundation/StreamInterfaces.h"
#include "manager/MessagingProtocolManagement.h"
#include "tests/manager/ManagerTestSupport.h"
#include "transport/PacketsReceiver.h"
#include "transport/PacketsSender.h"

namespace
{

// Sends nothing, and tells the completion handler at once, as a datagram sender does.
class CDroppingSender : public tvx::IPacketsSender
{
public:
    void Disconnect() override {}
    bool SetTarget(const char*, bool, bool, int) override { return true; }
    int Send(const void* pData, int iLength, tvx::IDataTransportHandler* pHandler,
             const tvx::SDatagramParts*) override
    {
        if (pHandler != nullptr)
        {
            pHandler->HandleDataTransport(pData, iLength, 0);
        }
        return iLength;
    }
    const char* GetTargetAddress() override { return "127.0.0.1"; }
    int GetPort() override { return 1; }
    bool IsValid() override { return true; }
};

class CListenerStandIn : public tvx::IPacketsReceiver
{
public:
    void Disconnect() override {}
    tvx::IPacketsSender* CreateSender() override
    {
        return new tvx::AutoDeleteThreadObjectImpl<CDroppingSender>();
    }
    int GetPort() override { return 12655; }
    const char* GetLocalAddress() override { return "127.0.0.1"; }
    const wchar_t* GetInterfaceName() override { return L"lo"; }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize)
{
    static constexpr int POOL_SIZE = 32;
    static constexpr int MAX_OPERATIONS = 64;
    static constexpr int FIRST_SENDER_PORT = 40000;

    tvx::fuzz::CFuzzInput Input(pData, uSize);
    tvx::CStickyPtr<tvx::IPacketsReceiver> Receiver(new tvx::AutoDeleteThreadObjectImpl<CListenerStandIn>());
    tvx::test::CManagerHolder Manager = tvx::test::MakeTestManager(true);
    Manager->SetPacketPoolSize(POOL_SIZE);
    Manager->Start();
    std::vector<uint8_t> Datagram;
    for (int iOperation = 0; iOperation < MAX_OPERATIONS && !Input.Empty(); ++iOperation)
    {
        const uint8_t byOperation = Input.Byte();
        Datagram.clear();
        if ((byOperation & 0x08) != 0)
        {
            Datagram = {'T', 'V', 'X', Input.Byte(), 2};
        }
        size_t uTaken = 0;
        const uint8_t* pBytes = Input.Bytes(Input.Word(), &uTaken);
        Datagram.insert(Datagram.end(), pBytes, pBytes + uTaken);
        Manager->ParsePacket((byOperation & 0x04) != 0 ? nullptr : Receiver.Get(), nullptr, "127.0.0.1",
                             FIRST_SENDER_PORT + (byOperation & 0x03), Datagram.data(),
                             static_cast<int>(Datagram.size()), nullptr);
    }
    Manager->ReleaseAllResources();
    TVX_FUZZ_CHECK(Manager->GetFreeBinaryPackets() == POOL_SIZE);
    return 0;
}

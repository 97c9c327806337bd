// Product binary packets as they arrive from a connection or a datagram: the header parser and
// every typed extractor on what it accepted. The bytes sit in a buffer of exactly their size, so
// any read past them is caught.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "FuzzCheck.h"
#include "protocol/packets/BinaryPacketFields.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize)
{
    if (uSize > (1u << 20))
    {
        return 0;
    }
    std::vector<uint8_t> Bytes(pData, pData + uSize);
    tvx::SBinaryPacketFields Packet;
    int iResult = Packet.Parse(Bytes.data(), static_cast<int32_t>(Bytes.size()));
    if (iResult != tvx::eppValid)
    {
        return 0;
    }
    TVX_FUZZ_CHECK(Packet.m_iPayloadLength >= 0);
    TVX_FUZZ_CHECK(Packet.m_iPayloadLength <= Packet.m_iPacketLength);
    if (Packet.m_iPayloadLength > 0)
    {
        TVX_FUZZ_CHECK(Packet.m_pPayloadPtr >= Bytes.data());
        TVX_FUZZ_CHECK(Packet.m_pPayloadPtr + Packet.m_iPayloadLength <= Bytes.data() + Bytes.size());
    }

    tvx::SMediaPacketDescriptor Media;
    Packet.GetMediaPacketInfo(Media);
    tvx::SPlaybackPacketDescriptor Playback;
    if (Packet.GetIdListMediaInfo(Playback) && Playback.m_uiIdentifierCount > 0)
    {
        TVX_FUZZ_CHECK(Playback.m_uiIdentifierCount <= tvx::MAX_PACKET_IDENTIFIERS);
        volatile uint32_t uiLast = Playback.m_puiIdentifiers[Playback.m_uiIdentifierCount - 1];
        (void)uiLast;
    }
    tvx::SLocationInfo Location;
    Packet.GetLocationInfo(Location);
    tvx::SPlaybackLocationInfo PlaybackLocation;
    if (Packet.GetLocationWithIdList(PlaybackLocation) && PlaybackLocation.m_uiIdentifierCount > 0)
    {
        volatile uint32_t uiLast =
            PlaybackLocation.m_puiIdentifiers[PlaybackLocation.m_uiIdentifierCount - 1];
        (void)uiLast;
    }
    tvx::SBatteryStatus Battery;
    Packet.GetBatteryStatus(Battery);
    tvx::SDevicePacketType36Info Type36;
    if (Packet.GetType36Info(Type36) && Type36.m_byPayloadLength > 0)
    {
        volatile uint8_t byLast = Type36.m_pPayload[Type36.m_byPayloadLength - 1];
        (void)byLast;
    }
    tvx::SMediaResendRequest Resend;
    Packet.GetResendRequest(Resend);
    tvx::SDevicePacketType51Info Type51;
    Packet.GetType51Info(Type51);
    for (int32_t i = -1; i <= Packet.m_iNumberListCount; ++i)
    {
        Packet.GetNumberList32Item(i);
        Packet.GetNumberList64Item(i);
    }

    // A packet kept past its receive buffer gets a copy of its own, byte for byte.
    const int32_t iLength = Packet.m_iPacketLength;
    TVX_FUZZ_CHECK(Packet.EnsureOwnBuffer());
    TVX_FUZZ_CHECK(Packet.m_iPacketLength == iLength);
    TVX_FUZZ_CHECK(std::memcmp(Packet.m_pPacketStart, Bytes.data(), static_cast<size_t>(iLength)) == 0);
    return 0;
}

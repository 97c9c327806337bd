// SBinaryPacketFields: one product binary packet, both its decoded header (one member per header
// field of every packet type) and its bytes; with the records that the typed builders and
// extractors exchange.
//
// Contract: a sender fills the members and calls CreatePacketFromInfo (or a typed builder), which
// lays out the bytes little-endian in the packet's memory block; a receiver calls Parse, which
// reads the given bytes in place (nothing is copied) and fills the members. Parse never reads
// outside the bytes it is given: every field is read only after the length check of its type, and
// every count read from the bytes is checked against the bytes that are really there. A parsed
// packet points into the caller's buffer until EnsureOwnBuffer copies it into its own block.
// Packets lent by a BinaryPacketsPool go back through ReturnToPool, or by themselves when the
// last send of a packet in status "Send Once" completes; a holder that keeps a packet across time
// may return it with the generation it was lent (m_ui64PoolGeneration), so that a late return
// cannot give back a packet lent again to someone else.
//
// Threads: one thread at a time uses a packet, except HandleDataTransport, which may come from
// the thread that finished a send; the status change and the return to the pool run under the
// packet's own lock.
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/MediaPacketDescriptor.h"
#include "foundation/MemBlockPtr.h"
#include "foundation/MutualExclusion.h"
#include "foundation/ReturnablePacket.h"
#include "foundation/StreamInterfaces.h"
#include "protocol/packets/TrailingBuffersProvider.h"

namespace tvx
{

class BinaryPacketsPool;

// The type byte of a packet. Types without a name here are carried with the shapes of their
// neighbours; their meaning belongs to the manager's handlers.
enum EBinaryPacketType : uint32_t
{
    ebptNone = 0,
    ebptVideo = 1,
    ebptAudio = 2,
    ebptValue4 = 4,
    ebptValue5 = 5,
    ebptPlaybackVideo = 6,
    ebptPlaybackAudio = 7,
    ebptValues8 = 8,
    ebptKeepAlive9 = 9,
    ebptConnectionToken = 10,
    ebptKeepAlive11 = 11,
    ebptRawMessage = 13,
    ebptFileBlock = 14,
    ebptDeviceFileBlock = 15,
    ebptDatagramProbe = 16,
    ebptDatagramProbeAnswer = 17,
    ebptMessageFragment = 18,
    ebptLocation = 19,
    ebptSignalQuality = 20,
    ebptAudioOut = 21,
    ebptFileTransferEnd = 22,
    ebptDeviceBlocksMessage = 23,
    ebptBlocksMessage = 24,
    ebptPing = 25,
    ebptPong = 26,
    ebptSatellitesCount = 27,
    ebptBatteryStatus = 28,
    ebptLocationWithTime = 29,
    ebptDeviceValue = 31,
    ebptPlaybackLocation = 32,
    ebptRequest33 = 33,
    ebptChannelRates = 34,
    ebptLocationExtended = 35,
    ebptDeviceReport36 = 36,
    ebptRequest37 = 37,
    ebptPlaybackEndOfStream = 38,
    ebptEcgStream = 39,
    ebptMediaPosition40 = 40,
    ebptResendRequest = 41,
    ebptDiagnosticStream = 42,
    ebptDeviceReport43 = 43,
    ebptStreamData = 44,
    ebptStreamAck = 45,
    ebptStreamReset = 46,
    ebptStreamClientStart = 47,
    ebptStreamServerStart = 48,
    ebptStreamEnd = 49,
    ebptVideoOut = 50,
    ebptDeviceReport51 = 51,
    ebptTemperature = 52,
    ebptStreamMultiAck = 53,
    ebptStreamFeatures = 54,
    ebptRequest55 = 55,
    ebptStreamAlive = 62,
    ebptSerialPort = 63,
    ebptSerialPortOut = 64,
    ebptRequest65 = 65,
    ebptRequest66 = 66,
    ebptEthernet = 68,
};

// Where a packet stands between the pool, its owner and its senders.
enum EBinaryPacketStatus : uint32_t
{
    eppsAvailable = 0,    // "Avail": in the pool, free
    eppsLocked = 1,       // "Lock": taken by an owner
    eppsSendReserved = 2, // "Send Res.": being sent, kept by the owner afterwards
    eppsSendOnce = 3,     // "Send Once": being sent, back to the pool after the last send
    eppsReserved = 4,     // "Reserved": sent and kept by its owner
};

// The name a pool page and the pool's log records show for a status ("?" for a bad value).
const char* GetPacketPoolStatusName(uint32_t uiStatus);

// Results of SBinaryPacketFields::Parse.
enum EPacketParseResult : int
{
    eppValid = 0,
    eppTooShort = 1,
    eppWrongMagic = 2,
    eppWrongVersion = 3,
    eppShorterThanHeader = 4,
    eppBadIdentifierList = 5,
    eppUnknownType = 6,
    eppPayloadLengthMismatch = 7,
    eppShorterThanIdentifierHeader = 8,
};

constexpr uint8_t BINARY_PACKET_VERSION = 2;
// The most identifiers a packet's identifier list may carry.
constexpr uint32_t MAX_PACKET_IDENTIFIERS = 50;
// A stream Data packet's header: base (5), session (1), packet number (4), payload length (2).
constexpr int32_t STREAM_DATA_HEADER_BYTES = 12;
// The largest stream Data payload this system sends and takes (peers may agree on less): the
// largest IPv4 UDP payload (65,507) less the Data header, which a route of a large MTU (loopback)
// carries whole; and the buffer a pool entry grows to, once, for a packet or datagram longer than
// its own buffer (ReserveBuffer).
constexpr int32_t MAX_STREAM_FRAME_SIZE = 65495;
constexpr int32_t LARGE_PACKET_BUFFER_SIZE = STREAM_DATA_HEADER_BYTES + MAX_STREAM_FRAME_SIZE;

// Location flags the builders and parser look at.
constexpr uint32_t LOCATION_FLAG_HAS_TIME = 0x02;
constexpr uint32_t LOCATION_FLAG_HAS_SATELLITES = 0x04;
constexpr uint32_t LOCATION_FLAG_FROM_PACKET = 0x08;
constexpr uint32_t LOCATION_FLAG_HAS_EXTRA_VALUE = 0x10;

// Fragment flags of datagram message packets (type 18).
constexpr uint32_t FRAGMENT_FLAG_SESSION_START = 0x01;
constexpr uint32_t FRAGMENT_FLAG_SESSION_END = 0x02;
constexpr uint32_t FRAGMENT_FLAG_SERIAL_VALID = 0x04;
constexpr uint32_t FRAGMENT_FLAG_ACK_VALID = 0x08;
constexpr uint32_t FRAGMENT_FLAG_RESET = 0x10;
constexpr uint32_t FRAGMENT_FLAG_MORE_FRAGMENTS = 0x20;

// Played-back media for the requesters in the identifier list.
struct SPlaybackPacketDescriptor : SMediaPacketDescriptor
{
    uint32_t m_uiIdentifierCount = 0;
    // Builders read m_uiIdentifierCount identifiers here; the extractor points it into the
    // packet's own list.
    const uint32_t* m_puiIdentifiers = nullptr;
    uint32_t m_uiPlaybackValue1 = 0;
    uint32_t m_uiPlaybackValue2 = 0;
    uint32_t m_uiPlaybackValue3 = 0;
    uint32_t m_uiPlaybackValue4 = 0;
};

struct SLocationInfo
{
    uint32_t m_uiDeviceId = 0;
    uint32_t m_uiFlags = 0;
    uint32_t m_uiSatellitesCount = 0;
    uint32_t m_uiExtraValue = 0;
    double m_dLatitude = 0;
    double m_dLongitude = 0;
    double m_dAltitude = 0;
    uint64_t m_ui64Time = 0;
    // -1 when cleared.
    int32_t m_iExtraIndex = -1;
    uint32_t m_uiReserved = 0;
};

struct SPlaybackLocationInfo : SLocationInfo
{
    uint32_t m_uiIdentifierCount = 0;
    const uint32_t* m_puiIdentifiers = nullptr;
    uint32_t m_uiChannelValue = 0;
    uint32_t m_uiPlaybackValue = 0;
    // 1 a local device handler, 2 a monitor.
    uint8_t m_byDestinationKind = 0;
};

struct SBatteryStatus
{
    uint32_t m_uiDeviceId = 0;
    uint32_t m_uiFlags = 0;
    uint32_t m_uiMinutes = 0;
    double m_dVoltage = 0;
    // 0 to 1.
    double m_dChargePart = 0;
};

struct SMediaResendRequest
{
    uint32_t m_uiDeviceId = 0;
    int32_t m_iMediaType = 0;
    int32_t m_iChannelIndex = 0;
    uint32_t m_uiFirstMissingSequence = 0;
    uint32_t m_uiMissingCount = 0;
};

struct SDevicePacketType36Info
{
    uint32_t m_uiDeviceId = 0;
    uint32_t m_uiFlags = 0;
    uint32_t m_uiValue = 0;
    uint8_t m_byB0 = 0;
    uint8_t m_byB1 = 0;
    uint8_t m_byB2 = 0;
    uint8_t m_byB3 = 0;
    uint8_t m_byPayloadLength = 0;
    const uint8_t* m_pPayload = nullptr;
};

struct SDevicePacketType51Info
{
    uint32_t m_uiDeviceId = 0;
    uint16_t m_usValueA = 0;
    uint16_t m_usValueB = 0;
    uint32_t m_uiPresent = 0;
};

struct SBinaryPacketFields : public IDataTransportHandler,
                             public ITrailingBuffersProvider,
                             public IReturnablePacket
{
    SBinaryPacketFields();
    ~SBinaryPacketFields() override;
    SBinaryPacketFields(const SBinaryPacketFields&) = delete;
    SBinaryPacketFields& operator=(const SBinaryPacketFields&) = delete;

    // Every header member 0, version 2, payload inline, no bytes, no handler, no pool; frees
    // what the memory block held. The pool runs it on every entry it (re)builds.
    void Clear();
    // Valid off, notify-after-transport off, payload inline, payload length 0, no handler. Inline:
    // every return to the pool runs it.
    void ResetPayloadState()
    {
        m_bValid = false;
        m_bNotifyAfterTransport = false;
        m_bPayloadInline = true;
        m_iPayloadLength = 0;
        m_pCompletionHandler = nullptr;
    }

    // Header length of the current type with the current identifier and number-list counts.
    int32_t GetHeaderLength() const;
    // Header length plus the inline payload; also stored in m_iPacketLength.
    int32_t ComputePacketLength();
    bool CreatePacketFromInfo();
    // Builds this packet (number, payload pointer and length set) as a stream Data packet with
    // the header of Template, a stream Data packet built in full: only the number and the payload
    // length are written. Cheaper than CreatePacketFromInfo for the packets of one write.
    bool CreateStreamDataFrom(const SBinaryPacketFields& Template);
    bool PutInfoInPacket(bool bCopyPayload);
    // Rewrites the header of a packet already built after header members changed.
    bool UpdatePacketHeader(bool bCopyPayload);
    // EPacketParseResult.
    int Parse(const uint8_t* pBytes, int32_t iLength);
    bool EnsureOwnBuffer();
    // Makes the packet's block hold iBytes, keeping its bytes. A pool entry's buffer that must grow
    // for at most LARGE_PACKET_BUFFER_SIZE bytes grows to that at once, so that the entry
    // allocates once however its stream packets and received datagrams grow, and keeps that
    // buffer for its later lends (until the pool is rebuilt). The block's data (it may have
    // moved), or null when memory is short.
    uint8_t* ReserveBuffer(int32_t iBytes);
    // The packet's block as the buffer a datagram of *piSize bytes (0: of a length not known yet)
    // is received into, grown (ReserveBuffer) when the datagram is longer than the block and at
    // most LARGE_PACKET_BUFFER_SIZE; *piSize becomes the usable size, never more than asked for.
    // Null when the packet has no memory.
    uint8_t* PrepareReceiveBuffer(int* piSize);

    // Typed builders.
    bool CreateMediaPacket(const SMediaPacketDescriptor& Descriptor);
    bool CreateIdListMediaPacket(const SPlaybackPacketDescriptor& Descriptor);
    bool CreateLocationPacket(const SLocationInfo& Location);
    bool CreateLocationPacketWithIdList(const SPlaybackLocationInfo& Location);
    bool CreateSignalQualityPacket(uint32_t uiDeviceId, uint32_t uiQuality);
    bool CreateSatellitesCountPacket(uint32_t uiDeviceId, uint32_t uiCount);
    bool CreateBatteryStatusPacket(const SBatteryStatus& Status);
    bool CreateResendRequestPacket(const SMediaResendRequest& Request);
    bool CreateConnectionTokenPacket(uint32_t uiToken);
    bool CreateRawMessagePacket(const uint8_t* pPayload, int32_t iLength);
    bool CreateMessageFragmentPacket(const uint8_t* pPayload, int32_t iLength, uint32_t uiFragmentFlags,
                                     uint32_t uiSerialNumber, uint32_t uiAckSerialNumber);

    // Typed extractors; false (and nothing filled, unless said) when the type is not theirs.
    bool GetMediaPacketInfo(SMediaPacketDescriptor& Descriptor) const;
    bool GetIdListMediaInfo(SPlaybackPacketDescriptor& Descriptor) const;
    // Does not test the type.
    bool GetLocationInfo(SLocationInfo& Location) const;
    bool GetLocationWithIdList(SPlaybackLocationInfo& Location) const;
    bool GetBatteryStatus(SBatteryStatus& Status) const;
    bool GetType36Info(SDevicePacketType36Info& Info) const;
    bool GetResendRequest(SMediaResendRequest& Request) const;
    bool GetType51Info(SDevicePacketType51Info& Info) const;

    // Item i of the number list of type 53 (32-bit) or 55 (64-bit); 0 outside the list.
    uint32_t GetNumberList32Item(int32_t i) const;
    uint64_t GetNumberList64Item(int32_t i) const;

    // IDataTransportHandler: one send of this packet finished.
    bool HandleDataTransport(const void* pBlock, int iLength, int iResult) override;
    // iSends sends of this packet finished alike, as that many HandleDataTransport calls would
    // report them, in one hold of the packet's lock; true when the last pending send was among them.
    bool HandleDataTransports(const void* pBlock, int iLength, int iResult, int32_t iSends);
    // ITrailingBuffersProvider: buffer 1 is the payload when it is not inline.
    bool GetTrailingBuffer(int iIndex, const uint8_t** ppBuffer, int32_t* piLength) override;
    // IReturnablePacket.
    void ReturnToPool() override;
    // Returns the packet only while it is still out on lend ui64Generation.
    void ReturnToPool(uint64_t ui64Generation);

    CMutualExclusion& GetLock() { return m_Lock; }

    EBinaryPacketType m_bptPacketType;
    EBinaryPacketStatus m_ppsPoolStatus;
    bool m_bValid;
    bool m_bPayloadInline;
    bool m_bInTransit;
    bool m_bNotifyAfterTransport;
    std::vector<uint32_t> m_IdentifierList;
    IDataTransportHandler* m_pCompletionHandler;
    CMutualExclusion m_Lock;

    uint32_t m_uiDeviceId;
    // Types 4, 5 and 31.
    uint32_t m_uiValue;
    // Also the serial of type 18, the packet number of stream packets, the sequence of 40/41.
    uint32_t m_uiSequenceNumber;
    // Also the channel value of type 32, the video channel of 34, value A of 51, the 16-bit
    // value of 65/66.
    uint32_t m_uiChannelIndex;
    // Media, location, fragment, battery or stream feature flags.
    uint32_t m_uiFlags;
    uint32_t m_uiPlaybackValue1;
    uint32_t m_uiPlaybackValue2;
    // Only the low 32 bits travel.
    uint64_t m_ui64PlaybackValue3;
    uint32_t m_uiPlaybackValue4;
    uint32_t m_uiConnectionToken;
    uint32_t m_uiCrc32;
    // Also the request identifier of types 25, 26, 33, 37, 55, 65 and 66.
    uint32_t m_uiTransferId;
    uint32_t m_uiAckSerialNumber;
    uint32_t m_uiSatellitesCount;
    // Items of the number list of type 53 or 55.
    int32_t m_iNumberListCount;
    // Further 32-bit values: [0] minutes (28), parameter set (34), extra value (35), missing
    // count (41), frames (47/48), value B (51), value A (8); [1] rate A (34), frame size
    // (47/48), value B (8); [2] rate B (34), value C (8).
    uint32_t m_auiValues[8];
    // Number lists: before building, the sender's own array of native values; after Parse,
    // the little-endian items inside the received bytes (read them with GetNumberList*Item).
    const void* m_pNumberList32;
    const void* m_pNumberList64;
    uint8_t m_byVersion;
    uint8_t m_bySignalQuality;
    // The single bytes B0 to B3 of type 36.
    uint8_t m_abyType36Bytes[4];
    uint8_t m_byStreamSession;
    uint64_t m_ui64FileSize;
    uint64_t m_ui64FileOffset;
    // Also the time of types 29, 32, 35 and 40.
    uint64_t m_ui64Timestamp;
    // Values D, E, F of type 8; A, B of types 33 and 37.
    uint64_t m_aui64Values[3];
    double m_dLatitude;
    double m_dLongitude;
    double m_dAltitude;
    double m_dVoltage;
    double m_dChargePart;
    uint8_t m_byDestinationKind;
    uint8_t m_byMediaType;

    uint8_t* m_pPacketStart;
    int32_t m_iPacketLength;
    const uint8_t* m_pPayloadPtr;
    int32_t m_iPayloadLength;
    int32_t m_iSendCount;
    CMemBlockPtr m_MemBlock;
    int32_t m_iPendingSends;
    int32_t m_iLastSendResult;
    BinaryPacketsPool* m_pOwningPool;
    // The lend of the owning pool the packet is out on; set by the pool.
    uint64_t m_ui64PoolGeneration;

private:
    // PutInfoInPacket without a frame of its own, for CreatePacketFromInfo, whose frame registers what
    // PutInfoInPacket's would.
    bool WriteInfo(bool bCopyPayload);
    bool AppendPayload(uint8_t*& pCursor, bool bCopyPayload);
    bool CopyIdentifiers(uint32_t uiCount, const uint32_t* puiIdentifiers);
};

} // namespace tvx

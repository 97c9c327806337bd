/*
 * Converts between the fields of a packet object and its bytes on the wire. One template lists the
 * fields of each type in order and runs with a writing or a reading cursor, so both directions
 * share a layout; a separate table of header lengths must agree with it. Building goes from a
 * Create method, which fills fields, through CreatePacketFromInfo, which sizes the buffer, to the
 * writer. Parse checks lengths first, then reads, leaving payload and number lists as pointers
 * into the given bytes. The Get methods hand parsed fields out, and the transport callbacks count
 * finished sends and settle the pool status.
 */
#include "protocol/packets/BinaryPacketFields.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "foundation/ByteOrder.h"
#include "foundation/MutualExclusionLock.h"
#include "foundation/StateScope.h"
#include "protocol/packets/BinaryPacketsPool.h"

namespace tvx
{

namespace
{

// Three magic bytes, the type and the version. The lengths in HeaderLengthOf include them.
constexpr int32_t BASE_HEADER_LENGTH = 5;
// 5 base bytes, four 4-byte fields, a 4-byte payload length and an 8-byte timestamp make 33. The
// media fast paths use this constant without a table lookup, so it has to change together with
// SyncMediaHeader.
constexpr int32_t MEDIA_HEADER_LENGTH = 33;
// A stream Data header: base, session (1), packet number (4), payload length (2).
constexpr int32_t STREAM_DATA_NUMBER_OFFSET = BASE_HEADER_LENGTH + 1;
// The offsets work out to 6 for the number, 10 for the payload length and 12 for the payload, as
// in case 44 of SyncFields. CreateStreamDataFrom patches bytes at these places.
constexpr int32_t STREAM_DATA_PAYLOAD_LENGTH_OFFSET = STREAM_DATA_NUMBER_OFFSET + 4;
constexpr int32_t STREAM_DATA_HEADER_LENGTH = STREAM_DATA_PAYLOAD_LENGTH_OFFSET + 2;
static_assert(STREAM_DATA_HEADER_LENGTH == STREAM_DATA_HEADER_BYTES);
// The largest int32_t, so that a coordinate at the end of its range, 90 or 180 degrees, maps to
// the end of the signed range.
constexpr double COORDINATE_SCALE = 2147483647.0;

// These types share the 33-byte header and take the fast paths BuildMediaPacket and
// ParseMediaPacket. A type added here also gets a payload through HasPayload and no longer reaches
// the switches in HeaderLengthOf and SyncFields.
bool IsMediaType(uint32_t uiType)
{
    switch (uiType)
    {
        case 1:
        case 2:
        case 21:
        case 39:
        case 42:
        case 50:
        case 52:
        case 63:
        case 64:
        case 68:
            return true;
        default:
            return false;
    }
}

// For these types Parse reads the identifier count at byte 5 before it can know the header length,
// so the list has to be the first field after the base header in SyncFields.
bool HasIdentifierList(uint32_t uiType)
{
    switch (uiType)
    {
        case 6:
        case 7:
        case 15:
        case 22:
        case 23:
        case 32:
        case 33:
        case 37:
        case 38:
        case 55:
        case 65:
        case 66:
            return true;
        default:
            return false;
    }
}

// Names the types whose layout holds a payload length. The answer decides whether
// ComputePacketLength counts the payload, whether WriteInfo appends it and whether Parse accepts
// bytes after the header, so all three go wrong together if a type is missing here.
bool HasPayload(uint32_t uiType)
{
    if (IsMediaType(uiType))
    {
        return true;
    }
    switch (uiType)
    {
        case 6:
        case 7:
        case 38:
        case 13:
        case 14:
        case 15:
        case 18:
        case 25:
        case 26:
        case 36:
        case 44:
        case 65:
        case 66:
            return true;
        default:
            return false;
    }
}

// Header length of a type with n identifiers and k number-list items; bKnown tells whether the
// type has a layout of its own (unknown types are a bare 5-byte header).
int64_t HeaderLengthOf(uint32_t uiType, int64_t n, int64_t k, bool* pbKnown = nullptr)
{
    bool bKnown = true;
    int64_t iLength = BASE_HEADER_LENGTH;
    if (IsMediaType(uiType))
    {
        iLength = MEDIA_HEADER_LENGTH;
    }
    else
    {
        switch (uiType)
        {
            case 4:
            case 5:
            case 10:
            case 24:
            case 43:
                iLength = 9;
                break;
            case 6:
            case 7:
            case 38:
                // 5 base bytes, 4 for the count, 4 per identifier, 16 for the playback values and
                // 28 for the media fields. Three identifiers give 65.
                iLength = 53 + 4 * n;
                break;
            case 8:
                iLength = 45;
                break;
            case 9:
            case 11:
            case 16:
            case 17:
                iLength = 5;
                break;
            case 13:
                iLength = 7;
                break;
            case 14:
            case 19:
            case 28:
                iLength = 25;
                break;
            case 15:
                // 9 + 4n up to the end of the list, 12 for file size and device, 20 for the file
                // block.
                iLength = 41 + 4 * n;
                break;
            case 18:
            case 41:
                iLength = 19;
                break;
            case 20:
                iLength = 10;
                break;
            case 22:
            case 23:
                iLength = 17 + 4 * n;
                break;
            case 25:
            case 26:
            case 27:
            case 31:
            case 51:
                iLength = 13;
                break;
            case 29:
                iLength = 37;
                break;
            case 32:
                // 9 + 4n up to the end of the list, 8 for the timestamp, 20 for the location and 4
                // + 4 + 1 for the last three fields.
                iLength = 46 + 4 * n;
                break;
            case 33:
                iLength = 33 + 4 * n;
                break;
            case 34:
                iLength = 29;
                break;
            case 35:
                iLength = 41;
                break;
            case 36:
                iLength = 22;
                break;
            case 37:
                iLength = 25 + 4 * n;
                break;
            case 40:
                iLength = 23;
                break;
            case 44:
                iLength = 12;
                break;
            case 45:
            case 47:
            case 48:
            case 54:
                iLength = 10;
                break;
            case 46:
            case 49:
            case 62:
                iLength = 6;
                break;
            case 53:
                // 5 base bytes, 1 for the session, 2 for the count and 4 for each number: five
                // numbers make 28.
                iLength = 8 + 4 * k;
                break;
            case 55:
                // Both lists vary here: two identifiers and three numbers give 19 + 8 + 24 = 51.
                iLength = 19 + 4 * n + 8 * k;
                break;
            case 65:
            case 66:
                iLength = 23 + 4 * n;
                break;
            default:
                // The 5 bytes set at the top remain the result, so an unknown type passes the
                // length check in Parse and is then reported as unknown rather than as too short.
                bKnown = false;
                break;
        }
    }
    if (pbKnown != nullptr)
    {
        *pbKnown = bKnown;
    }
    return iLength;
}

// Double to integer conversions truncate toward zero; values beyond the target range saturate
// instead of wrapping, and NaN becomes 0.
int32_t TruncateToInt32(double dValue)
{
    // NaN has to be caught first: it fails both comparisons below, and converting it to an integer
    // is undefined.
    if (std::isnan(dValue))
    {
        return 0;
    }
    // The bounds are tested on the double, because a cast from outside the target range is
    // undefined. 3e9 becomes 2147483647 and -1.9 becomes -1.
    if (dValue >= 2147483647.0)
    {
        return std::numeric_limits<int32_t>::max();
    }
    if (dValue <= -2147483648.0)
    {
        return std::numeric_limits<int32_t>::min();
    }
    return static_cast<int32_t>(dValue);
}

// The unsigned counterpart, used for Scaled fields: -5 gives 0, 7500.9 gives 7500 and 5e9 gives
// 4294967295.
uint32_t TruncateToUInt32(double dValue)
{
    if (std::isnan(dValue) || dValue <= 0)
    {
        return 0;
    }
    if (dValue >= 4294967295.0)
    {
        return std::numeric_limits<uint32_t>::max();
    }
    return static_cast<uint32_t>(dValue);
}

// Lays fields out little-endian. The header length was computed beforehand, so the writer only
// refuses values that its field cannot hold (a payload length too large for its width).
class CFieldWriter
{
public:
    // The buffer must already have the computed header length, as the writer keeps no end pointer.
    // The methods take non-const references so that SyncFields can call writer and reader alike;
    // the writer leaves the values unchanged.
    explicit CFieldWriter(uint8_t* p)
        : m_p(p)
    {
    }

    void U8(uint8_t& uiValue) { *m_p++ = uiValue; }
    // Keeps the low byte of a field that is wider in memory than on the wire: 300 goes out as 44.
    void U8Of32(uint32_t& uiValue) { *m_p++ = static_cast<uint8_t>(uiValue); }
    // Keeps the low 16 bits: 70000 goes out as 4464.
    void U16Of32(uint32_t& uiValue)
    {
        WriteUInt16LE(m_p, static_cast<uint16_t>(uiValue));
        m_p += 2;
    }
    void U32(uint32_t& uiValue)
    {
        WriteUInt32LE(m_p, uiValue);
        m_p += 4;
    }
    // Drops the upper half of the value, which the reader later fills with zeros.
    void U32Of64(uint64_t& uiValue)
    {
        WriteUInt32LE(m_p, static_cast<uint32_t>(uiValue));
        m_p += 4;
    }
    void U64(uint64_t& uiValue)
    {
        WriteUInt64LE(m_p, uiValue);
        m_p += 8;
    }
    // Maps -dRange to dRange onto the signed 32-bit range: latitude 45 of 90 gives half of
    // 2147483647, truncated to 1073741823. A negative result travels as two's complement, and a
    // value outside the range saturates.
    void Coordinate(double& dValue, double dRange)
    {
        WriteUInt32LE(m_p, static_cast<uint32_t>(TruncateToInt32(dValue / dRange * COORDINATE_SCALE)));
        m_p += 4;
    }
    // Stored in signed tenths: 123.45 becomes 1234 and is read back as 123.4.
    void Altitude(double& dValue)
    {
        WriteUInt32LE(m_p, static_cast<uint32_t>(TruncateToInt32(dValue * 10.0)));
        m_p += 4;
    }
    // Meant for quantities that are not negative, as anything below 0 is stored as 0.
    void Scaled(double& dValue, double dFactor)
    {
        WriteUInt32LE(m_p, TruncateToUInt32(dValue * dFactor));
        m_p += 4;
    }
    // Refuses a length that does not fit, since a cut one would not match the payload that
    // follows; width 2 takes up to 65535. Width 4 is left out of the shift, which would be
    // undefined at 32 bits, and any non-negative int32_t fits it anyway.
    bool PayloadLength(int32_t& iLength, int iWidth)
    {
        if (iLength < 0 || (iWidth < 4 && iLength >= (1 << (8 * iWidth))))
        {
            return false;
        }
        if (iWidth == 1)
        {
            *m_p = static_cast<uint8_t>(iLength);
        }
        else if (iWidth == 2)
        {
            WriteUInt16LE(m_p, static_cast<uint16_t>(iLength));
        }
        else
        {
            WriteUInt32LE(m_p, static_cast<uint32_t>(iLength));
        }
        m_p += iWidth;
        return true;
    }
    // No limit is checked here: CreatePacketFromInfo refuses lists over MAX_PACKET_IDENTIFIERS
    // before the buffer is sized. The constant result matches the reader's signature.
    bool IdentifierList(std::vector<uint32_t>& List)
    {
        WriteUInt32LE(m_p, static_cast<uint32_t>(List.size()));
        m_p += 4;
        for (uint32_t uiIdentifier : List)
        {
            WriteUInt32LE(m_p, uiIdentifier);
            m_p += 4;
        }
        return true;
    }
    bool NumberList(int32_t& iCount, const void*& pList, int iItemWidth)
    {
        // The count travels in 16 bits, so more than 65535 items are refused, before a byte is
        // written.
        if (iCount < 0 || iCount > 0xFFFF || (iCount > 0 && pList == nullptr))
        {
            return false;
        }
        WriteUInt16LE(m_p, static_cast<uint16_t>(iCount));
        m_p += 2;
        const uint8_t* pItems = static_cast<const uint8_t*>(pList);
        for (int32_t i = 0; i < iCount; ++i)
        {
            if (iItemWidth == 4)
            {
                uint32_t uiItem;
                // The list may point into received bytes at any alignment, so each item is copied
                // instead of being read through a cast pointer.
                std::memcpy(&uiItem, pItems + 4 * i, 4);
                WriteUInt32LE(m_p, uiItem);
            }
            else
            {
                uint64_t uiItem;
                std::memcpy(&uiItem, pItems + 8 * i, 8);
                WriteUInt64LE(m_p, uiItem);
            }
            m_p += iItemWidth;
        }
        return true;
    }

    // One past the last byte written. The payload starts here, and WriteInfo compares the final
    // position with the planned length.
    uint8_t* Position() const { return m_p; }

private:
    uint8_t* m_p;
};

// Reads fields in place. Parse checks the header length (with its counts) before reading, and
// the reader checks every step against the end all the same.
class CFieldReader
{
public:
    CFieldReader(const uint8_t* p, const uint8_t* pEnd)
        : m_p(p)
        , m_pEnd(pEnd)
    {
    }

    // As in the other field readers, Take moves the cursor first, so the value lies just behind
    // it. If the input is too short, the field keeps its old value and m_bFailed records the
    // failure.
    void U8(uint8_t& uiValue)
    {
        if (Take(1))
        {
            uiValue = m_p[-1];
        }
    }
    void U8Of32(uint32_t& uiValue)
    {
        if (Take(1))
        {
            uiValue = m_p[-1];
        }
    }
    void U16Of32(uint32_t& uiValue)
    {
        if (Take(2))
        {
            uiValue = ReadUInt16LE(m_p - 2);
        }
    }
    void U32(uint32_t& uiValue)
    {
        if (Take(4))
        {
            uiValue = ReadUInt32LE(m_p - 4);
        }
    }
    // The wire holds 32 bits, so the upper half is 0 after reading.
    void U32Of64(uint64_t& uiValue)
    {
        if (Take(4))
        {
            uiValue = ReadUInt32LE(m_p - 4);
        }
    }
    void U64(uint64_t& uiValue)
    {
        if (Take(8))
        {
            uiValue = ReadUInt64LE(m_p - 8);
        }
    }
    // Inverse of the writer: the cast to int32_t restores the sign before scaling. 1073741823 with
    // range 90 comes back just under 45; one step is about 0.00000004 degrees.
    void Coordinate(double& dValue, double dRange)
    {
        if (Take(4))
        {
            dValue = static_cast<int32_t>(ReadUInt32LE(m_p - 4)) / COORDINATE_SCALE * dRange;
        }
    }
    void Altitude(double& dValue)
    {
        if (Take(4))
        {
            dValue = static_cast<int32_t>(ReadUInt32LE(m_p - 4)) / 10.0;
        }
    }
    void Scaled(double& dValue, double dFactor)
    {
        if (Take(4))
        {
            dValue = ReadUInt32LE(m_p - 4) / dFactor;
        }
    }
    bool PayloadLength(int32_t& iLength, int iWidth)
    {
        if (!Take(iWidth))
        {
            return false;
        }
        const uint8_t* p = m_p - iWidth;
        // Widths other than 1 and 2 are read as four bytes, so callers must pass 1, 2 or 4.
        uint32_t uiLength = iWidth == 1 ? p[0] : iWidth == 2 ? ReadUInt16LE(p) : ReadUInt32LE(p);
        // A declared length beyond what a packet can hold never matches the bytes that follow.
        iLength = uiLength > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())
                      ? -1
                      : static_cast<int32_t>(uiLength);
        return true;
    }
    bool IdentifierList(std::vector<uint32_t>& List)
    {
        List.clear();
        if (!Take(4))
        {
            return false;
        }
        uint32_t uiCount = ReadUInt32LE(m_p - 4);
        // The count is tested against the limit and the bytes left before the loop starts, so a
        // huge count from the wire adds nothing to the list.
        if (uiCount > MAX_PACKET_IDENTIFIERS || static_cast<size_t>(m_pEnd - m_p) < 4 * size_t{uiCount})
        {
            m_bFailed = true;
            return false;
        }
        for (uint32_t i = 0; i < uiCount; ++i)
        {
            List.push_back(ReadUInt32LE(m_p + 4 * i));
        }
        m_p += 4 * size_t{uiCount};
        return true;
    }
    // The items are not copied: pList points at the little-endian bytes inside the packet,
    // possibly unaligned, and lives only as long as they do. GetNumberList32Item and
    // GetNumberList64Item decode single items. On failure both outputs keep their old values.
    bool NumberList(int32_t& iCount, const void*& pList, int iItemWidth)
    {
        if (!Take(2))
        {
            return false;
        }
        uint32_t uiCount = ReadUInt16LE(m_p - 2);
        if (!Take(size_t{uiCount} * iItemWidth))
        {
            return false;
        }
        iCount = static_cast<int32_t>(uiCount);
        pList = m_p - size_t{uiCount} * iItemWidth;
        return true;
    }

    bool Failed() const { return m_bFailed; }

private:
    // Bounds check for the field reads. A failure sticks: a smaller field that would still fit is
    // refused too, because its position would no longer be right.
    bool Take(size_t uCount)
    {
        if (m_bFailed || static_cast<size_t>(m_pEnd - m_p) < uCount)
        {
            m_bFailed = true;
            return false;
        }
        m_p += uCount;
        return true;
    }

    const uint8_t* m_p;
    const uint8_t* m_pEnd;
    bool m_bFailed = false;
};

// Inlined into every caller: media packets are built and parsed by the thousand per second.
template <typename TCursor>
[[gnu::always_inline]] inline void SyncMediaHeader(SBinaryPacketFields& Packet, TCursor& Cursor,
                                                   int32_t& iPayloadLength, bool& bOk)
{
    Cursor.U32(Packet.m_uiDeviceId);
    Cursor.U32(Packet.m_uiChannelIndex);
    Cursor.U32(Packet.m_uiSequenceNumber);
    Cursor.U32(Packet.m_uiFlags);
    // The call stands before the && so that the cursor moves past this field even when an earlier
    // step has failed.
    bOk = Cursor.PayloadLength(iPayloadLength, 4) && bOk;
    Cursor.U64(Packet.m_ui64Timestamp);
}

// The 20 bytes of a location: flags, device, latitude, longitude, altitude.
template <typename TCursor>
void SyncLocation(SBinaryPacketFields& Packet, TCursor& Cursor)
{
    Cursor.U32(Packet.m_uiFlags);
    Cursor.U32(Packet.m_uiDeviceId);
    // Latitude spans 90 degrees either way and longitude 180, so the same 32 bits resolve latitude
    // twice as finely.
    Cursor.Coordinate(Packet.m_dLatitude, 90.0);
    Cursor.Coordinate(Packet.m_dLongitude, 180.0);
    Cursor.Altitude(Packet.m_dAltitude);
}

// The 20 bytes of a file block: transfer, offset, CRC-32, payload length.
template <typename TCursor>
void SyncFileBlock(SBinaryPacketFields& Packet, TCursor& Cursor, int32_t& iPayloadLength, bool& bOk)
{
    Cursor.U32(Packet.m_uiTransferId);
    Cursor.U64(Packet.m_ui64FileOffset);
    Cursor.U32(Packet.m_uiCrc32);
    bOk = Cursor.PayloadLength(iPayloadLength, 4) && bOk;
}

// Unknown is kept apart from failed: WriteInfo lets an unknown type go out as a bare base header,
// while Parse reports it with its own code.
enum ESyncResult
{
    esrDone,
    esrUnknownType,
    esrFailed,
};

// One description of every type's fields in wire order, run by the writer and by the reader.
template <typename TCursor>
ESyncResult SyncFields(SBinaryPacketFields& P, TCursor& C, int32_t& iPayloadLength)
{
    // Carries the results of lists and payload lengths. Plain fields report nothing: the writer
    // cannot fail on them, and the reader remembers it in Failed(), which callers have to ask as
    // well.
    bool bOk = true;
    uint32_t uiType = P.m_bptPacketType;
    if (IsMediaType(uiType))
    {
        SyncMediaHeader(P, C, iPayloadLength, bOk);
        return bOk ? esrDone : esrFailed;
    }
    switch (uiType)
    {
        // Type 31 is the layout of types 4 and 5 with a device in front, 13 bytes instead of 9.
        // The order of the calls is the wire format, here and in the other cases, and each byte
        // has to be counted in HeaderLengthOf.
        case 4:
        case 5:
        case 31:
            if (uiType == 31)
            {
                C.U32(P.m_uiDeviceId);
            }
            C.U32(P.m_uiValue);
            break;
        case 6:
        case 7:
        case 38:
            bOk = C.IdentifierList(P.m_IdentifierList);
            // The third playback value is the first on the wire, and only its low 32 bits travel.
            C.U32Of64(P.m_ui64PlaybackValue3);
            C.U32(P.m_uiPlaybackValue1);
            C.U32(P.m_uiPlaybackValue2);
            C.U32(P.m_uiPlaybackValue4);
            // The same 28 bytes as in a media packet follow the playback values. bOk brings in the
            // list's result and comes back combined with that of the payload length.
            SyncMediaHeader(P, C, iPayloadLength, bOk);
            break;
        case 8:
            C.U32(P.m_uiFlags);
            C.U32(P.m_auiValues[0]);
            C.U32(P.m_auiValues[1]);
            C.U32(P.m_auiValues[2]);
            C.U64(P.m_aui64Values[0]);
            C.U64(P.m_aui64Values[1]);
            C.U64(P.m_aui64Values[2]);
            break;
        case 9:
        case 11:
        case 16:
        case 17:
            break;
        case 10:
            C.U32(P.m_uiConnectionToken);
            break;
        case 13:
            bOk = C.PayloadLength(iPayloadLength, 2);
            break;
        case 14:
            SyncFileBlock(P, C, iPayloadLength, bOk);
            break;
        case 15:
            bOk = C.IdentifierList(P.m_IdentifierList);
            C.U64(P.m_ui64FileSize);
            C.U32(P.m_uiDeviceId);
            SyncFileBlock(P, C, iPayloadLength, bOk);
            break;
        case 18:
            C.U32(P.m_uiFlags);
            C.U32(P.m_uiSequenceNumber);
            C.U32(P.m_uiAckSerialNumber);
            bOk = C.PayloadLength(iPayloadLength, 2);
            break;
        case 19:
            SyncLocation(P, C);
            break;
        case 20:
            C.U32(P.m_uiDeviceId);
            C.U8(P.m_bySignalQuality);
            break;
        case 22:
        case 23:
            bOk = C.IdentifierList(P.m_IdentifierList);
            C.U32(P.m_uiTransferId);
            C.U32(P.m_uiDeviceId);
            break;
        case 24:
            C.U32(P.m_uiTransferId);
            break;
        case 25:
        case 26:
            C.U32(P.m_uiTransferId);
            bOk = C.PayloadLength(iPayloadLength, 4);
            break;
        case 27:
            C.U32(P.m_uiDeviceId);
            C.U32(P.m_uiSatellitesCount);
            break;
        case 28:
            C.U32(P.m_uiDeviceId);
            C.U32(P.m_uiFlags);
            // Voltage travels in hundredths and the charge part in ten-thousandths: 12.5 goes out
            // as 1250 and 0.75 as 7500.
            C.Scaled(P.m_dVoltage, 100.0);
            C.Scaled(P.m_dChargePart, 10000.0);
            C.U32(P.m_auiValues[0]);
            break;
        case 29:
            C.U64(P.m_ui64Timestamp);
            C.U32(P.m_uiSatellitesCount);
            SyncLocation(P, C);
            break;
        case 32:
            bOk = C.IdentifierList(P.m_IdentifierList);
            C.U64(P.m_ui64Timestamp);
            SyncLocation(P, C);
            C.U32(P.m_uiPlaybackValue1);
            C.U32(P.m_uiChannelIndex);
            C.U8(P.m_byDestinationKind);
            break;
        case 33:
        case 37:
            bOk = C.IdentifierList(P.m_IdentifierList);
            C.U32(P.m_uiDeviceId);
            C.U32(P.m_uiTransferId);
            C.U64(P.m_aui64Values[0]);
            // The second 64-bit value accounts for the 8 bytes between the 33 + 4n of type 33 and
            // the 25 + 4n of type 37.
            if (uiType == 33)
            {
                C.U64(P.m_aui64Values[1]);
            }
            break;
        case 34:
            C.U32(P.m_uiDeviceId);
            C.U32(P.m_uiChannelIndex);
            C.U32(P.m_auiValues[0]);
            C.U32(P.m_auiValues[1]);
            C.U32(P.m_auiValues[2]);
            C.U32(P.m_uiFlags);
            break;
        case 35:
            C.U32(P.m_auiValues[0]);
            C.U64(P.m_ui64Timestamp);
            C.U32(P.m_uiSatellitesCount);
            SyncLocation(P, C);
            break;
        case 36:
            C.U32(P.m_uiDeviceId);
            C.U32(P.m_uiFlags);
            C.U32(P.m_uiValue);
            C.U8(P.m_abyType36Bytes[0]);
            // The two middle bytes are crossed over: wire bytes 10, 20, 30, 40 end up as [0] = 10,
            // [1] = 30, [2] = 20 and [3] = 40. Both directions rely on this order.
            C.U8(P.m_abyType36Bytes[2]);
            C.U8(P.m_abyType36Bytes[1]);
            C.U8(P.m_abyType36Bytes[3]);
            bOk = C.PayloadLength(iPayloadLength, 1);
            break;
        case 40:
        case 41:
            C.U32(P.m_uiDeviceId);
            // The channel has one byte here but four in media packets, so only values from 0 to
            // 255 survive the trip.
            C.U8Of32(P.m_uiChannelIndex);
            C.U8(P.m_byMediaType);
            C.U32(P.m_uiSequenceNumber);
            // Type 40 ends with an 8-byte timestamp and type 41 with a 4-byte number, hence their
            // 23 and 19 bytes.
            if (uiType == 40)
            {
                C.U64(P.m_ui64Timestamp);
            }
            else
            {
                C.U32(P.m_auiValues[0]);
            }
            break;
        case 43:
            C.U32(P.m_uiDeviceId);
            break;
        case 44:
        case 45:
            C.U8(P.m_byStreamSession);
            C.U32(P.m_uiSequenceNumber);
            if (uiType == 44)
            {
                bOk = C.PayloadLength(iPayloadLength, 2);
            }
            break;
        case 46:
        case 49:
        case 62:
            C.U8(P.m_byStreamSession);
            break;
        case 47:
        case 48:
            C.U8(P.m_byStreamSession);
            C.U16Of32(P.m_auiValues[0]);
            C.U16Of32(P.m_auiValues[1]);
            break;
        case 51:
            C.U32(P.m_uiDeviceId);
            C.U16Of32(P.m_uiChannelIndex);
            C.U16Of32(P.m_auiValues[0]);
            break;
        case 53:
            C.U8(P.m_byStreamSession);
            bOk = C.NumberList(P.m_iNumberListCount, P.m_pNumberList32, 4);
            break;
        case 54:
            C.U8(P.m_byStreamSession);
            C.U32(P.m_uiFlags);
            break;
        case 55:
            bOk = C.IdentifierList(P.m_IdentifierList);
            C.U32(P.m_uiDeviceId);
            C.U32(P.m_uiTransferId);
            bOk = C.NumberList(P.m_iNumberListCount, P.m_pNumberList64, 8) && bOk;
            break;
        case 65:
        case 66:
            bOk = C.IdentifierList(P.m_IdentifierList);
            C.U32(P.m_uiDeviceId);
            C.U16Of32(P.m_uiChannelIndex);
            C.U32(P.m_uiTransferId);
            bOk = C.PayloadLength(iPayloadLength, 4) && bOk;
            break;
        default:
            // The cursor has not moved, so a writer's packet ends right after the base header.
            return esrUnknownType;
    }
    return bOk ? esrDone : esrFailed;
}

// The first five bytes of every packet: magic, type and version.
void WriteBaseHeader(uint8_t* p, uint32_t uiType, uint8_t byVersion)
{
    p[0] = 'T';
    p[1] = 'V';
    p[2] = 'X';
    // The type has a single byte on the wire, so type numbers must stay below 256.
    p[3] = static_cast<uint8_t>(uiType);
    p[4] = byVersion;
}

// Media packets are built and parsed by the thousand per second: their fixed header is laid out
// and read here without the per-type length and payload lookups, through the same field
// description as every other type.
[[gnu::always_inline]] inline bool BuildMediaPacket(SBinaryPacketFields& Packet)
{
    // A payload kept outside the buffer adds nothing to the packet length, yet the header still
    // declares its full size; GetTrailingBuffer hands out those bytes separately.
    const int32_t iInline = Packet.m_bPayloadInline ? Packet.m_iPayloadLength : 0;
    // Tested by subtraction, since adding first could overflow int32_t.
    if (iInline > std::numeric_limits<int32_t>::max() - MEDIA_HEADER_LENGTH)
    {
        Packet.m_iPacketLength = -1;
        return false;
    }
    Packet.m_iPacketLength = MEDIA_HEADER_LENGTH + iInline;
    CMemBlockPtr& Block = Packet.m_MemBlock;
    // A block that is already large enough is reused, so repeated builds in the same object need
    // no new memory.
    uint8_t* p = Block.GetSize() >= Packet.m_iPacketLength ? Block.GetData()
                                                           : Packet.ReserveBuffer(Packet.m_iPacketLength);
    if (p == nullptr)
    {
        return false;
    }
    Packet.m_pPacketStart = p;
    WriteBaseHeader(p, Packet.m_bptPacketType, Packet.m_byVersion);
    CFieldWriter Writer(p + BASE_HEADER_LENGTH);
    int32_t iPayloadLength = Packet.m_iPayloadLength;
    bool bOk = true;
    SyncMediaHeader(Packet, Writer, iPayloadLength, bOk);
    // By now the header bytes are written. CreatePacketFromInfo stores the result in m_bValid,
    // which is what marks such a packet as unusable.
    if (!bOk || (iInline > 0 && Packet.m_pPayloadPtr == nullptr))
    {
        return false;
    }
    if (iInline > 0)
    {
        // The payload may already sit where it goes (a header rewritten in place).
        std::memmove(Writer.Position(), Packet.m_pPayloadPtr, static_cast<size_t>(iInline));
    }
    return true;
}

// Parse's part after the magic and version, for a media type.
[[gnu::always_inline]] inline int ParseMediaPacket(SBinaryPacketFields& Packet, const uint8_t* pBytes,
                                                   int32_t iLength)
{
    if (iLength < MEDIA_HEADER_LENGTH)
    {
        return eppShorterThanHeader;
    }
    CFieldReader Reader(pBytes + BASE_HEADER_LENGTH, pBytes + iLength);
    int32_t iDeclaredPayload = 0;
    bool bOk = true;
    SyncMediaHeader(Packet, Reader, iDeclaredPayload, bOk);
    if (!bOk || Reader.Failed())
    {
        // Not reached after the length check; kept so that a wrong layout can never read past.
        return eppShorterThanHeader;
    }
    // Points into the received bytes, which therefore have to stay in place while the packet is
    // used, unless EnsureOwnBuffer copies them.
    Packet.m_pPayloadPtr = pBytes + MEDIA_HEADER_LENGTH;
    Packet.m_iPayloadLength = iLength - MEDIA_HEADER_LENGTH;
    Packet.m_bPayloadInline = true;
    // The match must be exact in both directions: with 133 bytes received, the declared length has
    // to be 100. The fields are already filled at this point, so callers must go by the result or
    // m_bValid.
    if (iDeclaredPayload != Packet.m_iPayloadLength)
    {
        return eppPayloadLengthMismatch;
    }
    Packet.m_bValid = true;
    return eppValid;
}

// Inverse of PacketTypeToMediaType: a pair added to one has to be added to the other, or packets
// could be built that GetMediaPacketInfo refuses. Media types 3, 4 and 8 are absent because
// CreateIdListMediaPacket handles them.
int32_t MediaTypeToPacketType(int32_t iMediaType)
{
    switch (iMediaType)
    {
        case 1:
            return ebptVideo;
        case 2:
            return ebptAudio;
        case 6:
            return ebptVideoOut;
        case 7:
            return ebptAudioOut;
        case 9:
            return ebptEcgStream;
        case 10:
            return ebptDiagnosticStream;
        case 12:
            return ebptTemperature;
        case 13:
            return ebptSerialPort;
        case 14:
            return ebptSerialPortOut;
        case 15:
            return ebptEthernet;
        default:
            return ebptNone;
    }
}

int32_t PacketTypeToMediaType(uint32_t uiType)
{
    switch (uiType)
    {
        case ebptVideo:
            return 1;
        case ebptAudio:
            return 2;
        case ebptVideoOut:
            return 6;
        case ebptAudioOut:
            return 7;
        case ebptEcgStream:
            return 9;
        case ebptDiagnosticStream:
            return 10;
        case ebptTemperature:
            return 12;
        case ebptSerialPort:
            return 13;
        case ebptSerialPortOut:
            return 14;
        case ebptEthernet:
            return 15;
        default:
            // GetMediaPacketInfo takes 0 to mean that this is not a plain media packet.
            return 0;
    }
}

} // namespace

// The names are indexed by the numeric pool status, so their order has to follow the status
// values. 5 and above give "?".
const char* GetPacketPoolStatusName(uint32_t uiStatus)
{
    static const char* const s_aszNames[] = {"Avail", "Lock", "Send Res.", "Send Once", "Reserved"};
    return uiStatus < 5 ? s_aszNames[uiStatus] : "?";
}

// Room for the longest allowed list is reserved once. Clearing a vector keeps its capacity, so
// reading or copying identifiers later needs no allocation.
SBinaryPacketFields::SBinaryPacketFields()
{
    m_IdentifierList.reserve(MAX_PACKET_IDENTIFIERS);
    Clear();
}

SBinaryPacketFields::~SBinaryPacketFields() = default;

// Puts the fields back to their defaults, with an inline payload and the current version. It takes
// no lock, forgets the owning pool, so ReturnToPool does nothing afterwards, and sets the pending
// sends to 0, so later send reports are ignored. Call it only when no send is under way.
void SBinaryPacketFields::Clear()
{
    m_bptPacketType = ebptNone;
    m_ppsPoolStatus = eppsAvailable;
    m_bValid = false;
    m_bPayloadInline = true;
    m_bInTransit = false;
    m_bNotifyAfterTransport = false;
    m_IdentifierList.clear();
    m_pCompletionHandler = nullptr;
    m_uiDeviceId = 0;
    m_uiValue = 0;
    m_uiSequenceNumber = 0;
    m_uiChannelIndex = 0;
    m_uiFlags = 0;
    m_uiPlaybackValue1 = 0;
    m_uiPlaybackValue2 = 0;
    m_ui64PlaybackValue3 = 0;
    m_uiPlaybackValue4 = 0;
    m_uiConnectionToken = 0;
    m_uiCrc32 = 0;
    m_uiTransferId = 0;
    m_uiAckSerialNumber = 0;
    m_uiSatellitesCount = 0;
    m_iNumberListCount = 0;
    std::memset(m_auiValues, 0, sizeof(m_auiValues));
    m_pNumberList32 = nullptr;
    m_pNumberList64 = nullptr;
    m_byVersion = BINARY_PACKET_VERSION;
    m_bySignalQuality = 0;
    std::memset(m_abyType36Bytes, 0, sizeof(m_abyType36Bytes));
    m_byStreamSession = 0;
    m_ui64FileSize = 0;
    m_ui64FileOffset = 0;
    m_ui64Timestamp = 0;
    std::memset(m_aui64Values, 0, sizeof(m_aui64Values));
    m_dLatitude = 0;
    m_dLongitude = 0;
    m_dAltitude = 0;
    m_dVoltage = 0;
    m_dChargePart = 0;
    m_byDestinationKind = 0;
    m_byMediaType = 0;
    m_pPacketStart = nullptr;
    m_iPacketLength = 0;
    m_pPayloadPtr = nullptr;
    m_iPayloadLength = 0;
    m_iSendCount = 0;
    m_iPendingSends = 0;
    m_iLastSendResult = 0;
    m_pOwningPool = nullptr;
    m_ui64PoolGeneration = 0;
    // Frees the bytes that m_pPacketStart and the payload pointer may have referred to; both are
    // null by now.
    m_MemBlock.Free();
}

// Depends on the type and the list sizes, so set those first. A negative number count is taken as
// 0 here and refused later by the writer. -1 means that the length does not fit int32_t.
int32_t SBinaryPacketFields::GetHeaderLength() const
{
    int64_t iLength = HeaderLengthOf(m_bptPacketType, static_cast<int64_t>(m_IdentifierList.size()),
                                     m_iNumberListCount < 0 ? 0 : m_iNumberListCount);
    return iLength > std::numeric_limits<int32_t>::max() ? -1 : static_cast<int32_t>(iLength);
}

// For a payload outside the buffer the result is the header alone. The sum is made in 64 bits, so
// a payload near INT32_MAX gives -1 instead of wrapping.
int32_t SBinaryPacketFields::ComputePacketLength()
{
    int64_t iLength = GetHeaderLength();
    if (iLength >= 0 && HasPayload(m_bptPacketType) && m_bPayloadInline && m_iPayloadLength > 0)
    {
        iLength += m_iPayloadLength;
    }
    m_iPacketLength = iLength > std::numeric_limits<int32_t>::max() ? -1 : static_cast<int32_t>(iLength);
    return m_iPacketLength;
}

// Turns the current fields into bytes: length, then buffer, then fields and payload. m_bValid is
// cleared first, so an early return leaves the packet marked invalid even if an older build had
// succeeded.
bool SBinaryPacketFields::CreatePacketFromInfo()
{
    // Every media packet passes here: one frame for the whole build.
    TVX_STATE_SCOPE_VARIABLES("BPF::CPFI", m_iPacketLength, esvtInt32, m_bptPacketType, esvtEnumeration);
    m_bValid = false;
    // Lists longer than a receiver accepts are never sent.
    if (m_IdentifierList.size() > MAX_PACKET_IDENTIFIERS || m_iPayloadLength < 0)
    {
        return false;
    }
    if (IsMediaType(m_bptPacketType))
    {
        m_bValid = BuildMediaPacket(*this);
        return m_bValid;
    }
    // Also stores m_iPacketLength, which sizes the buffer below and is checked again at the end of
    // WriteInfo.
    if (ComputePacketLength() < 0)
    {
        return false;
    }
    uint8_t* pBytes = ReserveBuffer(m_iPacketLength);
    if (pBytes == nullptr)
    {
        return false;
    }
    m_pPacketStart = pBytes;
    m_bValid = WriteInfo(true);
    return m_bValid;
}

// Moves pCursor past an inline payload even when nothing is copied, so the length check in
// WriteInfo also holds for a rewrite of the header alone. An empty payload, or one outside the
// buffer, leaves the cursor where it is and counts as success.
bool SBinaryPacketFields::AppendPayload(uint8_t*& pCursor, bool bCopyPayload)
{
    // No frame of its own: one copy inside the frame of PutInfoInPacket, on every media packet.
    if (!m_bPayloadInline || m_iPayloadLength <= 0)
    {
        return true;
    }
    if (bCopyPayload)
    {
        if (m_pPayloadPtr == nullptr)
        {
            return false;
        }
        // The payload may already sit where it goes (a header rewritten in place).
        std::memmove(pCursor, m_pPayloadPtr, static_cast<size_t>(m_iPayloadLength));
    }
    pCursor += m_iPayloadLength;
    return true;
}

// Rewrites the existing buffer without sizing it, so the type and the list sizes must still be
// those that m_iPacketLength was computed for. After changing them, use CreatePacketFromInfo.
bool SBinaryPacketFields::PutInfoInPacket(bool bCopyPayload)
{
    TVX_STATE_SCOPE("BPF::PIIP");
    TVX_STATE_VARIABLE(m_bptPacketType, esvtEnumeration);
    return WriteInfo(bCopyPayload);
}

bool SBinaryPacketFields::WriteInfo(bool bCopyPayload)
{
    if (m_pPacketStart == nullptr || m_iPacketLength < BASE_HEADER_LENGTH)
    {
        return false;
    }
    uint8_t* p = m_pPacketStart;
    WriteBaseHeader(p, m_bptPacketType, m_byVersion);
    CFieldWriter Writer(p + BASE_HEADER_LENGTH);
    // A copy, because the cursor takes the length by reference and the same call overwrites it
    // when reading.
    int32_t iPayloadLength = m_iPayloadLength;
    // Only esrFailed stops the write, so an unknown type becomes a packet of just its five base
    // bytes.
    if (SyncFields(*this, Writer, iPayloadLength) == esrFailed)
    {
        return false;
    }
    uint8_t* pEnd = Writer.Position();
    if (HasPayload(m_bptPacketType) && !AppendPayload(pEnd, bCopyPayload))
    {
        return false;
    }
    // Ties the two descriptions together: if HeaderLengthOf and SyncFields disagree about a type,
    // the packet is refused here.
    return pEnd == m_pPacketStart + m_iPacketLength;
}

// With bCopyPayload false the payload bytes already in the buffer stay as they are, which is
// enough when only header fields such as the sequence number have changed.
bool SBinaryPacketFields::UpdatePacketHeader(bool bCopyPayload)
{
    // A parsed packet still points at its receive buffer, which is not ours to write.
    if (!EnsureOwnBuffer())
    {
        return false;
    }
    return PutInfoInPacket(bCopyPayload);
}

// Builds a stream Data packet from the template's finished header and this packet's own sequence
// number and payload, without a pass through SyncFields. The template must be built already, since
// its bytes are copied. This object's type and session fields are not set from it.
bool SBinaryPacketFields::CreateStreamDataFrom(const SBinaryPacketFields& Template)
{
    m_bValid = false;
    // The payload length has two bytes on the wire, hence the limit of 65535.
    if (Template.m_bptPacketType != ebptStreamData || Template.m_iPacketLength < STREAM_DATA_HEADER_LENGTH ||
        m_iPayloadLength < 0 || m_iPayloadLength > 0xFFFF ||
        (m_iPayloadLength > 0 && m_pPayloadPtr == nullptr))
    {
        return false;
    }
    const int32_t iLength = STREAM_DATA_HEADER_LENGTH + m_iPayloadLength;
    uint8_t* pBytes = ReserveBuffer(iLength);
    if (pBytes == nullptr)
    {
        return false;
    }
    // Brings magic, type, version and session. The template's number and payload length come along
    // too and are replaced by the next two writes.
    std::memcpy(pBytes, Template.m_pPacketStart, STREAM_DATA_HEADER_LENGTH);
    WriteUInt32LE(pBytes + STREAM_DATA_NUMBER_OFFSET, m_uiSequenceNumber);
    WriteUInt16LE(pBytes + STREAM_DATA_PAYLOAD_LENGTH_OFFSET, static_cast<uint16_t>(m_iPayloadLength));
    std::memcpy(pBytes + STREAM_DATA_HEADER_LENGTH, m_pPayloadPtr, static_cast<size_t>(m_iPayloadLength));
    m_pPacketStart = pBytes;
    m_iPacketLength = iLength;
    m_bValid = true;
    return true;
}

// Fills the fields from received bytes and returns an epp code. The checks go from magic and
// version through the list counts to the header length and last the payload length, so that the
// bytes each step reads are known to exist. Identifiers are copied, but payload and number lists
// point into pBytes, which must outlive their use. m_bValid becomes true only after the last
// check.
int SBinaryPacketFields::Parse(const uint8_t* pBytes, int32_t iLength)
{
    // The const is cast away because the same member also points to buffers that are built here.
    // UpdatePacketHeader calls EnsureOwnBuffer first, so it does not write to pBytes.
    m_pPacketStart = const_cast<uint8_t*>(pBytes);
    m_iPacketLength = iLength;
    m_bValid = false;
    if (pBytes == nullptr || iLength < BASE_HEADER_LENGTH)
    {
        return eppTooShort;
    }
    if (pBytes[0] != 'T' || pBytes[1] != 'V' || pBytes[2] != 'X')
    {
        return eppWrongMagic;
    }
    m_bptPacketType = static_cast<EBinaryPacketType>(pBytes[3]);
    m_byVersion = pBytes[4];
    if (m_byVersion != BINARY_PACKET_VERSION)
    {
        return eppWrongVersion;
    }
    uint32_t uiType = pBytes[3];
    if (IsMediaType(uiType))
    {
        return ParseMediaPacket(*this, pBytes, iLength);
    }
    int64_t n = 0;
    int64_t k = 0;
    bool bKnown = true;
    if (HasIdentifierList(uiType))
    {
        // 27 is the header of type 55 without identifiers but with one number, 19 + 8. 9 is the
        // base header and the identifier count.
        int64_t iMinimum = uiType == ebptRequest55 ? 27 : 9;
        if (iLength < iMinimum)
        {
            return eppTooShort;
        }
        n = ReadUInt32LE(pBytes + 5);
        // n is 64 bits wide, so 4 * n cannot wrap for any count that the four wire bytes can hold.
        if (n > MAX_PACKET_IDENTIFIERS || iLength < 9 + 4 * n)
        {
            return eppBadIdentifierList;
        }
        if (uiType == ebptRequest55)
        {
            // The number count sits behind the identifiers, at 17 + 4n, so its place has to be
            // inside the packet before it is read. The bound includes one number, so an empty
            // number list is refused.
            if (iLength < 27 + 4 * n)
            {
                return eppShorterThanIdentifierHeader;
            }
            k = ReadUInt16LE(pBytes + 17 + 4 * n);
        }
        if (iLength < HeaderLengthOf(uiType, n, k))
        {
            return eppShorterThanIdentifierHeader;
        }
    }
    else if (uiType == ebptStreamMultiAck)
    {
        // 8 fixed bytes and one number, so here too an empty list is refused.
        if (iLength < 12)
        {
            return eppTooShort;
        }
        // The count follows the session byte at offset 5.
        k = ReadUInt16LE(pBytes + 6);
        if (iLength < HeaderLengthOf(uiType, 0, k))
        {
            return eppShorterThanHeader;
        }
    }
    else if (iLength < HeaderLengthOf(uiType, 0, 0, &bKnown))
    {
        return eppShorterThanHeader;
    }
    CFieldReader Reader(pBytes + BASE_HEADER_LENGTH, pBytes + iLength);
    int32_t iDeclaredPayload = 0;
    ESyncResult eResult = SyncFields(*this, Reader, iDeclaredPayload);
    if (eResult == esrUnknownType || !bKnown)
    {
        return eppUnknownType;
    }
    if (eResult == esrFailed || Reader.Failed())
    {
        // Not reached after the checks above; kept so that a wrong table can never read past.
        return eppShorterThanHeader;
    }
    if (uiType == ebptLocation)
    {
        // Added to the flags from the wire and kept in m_uiFlags, so a header rewritten from these
        // fields carries it too.
        m_uiFlags |= LOCATION_FLAG_FROM_PACKET;
    }
    if (!HasPayload(uiType))
    {
        // With 0 declared, any byte after the header of such a type is a length mismatch.
        iDeclaredPayload = 0;
    }
    // Computed from the fields just read, so it includes the actual list sizes.
    int32_t iHeaderLength = GetHeaderLength();
    m_pPayloadPtr = pBytes + iHeaderLength;
    m_iPayloadLength = iLength - iHeaderLength;
    m_bPayloadInline = true;
    if (iDeclaredPayload != m_iPayloadLength)
    {
        return eppPayloadLengthMismatch;
    }
    m_bValid = true;
    return eppValid;
}

// Gives the packet its own copy of bytes that lie elsewhere, such as in a receive buffer. Nothing
// happens when m_pPacketStart is already the start of m_MemBlock.
bool SBinaryPacketFields::EnsureOwnBuffer()
{
    if (m_pPacketStart != nullptr && m_pPacketStart == m_MemBlock.GetData())
    {
        return true;
    }
    if (m_iPacketLength < 0 || (m_pPacketStart == nullptr && m_iPacketLength > 0))
    {
        return false;
    }
    uint8_t* pCopy = ReserveBuffer(m_iPacketLength);
    if (pCopy == nullptr)
    {
        // A packet without any bytes has nothing to copy and counts as owning its buffer.
        return m_iPacketLength == 0 && m_pPacketStart == nullptr;
    }
    std::memcpy(pCopy, m_pPacketStart, static_cast<size_t>(m_iPacketLength));
    // Pointers into the old bytes move with them; pointers elsewhere (a built packet's source
    // data) stay.
    const uint8_t* pOldStart = m_pPacketStart;
    const uint8_t* pOldEnd = m_pPacketStart + m_iPacketLength;
    auto Rebase = [&](const uint8_t* p) -> const uint8_t*
    {
        // Compared as integers, because C++ does not specify the order of pointers into different
        // buffers. A payload at offset 33 of the old bytes ends up at offset 33 of the copy.
        auto uiAddress = reinterpret_cast<uintptr_t>(p);
        if (p != nullptr && uiAddress >= reinterpret_cast<uintptr_t>(pOldStart) &&
            uiAddress < reinterpret_cast<uintptr_t>(pOldEnd))
        {
            return pCopy + (uiAddress - reinterpret_cast<uintptr_t>(pOldStart));
        }
        return p;
    };
    m_pPayloadPtr = Rebase(m_pPayloadPtr);
    m_pNumberList32 = Rebase(static_cast<const uint8_t*>(m_pNumberList32));
    m_pNumberList64 = Rebase(static_cast<const uint8_t*>(m_pNumberList64));
    m_pPacketStart = pCopy;
    return true;
}

uint8_t* SBinaryPacketFields::ReserveBuffer(int32_t iBytes)
{
    // Only a pool entry's own slice of the pool's buffers (attached) grows ahead; a packet
    // outside a pool gets what it asks for.
    if (m_MemBlock.IsAttached() && iBytes > m_MemBlock.GetSize() && iBytes <= LARGE_PACKET_BUFFER_SIZE)
    {
        // Going straight to the large size means that a packet growing in small steps outgrows its
        // slice once, not at each step. Requests above the large size are passed on unchanged.
        iBytes = LARGE_PACKET_BUFFER_SIZE;
    }
    return m_MemBlock.EnsureSize(iBytes);
}

// piSize is both the wish and the answer: 0 or less asks for the whole block, and a wish beyond
// what the block holds is cut down. Growth stops at LARGE_PACKET_BUFFER_SIZE, so callers must go
// by the size that comes back. Null means there is no block at all.
uint8_t* SBinaryPacketFields::PrepareReceiveBuffer(int* piSize)
{
    if (*piSize > m_MemBlock.GetSize())
    {
        ReserveBuffer(std::min(*piSize, LARGE_PACKET_BUFFER_SIZE));
    }
    const int32_t iBlock = m_MemBlock.GetSize();
    if (m_MemBlock.GetData() == nullptr || iBlock <= 0)
    {
        return nullptr;
    }
    *piSize = *piSize <= 0 ? iBlock : std::min(*piSize, iBlock);
    return m_MemBlock.GetData();
}

// Copies the list, so the caller's array need not outlive the call. A refused list leaves the
// packet with no identifiers rather than with the old ones.
bool SBinaryPacketFields::CopyIdentifiers(uint32_t uiCount, const uint32_t* puiIdentifiers)
{
    m_IdentifierList.clear();
    if (uiCount > MAX_PACKET_IDENTIFIERS || (uiCount > 0 && puiIdentifiers == nullptr))
    {
        return false;
    }
    m_IdentifierList.assign(puiIdentifiers, puiIdentifiers + uiCount);
    return true;
}

// Takes the payload pointer from the descriptor. An inline payload is copied into the packet
// before this returns; one outside the buffer has to stay in place until it was sent. Lengths
// above INT32_MAX are refused, as the packet keeps them signed.
bool SBinaryPacketFields::CreateMediaPacket(const SMediaPacketDescriptor& Descriptor)
{
    int32_t iType = MediaTypeToPacketType(Descriptor.m_iMediaType);
    m_bptPacketType = static_cast<EBinaryPacketType>(iType);
    if (iType == ebptNone ||
        Descriptor.m_uiPayloadLength > static_cast<uint32_t>(std::numeric_limits<int32_t>::max()))
    {
        m_bptPacketType = ebptNone;
        return false;
    }
    m_uiDeviceId = Descriptor.m_uiDeviceId;
    // A channel of -1 becomes 4294967295 here, and GetMediaPacketInfo turns it back into -1.
    m_uiChannelIndex = static_cast<uint32_t>(Descriptor.m_iChannelIndex);
    m_pPayloadPtr = Descriptor.m_pPayload;
    m_iPayloadLength = static_cast<int32_t>(Descriptor.m_uiPayloadLength);
    m_uiSequenceNumber = Descriptor.m_uiSequenceNumber;
    m_ui64Timestamp = Descriptor.m_ui64Timestamp;
    m_uiFlags = Descriptor.m_uiFlags;
    return CreatePacketFromInfo();
}

// Counterpart of CreateMediaPacket for media types 3, 4 and 8, which carry an identifier list and
// four playback values. GetIdListMediaInfo uses the same three pairs in reverse, so keep the two
// switches in step.
bool SBinaryPacketFields::CreateIdListMediaPacket(const SPlaybackPacketDescriptor& Descriptor)
{
    switch (Descriptor.m_iMediaType)
    {
        case 3:
            m_bptPacketType = ebptPlaybackVideo;
            break;
        case 4:
            m_bptPacketType = ebptPlaybackAudio;
            break;
        case 8:
            m_bptPacketType = ebptPlaybackEndOfStream;
            break;
        default:
            m_bptPacketType = ebptNone;
            return false;
    }
    if (!CopyIdentifiers(Descriptor.m_uiIdentifierCount, Descriptor.m_puiIdentifiers) ||
        Descriptor.m_uiPayloadLength > static_cast<uint32_t>(std::numeric_limits<int32_t>::max()))
    {
        return false;
    }
    m_uiPlaybackValue1 = Descriptor.m_uiPlaybackValue1;
    m_uiPlaybackValue2 = Descriptor.m_uiPlaybackValue2;
    // Stored in a 64-bit field, but the wire has 32 bits for it and GetIdListMediaInfo narrows it
    // again.
    m_ui64PlaybackValue3 = Descriptor.m_uiPlaybackValue3;
    m_uiPlaybackValue4 = Descriptor.m_uiPlaybackValue4;
    m_uiDeviceId = Descriptor.m_uiDeviceId;
    m_uiChannelIndex = static_cast<uint32_t>(Descriptor.m_iChannelIndex);
    m_pPayloadPtr = Descriptor.m_pPayload;
    m_iPayloadLength = static_cast<int32_t>(Descriptor.m_uiPayloadLength);
    m_uiSequenceNumber = Descriptor.m_uiSequenceNumber;
    m_ui64Timestamp = Descriptor.m_ui64Timestamp;
    m_uiFlags = Descriptor.m_uiFlags;
    return CreatePacketFromInfo();
}

// The flags choose the smallest type that holds the data. The extra value is tested first because
// its layout also has room for time and satellites, so a location with all three needs just one
// packet. Without any of these flags, time and satellite count stay in the object and are not
// sent.
bool SBinaryPacketFields::CreateLocationPacket(const SLocationInfo& Location)
{
    if (Location.m_uiFlags & LOCATION_FLAG_HAS_EXTRA_VALUE)
    {
        m_bptPacketType = ebptLocationExtended;
    }
    else if (Location.m_uiFlags & (LOCATION_FLAG_HAS_TIME | LOCATION_FLAG_HAS_SATELLITES))
    {
        m_bptPacketType = ebptLocationWithTime;
    }
    else
    {
        m_bptPacketType = ebptLocation;
    }
    m_uiFlags = Location.m_uiFlags;
    m_uiDeviceId = Location.m_uiDeviceId;
    m_dLatitude = Location.m_dLatitude;
    m_dLongitude = Location.m_dLongitude;
    m_dAltitude = Location.m_dAltitude;
    m_ui64Timestamp = Location.m_ui64Time;
    m_uiSatellitesCount = Location.m_uiSatellitesCount;
    m_auiValues[0] = Location.m_uiExtraValue;
    return CreatePacketFromInfo();
}

// Uses one packet type whatever the flags say. The satellite count is kept in the object, but the
// layout of this type has no field for it.
bool SBinaryPacketFields::CreateLocationPacketWithIdList(const SPlaybackLocationInfo& Location)
{
    m_bptPacketType = ebptPlaybackLocation;
    if (!CopyIdentifiers(Location.m_uiIdentifierCount, Location.m_puiIdentifiers))
    {
        return false;
    }
    m_uiFlags = Location.m_uiFlags;
    m_uiDeviceId = Location.m_uiDeviceId;
    m_dLatitude = Location.m_dLatitude;
    m_dLongitude = Location.m_dLongitude;
    m_dAltitude = Location.m_dAltitude;
    m_ui64Timestamp = Location.m_ui64Time;
    m_uiSatellitesCount = Location.m_uiSatellitesCount;
    m_uiChannelIndex = Location.m_uiChannelValue;
    m_uiPlaybackValue1 = Location.m_uiPlaybackValue;
    m_byDestinationKind = Location.m_byDestinationKind;
    return CreatePacketFromInfo();
}

bool SBinaryPacketFields::CreateSignalQualityPacket(uint32_t uiDeviceId, uint32_t uiQuality)
{
    m_bptPacketType = ebptSignalQuality;
    m_uiDeviceId = uiDeviceId;
    // Only the low eight bits are kept, so the quality has to be within 0 to 255.
    m_bySignalQuality = static_cast<uint8_t>(uiQuality);
    return CreatePacketFromInfo();
}

bool SBinaryPacketFields::CreateSatellitesCountPacket(uint32_t uiDeviceId, uint32_t uiCount)
{
    m_bptPacketType = ebptSatellitesCount;
    m_uiDeviceId = uiDeviceId;
    m_uiSatellitesCount = uiCount;
    return CreatePacketFromInfo();
}

bool SBinaryPacketFields::CreateBatteryStatusPacket(const SBatteryStatus& Status)
{
    m_bptPacketType = ebptBatteryStatus;
    m_uiDeviceId = Status.m_uiDeviceId;
    m_uiFlags = Status.m_uiFlags;
    m_dVoltage = Status.m_dVoltage;
    m_dChargePart = Status.m_dChargePart;
    // The minutes share this general-purpose slot with other packet types; GetBatteryStatus checks
    // the type before it reads them back.
    m_auiValues[0] = Status.m_uiMinutes;
    return CreatePacketFromInfo();
}

// Channel and media type shrink to one byte each. A channel of -1 is stored as 255, and the casts
// in GetResendRequest bring back -1; values from -128 to 127 survive the trip.
bool SBinaryPacketFields::CreateResendRequestPacket(const SMediaResendRequest& Request)
{
    m_bptPacketType = ebptResendRequest;
    m_uiDeviceId = Request.m_uiDeviceId;
    m_uiChannelIndex = static_cast<uint8_t>(Request.m_iChannelIndex);
    m_byMediaType = static_cast<uint8_t>(Request.m_iMediaType);
    m_uiSequenceNumber = Request.m_uiFirstMissingSequence;
    m_auiValues[0] = Request.m_uiMissingCount;
    return CreatePacketFromInfo();
}

bool SBinaryPacketFields::CreateConnectionTokenPacket(uint32_t uiToken)
{
    m_bptPacketType = ebptConnectionToken;
    m_uiConnectionToken = uiToken;
    return CreatePacketFromInfo();
}

bool SBinaryPacketFields::CreateRawMessagePacket(const uint8_t* pPayload, int32_t iLength)
{
    m_bptPacketType = ebptRawMessage;
    m_pPayloadPtr = pPayload;
    m_iPayloadLength = iLength;
    return CreatePacketFromInfo();
}

// Wraps a single fragment; splitting the message and numbering the pieces is up to the caller. The
// serial number goes into m_uiSequenceNumber, where the fragment layout expects it.
bool SBinaryPacketFields::CreateMessageFragmentPacket(const uint8_t* pPayload, int32_t iLength,
                                                      uint32_t uiFragmentFlags, uint32_t uiSerialNumber,
                                                      uint32_t uiAckSerialNumber)
{
    m_bptPacketType = ebptMessageFragment;
    m_pPayloadPtr = pPayload;
    m_iPayloadLength = iLength;
    m_uiFlags = uiFragmentFlags;
    m_uiSequenceNumber = uiSerialNumber;
    m_uiAckSerialNumber = uiAckSerialNumber;
    return CreatePacketFromInfo();
}

// The payload is not copied, so the descriptor is good only while the packet's bytes are. For any
// other packet type m_iMediaType becomes 0 and the remaining members are left untouched.
bool SBinaryPacketFields::GetMediaPacketInfo(SMediaPacketDescriptor& Descriptor) const
{
    int32_t iMediaType = PacketTypeToMediaType(m_bptPacketType);
    Descriptor.m_iMediaType = iMediaType;
    if (iMediaType == 0)
    {
        return false;
    }
    Descriptor.m_uiDeviceId = m_uiDeviceId;
    Descriptor.m_iChannelIndex = static_cast<int32_t>(m_uiChannelIndex);
    Descriptor.m_uiSequenceNumber = m_uiSequenceNumber;
    Descriptor.m_uiFlags = m_uiFlags;
    Descriptor.m_ui64Timestamp = m_ui64Timestamp;
    Descriptor.m_pPayload = m_pPayloadPtr;
    Descriptor.m_uiPayloadLength = m_iPayloadLength < 0 ? 0 : static_cast<uint32_t>(m_iPayloadLength);
    Descriptor.m_uiReserved1 = 0;
    Descriptor.m_uiReserved2 = 0;
    return true;
}

// Besides the payload, the identifier pointer also refers to the packet's own storage and goes
// stale when the packet is cleared, parsed again or destroyed.
bool SBinaryPacketFields::GetIdListMediaInfo(SPlaybackPacketDescriptor& Descriptor) const
{
    switch (m_bptPacketType)
    {
        case ebptPlaybackVideo:
            Descriptor.m_iMediaType = 3;
            break;
        case ebptPlaybackAudio:
            Descriptor.m_iMediaType = 4;
            break;
        case ebptPlaybackEndOfStream:
            Descriptor.m_iMediaType = 8;
            break;
        default:
            Descriptor.m_iMediaType = 0;
            return false;
    }
    Descriptor.m_uiDeviceId = m_uiDeviceId;
    Descriptor.m_iChannelIndex = static_cast<int32_t>(m_uiChannelIndex);
    Descriptor.m_uiSequenceNumber = m_uiSequenceNumber;
    Descriptor.m_uiFlags = m_uiFlags;
    Descriptor.m_ui64Timestamp = m_ui64Timestamp;
    Descriptor.m_pPayload = m_pPayloadPtr;
    Descriptor.m_uiPayloadLength = m_iPayloadLength < 0 ? 0 : static_cast<uint32_t>(m_iPayloadLength);
    Descriptor.m_uiReserved1 = 0;
    Descriptor.m_uiReserved2 = 0;
    Descriptor.m_uiIdentifierCount = static_cast<uint32_t>(m_IdentifierList.size());
    Descriptor.m_puiIdentifiers = m_IdentifierList.data();
    Descriptor.m_uiPlaybackValue1 = m_uiPlaybackValue1;
    Descriptor.m_uiPlaybackValue2 = m_uiPlaybackValue2;
    Descriptor.m_uiPlaybackValue3 = static_cast<uint32_t>(m_ui64PlaybackValue3);
    Descriptor.m_uiPlaybackValue4 = m_uiPlaybackValue4;
    return true;
}

// Does not look at the packet type, so the caller has to know that this is a location. Fields that
// the received layout lacks, such as the time in a plain location, show what the object held
// before: 0 after Clear.
bool SBinaryPacketFields::GetLocationInfo(SLocationInfo& Location) const
{
    Location.m_uiDeviceId = m_uiDeviceId;
    Location.m_uiFlags = m_uiFlags;
    Location.m_uiSatellitesCount = m_uiSatellitesCount;
    Location.m_uiExtraValue = m_auiValues[0];
    Location.m_dLatitude = m_dLatitude;
    Location.m_dLongitude = m_dLongitude;
    Location.m_dAltitude = m_dAltitude;
    Location.m_ui64Time = m_ui64Timestamp;
    Location.m_iExtraIndex = -1;
    Location.m_uiReserved = 0;
    return true;
}

bool SBinaryPacketFields::GetLocationWithIdList(SPlaybackLocationInfo& Location) const
{
    if (m_bptPacketType != ebptPlaybackLocation)
    {
        return false;
    }
    // Fills the part shared with plain locations; the playback members follow below.
    GetLocationInfo(Location);
    Location.m_uiIdentifierCount = static_cast<uint32_t>(m_IdentifierList.size());
    Location.m_puiIdentifiers = m_IdentifierList.data();
    Location.m_uiChannelValue = m_uiChannelIndex;
    Location.m_uiPlaybackValue = m_uiPlaybackValue1;
    Location.m_byDestinationKind = m_byDestinationKind;
    return true;
}

bool SBinaryPacketFields::GetBatteryStatus(SBatteryStatus& Status) const
{
    if (m_bptPacketType != ebptBatteryStatus)
    {
        return false;
    }
    Status.m_uiDeviceId = m_uiDeviceId;
    Status.m_uiFlags = m_uiFlags;
    Status.m_uiMinutes = m_auiValues[0];
    Status.m_dVoltage = m_dVoltage;
    Status.m_dChargePart = m_dChargePart;
    return true;
}

bool SBinaryPacketFields::GetType36Info(SDevicePacketType36Info& Info) const
{
    if (m_bptPacketType != ebptDeviceReport36)
    {
        return false;
    }
    Info.m_uiDeviceId = m_uiDeviceId;
    Info.m_uiFlags = m_uiFlags;
    Info.m_uiValue = m_uiValue;
    Info.m_byB0 = m_abyType36Bytes[0];
    Info.m_byB1 = m_abyType36Bytes[1];
    Info.m_byB2 = m_abyType36Bytes[2];
    Info.m_byB3 = m_abyType36Bytes[3];
    // The length has a single byte on the wire for this type, so the cast loses nothing for a
    // packet that was built or parsed successfully.
    Info.m_byPayloadLength = static_cast<uint8_t>(m_iPayloadLength);
    Info.m_pPayload = m_pPayloadPtr;
    return true;
}

bool SBinaryPacketFields::GetResendRequest(SMediaResendRequest& Request) const
{
    if (m_bptPacketType != ebptResendRequest)
    {
        return false;
    }
    Request.m_uiDeviceId = m_uiDeviceId;
    Request.m_iMediaType = static_cast<int8_t>(m_byMediaType);
    Request.m_iChannelIndex = static_cast<int8_t>(static_cast<uint8_t>(m_uiChannelIndex));
    Request.m_uiFirstMissingSequence = m_uiSequenceNumber;
    Request.m_uiMissingCount = m_auiValues[0];
    return true;
}

bool SBinaryPacketFields::GetType51Info(SDevicePacketType51Info& Info) const
{
    if (m_bptPacketType != ebptDeviceReport51)
    {
        return false;
    }
    Info.m_uiDeviceId = m_uiDeviceId;
    // The reader widened both values from 16 bits, so after Parse these casts lose nothing.
    Info.m_usValueA = static_cast<uint16_t>(m_uiChannelIndex);
    Info.m_usValueB = static_cast<uint16_t>(m_auiValues[0]);
    Info.m_uiPresent = 1;
    return true;
}

// Decodes one item from the little-endian bytes of a parsed packet. An index outside the list
// gives 0, which looks the same as a stored 0, so compare with m_iNumberListCount where that
// matters.
uint32_t SBinaryPacketFields::GetNumberList32Item(int32_t i) const
{
    if (m_pNumberList32 == nullptr || i < 0 || i >= m_iNumberListCount)
    {
        return 0;
    }
    return ReadUInt32LE(static_cast<const uint8_t*>(m_pNumberList32) + 4 * static_cast<size_t>(i));
}

uint64_t SBinaryPacketFields::GetNumberList64Item(int32_t i) const
{
    if (m_pNumberList64 == nullptr || i < 0 || i >= m_iNumberListCount)
    {
        return 0;
    }
    return ReadUInt64LE(static_cast<const uint8_t*>(m_pNumberList64) + 8 * static_cast<size_t>(i));
}

bool SBinaryPacketFields::HandleDataTransport(const void* pBlock, int iLength, int iResult)
{
    return HandleDataTransports(pBlock, iLength, iResult, 1);
}

// Takes reports for several sends at once and returns true only when the last pending one is done.
// With 3 pending, a report of 2 leaves 1 and returns false; another report of 2 is cut to 1,
// settles the packet and returns true.
bool SBinaryPacketFields::HandleDataTransports(const void* pBlock, int iLength, int iResult, int32_t iSends)
{
    if (iSends <= 0)
    {
        return false;
    }
    {
        CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
        // Stored for ignored reports too, so this is the result of the latest report, not of the
        // worst one.
        m_iLastSendResult = iResult;
        // Reports beyond the sends that were started (a count already at 0) are ignored, so a
        // packet already given back is never given back again.
        if (m_iPendingSends <= 0)
        {
            return false;
        }
        m_iPendingSends -= std::min(iSends, m_iPendingSends);
        if (m_iPendingSends > 0)
        {
            return false;
        }
        m_bInTransit = false;
        // Without a completion handler the packet is settled in the same hold of its lock.
        if (m_pCompletionHandler == nullptr)
        {
            // eppsSendReserved falls back to eppsReserved, so the packet stays out of the pool for
            // another send, while a send-once packet goes back.
            if (m_ppsPoolStatus == eppsSendReserved)
            {
                m_ppsPoolStatus = eppsReserved;
            }
            else if (m_ppsPoolStatus == eppsSendOnce)
            {
                ReturnToPool();
            }
            return true;
        }
    }
    if (m_pCompletionHandler != nullptr)
    {
        // Called with m_Lock released, so a slow handler does not hold up other threads that need
        // the packet's lock.
        m_pCompletionHandler->HandleDataTransport(pBlock, iLength, iResult);
    }
    // The status is read under the lock after the handler has run, as it may have changed
    // meanwhile. Returning the packet waits until now because the handler may still use its
    // contents.
    CMutualExclusionLock Lock(m_Lock, INFINITE_TIMEOUT);
    if (m_ppsPoolStatus == eppsSendReserved)
    {
        m_ppsPoolStatus = eppsReserved;
    }
    else if (m_ppsPoolStatus == eppsSendOnce)
    {
        ReturnToPool();
    }
    return true;
}

// Index 1 is the only valid one, and only while the payload is kept outside the packet's buffer.
// The pointer goes out without a copy, so the payload has to stay in place until the send is
// finished. On false neither output is set.
bool SBinaryPacketFields::GetTrailingBuffer(int iIndex, const uint8_t** ppBuffer, int32_t* piLength)
{
    if (m_bPayloadInline || iIndex != 1)
    {
        return false;
    }
    *ppBuffer = m_pPayloadPtr;
    *piLength = m_iPayloadLength;
    return true;
}

// Does nothing for a packet without an owning pool. HandleDataTransports calls this while it holds
// m_Lock, so the pool's ReturnPacket then runs under the packet's lock.
void SBinaryPacketFields::ReturnToPool()
{
    if (m_pOwningPool != nullptr)
    {
        m_pOwningPool->ReturnPacket(this);
    }
}

// The generation is passed on as given; it is not compared with m_ui64PoolGeneration here.
void SBinaryPacketFields::ReturnToPool(uint64_t ui64Generation)
{
    if (m_pOwningPool != nullptr)
    {
        m_pOwningPool->ReturnPacket(this, ui64Generation);
    }
}

} // namespace tvx

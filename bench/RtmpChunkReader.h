// Reads the chunk stream a server sends an RTMP client, after the handshake, into messages: the
// chunk basic header (one, two or three bytes: format 0-3 and the chunk stream id), the message
// header of the format (0: timestamp, length, type and message stream id; 1: timestamp delta,
// length and type; 2: timestamp delta; 3: nothing, the chunk stream's last values), the extended
// timestamp (four bytes after a header whose timestamp field is 0xFFFFFF, and after a format 3
// header of a chunk stream whose last timestamp field was), and the chunk body, at most the chunk
// size the peer set (128 until a Set Chunk Size message, which the reader applies itself, as it
// does an Abort message). Bytes may arrive cut anywhere: only a chunk's header is held until it is
// whole. A format 3 header that starts a message repeats the last timestamp delta (after a format
// 0 header, that header's timestamp).
// Media messages (types 8 and 9) are counted through their bodies without being kept; every other
// message is kept whole, up to MAX_KEPT_LENGTH bytes. Anything that breaks the layout (a first
// header of a chunk stream that is not format 0, a header of format 0-2 inside a message, a chunk
// size of 0, a kept message above the limit, more than MAX_CHUNK_STREAMS chunk streams) stops the
// reader with the reason in Error(); nothing read later is taken.
// Threads: one object is used by one thread at a time.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tvx::bench
{

class CRtmpChunkReader
{
public:
    static constexpr uint32_t DEFAULT_CHUNK_SIZE = 128;
    // A message is at most 2^24 - 1 bytes long, so a larger chunk never comes whole.
    static constexpr uint32_t MAX_CHUNK_SIZE = 0xFFFFFF;
    static constexpr uint32_t MAX_KEPT_LENGTH = 1 << 20;
    static constexpr size_t MAX_CHUNK_STREAMS = 64;
    static constexpr uint8_t TYPE_SET_CHUNK_SIZE = 1;
    static constexpr uint8_t TYPE_ABORT = 2;
    static constexpr uint8_t TYPE_AUDIO = 8;
    static constexpr uint8_t TYPE_VIDEO = 9;

    struct SMessage
    {
        uint32_t uChunkStream = 0;
        uint8_t uType = 0;
        uint32_t uStreamId = 0;
        uint32_t uTimestamp = 0;
        uint32_t uLength = 0;
        // The body, for every message but media (empty then).
        const std::vector<uint8_t>* pBody = nullptr;
    };

    // Reads the bytes, calling OnMessage(const SMessage&) for each whole message; false once the
    // layout broke (now or before).
    template <class FOnMessage>
    bool Feed(const uint8_t* pData, size_t uSize, FOnMessage&& OnMessage)
    {
        while (m_Error.empty())
        {
            if (m_uCurrent == NONE)
            {
                if (uSize == 0)
                    break;
                const size_t uTaken = TakeHeader(pData, uSize);
                pData += uTaken;
                uSize -= uTaken;
                continue;
            }
            SChunkStream& Stream = m_Streams[m_uCurrent];
            const size_t uTaken = std::min<size_t>(uSize, m_uChunkLeft);
            if (!IsMedia(Stream.uType))
                Stream.Body.insert(Stream.Body.end(), pData, pData + uTaken);
            pData += uTaken;
            uSize -= uTaken;
            m_uChunkLeft -= static_cast<uint32_t>(uTaken);
            Stream.uLeft -= static_cast<uint32_t>(uTaken);
            if (m_uChunkLeft > 0)
                break;
            m_uCurrent = NONE;
            if (Stream.uLeft == 0)
                Deliver(Stream, OnMessage);
        }
        return m_Error.empty();
    }

    const std::string& Error() const { return m_Error; }
    uint32_t ChunkSize() const { return m_uChunkSize; }

private:
    struct SChunkStream
    {
        uint32_t uId = 0;
        uint32_t uTimestamp = 0;
        uint32_t uDelta = 0;
        uint32_t uLength = 0;
        uint32_t uStreamId = 0;
        uint8_t uType = 0;
        // Whether the last header's timestamp field was 0xFFFFFF (an extended timestamp follows it).
        bool bExtended = false;
        // What the message being read still lacks; 0 between messages.
        uint32_t uLeft = 0;
        std::vector<uint8_t> Body;
    };

    static bool IsMedia(uint8_t uType) { return uType == TYPE_AUDIO || uType == TYPE_VIDEO; }
    static uint32_t Big24(const uint8_t* p) { return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]; }
    static uint32_t Big32(const uint8_t* p) { return uint32_t(p[0]) << 24 | Big24(p + 1); }
    static uint32_t Little32(const uint8_t* p)
    {
        return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
    }

    // The header's whole length as far as its bytes held so far tell (never less than what is held).
    size_t HeaderLength() const
    {
        if (m_Header.empty())
            return 1;
        const uint8_t uFirst = m_Header[0];
        const size_t uBasic = (uFirst & 0x3F) == 0 ? 2 : (uFirst & 0x3F) == 1 ? 3 : 1;
        const unsigned uFormat = uFirst >> 6;
        static constexpr size_t MESSAGE_HEADER[4] = {11, 7, 3, 0};
        const size_t uFixed = uBasic + MESSAGE_HEADER[uFormat];
        if (m_Header.size() < uFixed)
            return uFixed;
        bool bExtended = false;
        if (uFormat < 3)
            bExtended = Big24(&m_Header[uBasic]) == 0xFFFFFF;
        else if (const SChunkStream* pStream = Find(ChunkStreamId(uBasic)))
            bExtended = pStream->bExtended;
        return uFixed + (bExtended ? 4 : 0);
    }

    uint32_t ChunkStreamId(size_t uBasic) const
    {
        if (uBasic == 1)
            return m_Header[0] & 0x3F;
        if (uBasic == 2)
            return 64u + m_Header[1];
        return 64u + m_Header[1] + 256u * m_Header[2];
    }

    const SChunkStream* Find(uint32_t uId) const
    {
        for (const SChunkStream& Stream : m_Streams)
            if (Stream.uId == uId)
                return &Stream;
        return nullptr;
    }
    SChunkStream* Find(uint32_t uId)
    {
        return const_cast<SChunkStream*>(static_cast<const CRtmpChunkReader*>(this)->Find(uId));
    }

    // Takes header bytes; once the header is whole, applies it and sets the chunk to read.
    size_t TakeHeader(const uint8_t* pData, size_t uSize)
    {
        size_t uTaken = 0;
        size_t uLength = HeaderLength();
        while (m_Header.size() < uLength && uTaken < uSize)
        {
            m_Header.push_back(pData[uTaken++]);
            uLength = HeaderLength();
        }
        if (m_Header.size() == uLength)
        {
            ApplyHeader();
            m_Header.clear();
        }
        return uTaken;
    }

    void ApplyHeader()
    {
        const size_t uBasic = (m_Header[0] & 0x3F) == 0 ? 2 : (m_Header[0] & 0x3F) == 1 ? 3 : 1;
        const unsigned uFormat = m_Header[0] >> 6;
        const uint32_t uId = ChunkStreamId(uBasic);
        SChunkStream* pStream = Find(uId);
        if (pStream == nullptr)
        {
            if (uFormat != 0)
            {
                m_Error = "chunk stream " + std::to_string(uId) + " begins with a format " +
                          std::to_string(uFormat) + " header";
                return;
            }
            if (m_Streams.size() == MAX_CHUNK_STREAMS)
            {
                m_Error = "more than " + std::to_string(MAX_CHUNK_STREAMS) + " chunk streams";
                return;
            }
            m_Streams.emplace_back();
            pStream = &m_Streams.back();
            pStream->uId = uId;
        }
        SChunkStream& Stream = *pStream;
        const bool bStarts = Stream.uLeft == 0;
        if (!bStarts && uFormat != 3)
        {
            m_Error = "a format " + std::to_string(uFormat) + " header inside a message of chunk stream " +
                      std::to_string(uId);
            return;
        }
        const uint8_t* p = &m_Header[uBasic];
        if (uFormat < 3)
        {
            const uint32_t uField = Big24(p);
            Stream.bExtended = uField == 0xFFFFFF;
            const uint32_t uValue = Stream.bExtended ? Big32(&m_Header[uBasic + (uFormat == 0   ? 11
                                                                                 : uFormat == 1 ? 7
                                                                                                : 3)])
                                                     : uField;
            if (uFormat == 0)
            {
                Stream.uTimestamp = uValue;
                Stream.uDelta = uValue;
            }
            else
            {
                Stream.uDelta = uValue;
                Stream.uTimestamp += uValue;
            }
            if (uFormat <= 1)
            {
                Stream.uLength = Big24(p + 3);
                Stream.uType = p[6];
            }
            if (uFormat == 0)
                Stream.uStreamId = Little32(p + 7);
        }
        else if (bStarts)
            Stream.uTimestamp += Stream.uDelta;
        if (bStarts)
        {
            if (!IsMedia(Stream.uType) && Stream.uLength > MAX_KEPT_LENGTH)
            {
                m_Error = "a message of type " + std::to_string(Stream.uType) + " with " +
                          std::to_string(Stream.uLength) + " bytes, above " + std::to_string(MAX_KEPT_LENGTH);
                return;
            }
            Stream.uLeft = Stream.uLength;
            Stream.Body.clear();
        }
        m_uChunkLeft = std::min(Stream.uLeft, m_uChunkSize);
        // A message of no bytes is whole with its header: Feed delivers it before reading on.
        m_uCurrent = static_cast<size_t>(&Stream - m_Streams.data());
    }

    template <class FOnMessage>
    void Deliver(SChunkStream& Stream, FOnMessage& OnMessage)
    {
        SMessage Message;
        Message.uChunkStream = Stream.uId;
        Message.uType = Stream.uType;
        Message.uStreamId = Stream.uStreamId;
        Message.uTimestamp = Stream.uTimestamp;
        Message.uLength = Stream.uLength;
        Message.pBody = &Stream.Body;
        if ((Stream.uType == TYPE_SET_CHUNK_SIZE || Stream.uType == TYPE_ABORT) && Stream.Body.size() < 4)
        {
            m_Error = "a control message of type " + std::to_string(Stream.uType) + " with " +
                      std::to_string(Stream.Body.size()) + " bytes";
            return;
        }
        if (Stream.uType == TYPE_SET_CHUNK_SIZE)
        {
            const uint32_t uSize = Big32(Stream.Body.data()) & 0x7FFFFFFF;
            if (uSize == 0)
            {
                m_Error = "a chunk size of 0";
                return;
            }
            m_uChunkSize = std::min(uSize, MAX_CHUNK_SIZE);
        }
        else if (Stream.uType == TYPE_ABORT)
        {
            const uint32_t uAborted = Big32(Stream.Body.data());
            for (SChunkStream& Other : m_Streams)
                if (Other.uId == uAborted)
                    Other.uLeft = 0;
        }
        OnMessage(static_cast<const SMessage&>(Message));
    }

    static constexpr size_t NONE = ~size_t(0);

    std::vector<SChunkStream> m_Streams;
    std::vector<uint8_t> m_Header;
    // The chunk stream whose chunk body is being read, or NONE between chunks.
    size_t m_uCurrent = NONE;
    uint32_t m_uChunkLeft = 0;
    uint32_t m_uChunkSize = DEFAULT_CHUNK_SIZE;
    std::string m_Error;
};

} // namespace tvx::bench

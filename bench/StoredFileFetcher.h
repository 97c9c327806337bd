// CStoredFileFetcher: the receiving side of a stored file in binary mode over loopback TCP, written
// from the byte layouts for the benchmarks, so that the client costs the server nothing a real
// peer would not: it sends its opening messages and the file request (framed text), takes the
// file blocks (14, or 15 with their id list), checks each block's CRC-32, and acknowledges what
// one read brought in a single multiple-acknowledgement packet (55, device 0, the request's
// token), as a receiver that reads many blocks at once does. After each "blocks sent" (24 or 23),
// and after a second without a block, it sends the request again from the first missing byte; a
// file transfer error (22) ends the fetch. Pings (25) are answered; other packets and messages
// are skipped.
//
// Contract: Fetch runs one fetch on a connection of its own and returns true when the file of the
// expected size arrived whole within the time limit; the request text holds "{offset}" where the
// first missing byte goes. The server is expected to cut blocks of BLOCK_SIZE bytes from the
// requested offset (only the file's last block is shorter).
//
// Threads: one fetch at a time, on the caller's thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace tvx::bench
{

class CStoredFileFetcher
{
public:
    static constexpr uint64_t BLOCK_SIZE = 1000;

    CStoredFileFetcher() = default;
    CStoredFileFetcher(const CStoredFileFetcher&) = delete;
    CStoredFileFetcher& operator=(const CStoredFileFetcher&) = delete;
    ~CStoredFileFetcher() { Disconnect(); }

    // Fetches ui64Size bytes into Bytes (reused when it has that size) from the server at the loopback port:
    // the opening messages (record elements), then the request (a record element with "{offset}") under token
    // uiToken.
    bool Fetch(int iPort, const std::vector<std::string>& Opening, const std::string& Request,
               uint32_t uiToken, uint64_t ui64Size, std::vector<uint8_t>& Bytes, std::string& sError)
    {
        m_Request = Request;
        m_uiToken = uiToken;
        m_ui64Size = ui64Size;
        m_pBytes = &Bytes;
        // A buffer kept from an earlier fetch is used as it is: which blocks came is known apart,
        // and the machine's page faults would cost the client more than the transfer.
        if (Bytes.size() != ui64Size)
            Bytes.assign(ui64Size, 0);
        m_Have.assign(ui64Size / BLOCK_SIZE + 1, false);
        m_ui64Gap = 0;
        m_bEmptyBlock = false;
        m_Incoming.clear();
        m_sError.clear();
        m_iRequests = 0;
        if (!Connect(iPort))
        {
            sError = "no connection";
            return false;
        }
        for (const std::string& Record : Opening)
            SendMessage(Record);
        SendRequest();
        const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
        bool bDone = false;
        while (!bDone && m_sError.empty())
        {
            if (std::chrono::steady_clock::now() > Deadline)
            {
                m_sError = "timed out";
                break;
            }
            pollfd Poll{m_iSocket, POLLIN, 0};
            const int iReady = poll(&Poll, 1, 1000);
            if (iReady == 0)
            {
                // A second without anything: the request again from the first gap.
                SendRequest();
                continue;
            }
            uint8_t acChunk[1 << 18];
            const ssize_t iRead = iReady > 0 ? recv(m_iSocket, acChunk, sizeof(acChunk), 0) : -1;
            if (iRead <= 0)
            {
                m_sError = "the connection ended";
                break;
            }
            m_Incoming.insert(m_Incoming.end(), acChunk, acChunk + iRead);
            bDone = TakeFrames();
            FlushAcknowledgements();
        }
        Disconnect();
        sError = m_sError;
        return bDone && m_sError.empty();
    }

    int GetRequests() const { return m_iRequests; }

private:
    static constexpr uint8_t MAGIC[4] = {0x01, 0x2a, 0x53, 0xe8};

    bool Connect(int iPort)
    {
        m_iSocket = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in Address{};
        Address.sin_family = AF_INET;
        Address.sin_port = htons(static_cast<uint16_t>(iPort));
        Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int iOne = 1;
        setsockopt(m_iSocket, IPPROTO_TCP, TCP_NODELAY, &iOne, sizeof(iOne));
        return m_iSocket >= 0 &&
               connect(m_iSocket, reinterpret_cast<sockaddr*>(&Address), sizeof(Address)) == 0;
    }

    void Disconnect()
    {
        if (m_iSocket >= 0)
            close(m_iSocket);
        m_iSocket = -1;
    }

    void SendFrame(const uint8_t* pbyData, size_t uLength)
    {
        std::vector<uint8_t> Frame(MAGIC, MAGIC + 4);
        for (int i = 0; i < 4; ++i)
            Frame.push_back(static_cast<uint8_t>(uLength >> (8 * i)));
        Frame.insert(Frame.end(), pbyData, pbyData + uLength);
        size_t uSent = 0;
        while (uSent < Frame.size())
        {
            const ssize_t iSent = send(m_iSocket, Frame.data() + uSent, Frame.size() - uSent, MSG_NOSIGNAL);
            if (iSent <= 0)
            {
                m_sError = "send failed";
                return;
            }
            uSent += static_cast<size_t>(iSent);
        }
    }

    void SendMessage(const std::string& Record)
    {
        const std::string Text = "<tvx:Message xmlns:tvx=\"urn:talvex:tvx\">" + Record + "</tvx:Message>";
        SendFrame(reinterpret_cast<const uint8_t*>(Text.data()), Text.size());
    }

    uint64_t FirstGap()
    {
        while (m_ui64Gap < m_ui64Size && m_Have[m_ui64Gap / BLOCK_SIZE])
            m_ui64Gap = std::min(m_ui64Gap + BLOCK_SIZE, m_ui64Size);
        return m_ui64Gap;
    }

    bool IsComplete() { return m_ui64Size == 0 ? m_bEmptyBlock : FirstGap() >= m_ui64Size; }

    void SendRequest()
    {
        FlushAcknowledgements();
        ++m_iRequests;
        std::string Text = m_Request;
        const size_t uAt = Text.find("{offset}");
        if (uAt != std::string::npos)
            Text.replace(uAt, 8, std::to_string(FirstGap()));
        SendMessage(Text);
    }

    static uint32_t Read32(const uint8_t* p)
    {
        return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
               static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
    }

    static void Append(std::vector<uint8_t>& Out, uint64_t ui64Value, int iBytes)
    {
        for (int i = 0; i < iBytes; ++i)
            Out.push_back(static_cast<uint8_t>(ui64Value >> (8 * i)));
    }

    // The whole frames received so far; true once the file is whole.
    bool TakeFrames()
    {
        size_t uPos = 0;
        bool bDone = false;
        while (!bDone && m_sError.empty() && m_Incoming.size() - uPos >= 8)
        {
            if (memcmp(m_Incoming.data() + uPos, MAGIC, 4) != 0)
            {
                m_sError = "bad frame";
                break;
            }
            const uint32_t uiLength = Read32(m_Incoming.data() + uPos + 4);
            if (m_Incoming.size() - uPos - 8 < uiLength)
                break;
            bDone = TakePacket(m_Incoming.data() + uPos + 8, uiLength);
            uPos += 8 + uiLength;
        }
        m_Incoming.erase(m_Incoming.begin(), m_Incoming.begin() + static_cast<std::ptrdiff_t>(uPos));
        return bDone;
    }

    // One frame's payload; true once the file is whole.
    bool TakePacket(const uint8_t* p, uint32_t uiLength)
    {
        if (uiLength < 9 || memcmp(p, "TVX", 3) != 0)
            return false;
        const uint8_t byType = p[3];
        if (byType == 25)
        {
            std::vector<uint8_t> Pong(p, p + uiLength);
            Pong[3] = 26;
            SendFrame(Pong.data(), Pong.size());
            return false;
        }
        if (byType != 14 && byType != 15 && byType != 22 && byType != 23 && byType != 24)
            return false;
        size_t uPos = 5;
        if (byType == 15 || byType == 22 || byType == 23)
        {
            const uint64_t ui64Skip = 4 + 4 * static_cast<uint64_t>(Read32(p + 5)) + (byType == 15 ? 12 : 0);
            if (ui64Skip + 9 > uiLength)
                return false;
            uPos += ui64Skip;
        }
        if (Read32(p + uPos) != m_uiToken)
            return false;
        if (byType == 22)
        {
            m_sError = "file transfer error";
            return false;
        }
        if (byType == 23 || byType == 24)
        {
            if (IsComplete())
                return true;
            SendRequest();
            return false;
        }
        if (uPos + 20 > uiLength)
        {
            m_sError = "short file block";
            return false;
        }
        uint64_t ui64Offset = 0;
        for (int i = 7; i >= 0; --i)
            ui64Offset = ui64Offset << 8 | p[uPos + 4 + i];
        const uint32_t uiCrc = Read32(p + uPos + 12);
        const uint32_t uiData = Read32(p + uPos + 16);
        const uint8_t* pbyData = p + uPos + 20;
        if (uiData > uiLength - uPos - 20 || crc32(0L, pbyData, uiData) != uiCrc || ui64Offset > m_ui64Size ||
            uiData > m_ui64Size - ui64Offset || (uiData > 0 && ui64Offset % BLOCK_SIZE != 0))
        {
            m_sError = "bad file block at " + std::to_string(ui64Offset);
            return false;
        }
        if (uiData == 0)
        {
            m_bEmptyBlock = true;
            return IsComplete();
        }
        memcpy(m_pBytes->data() + ui64Offset, pbyData, uiData);
        m_Have[ui64Offset / BLOCK_SIZE] = true;
        m_Acknowledged.push_back(ui64Offset);
        return IsComplete();
    }

    // The blocks taken since the last call, acknowledged in one packet.
    void FlushAcknowledgements()
    {
        if (m_Acknowledged.empty() || m_iSocket < 0)
            return;
        std::vector<uint8_t> Packet = {'T', 'V', 'X', 55, 2};
        Append(Packet, 0, 4); // no id list
        Append(Packet, 0, 4); // device 0: the uploader is found by its token
        Append(Packet, m_uiToken, 4);
        Append(Packet, m_Acknowledged.size(), 2);
        for (uint64_t ui64Offset : m_Acknowledged)
            Append(Packet, ui64Offset, 8);
        m_Acknowledged.clear();
        SendFrame(Packet.data(), Packet.size());
    }

    int m_iSocket = -1;
    std::string m_Request;
    uint32_t m_uiToken = 0;
    uint64_t m_ui64Size = 0;
    std::vector<uint8_t>* m_pBytes = nullptr;
    std::vector<bool> m_Have;
    uint64_t m_ui64Gap = 0;
    bool m_bEmptyBlock = false;
    std::vector<uint8_t> m_Incoming;
    std::vector<uint64_t> m_Acknowledged;
    std::string m_sError;
    int m_iRequests = 0;
};

} // namespace tvx::bench

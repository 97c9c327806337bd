// Many light RTMP players in threads of the benchmark's own process, for the fan-out benchmarks'
// nginx-rtmp anchor: one process per player (rtmpdump) loads a machine past what a thousand viewers
// leave to the servers measured. Each player opens a TCP connection to the server on loopback,
// makes the plain handshake (C0 and C1: version 3, a time (the player's number), four zero bytes and 1,528
// bytes of noise; C2 echoing S1 once S1 came; the rest after S2), sends connect (the application and its
// tcUrl), createStream, and play of the stream name on the stream the server created, and then
// only reads: it counts the media messages (audio and video) it receives, without keeping them.
// It answers what a server asks of a player that stays: a ping request with its ping response, an
// Acknowledgement each time the window the server set (Window Acknowledgement Size) was received,
// a Window Acknowledgement Size after the server's Set Peer Bandwidth; the server's Set Chunk Size
// is applied by the chunk reader. Our own messages go in chunks of the default 128 bytes.
// A player whose connection or protocol fails stops (the reason goes to standard error and to
// Failures()); its count then stays still, which the benchmark reports. Nothing reconnects.
// How the players share threads is the caller's choice, and it changes what the server pays: a
// server's send on loopback wakes the reader when it sleeps, so players that share one thread
// (and its epoll wait) cost the server about one wake-up per pass over them, a thread per player
// one wake-up per send, as a process per player does.
// Threads: Start, Progress, Failures and the destructor are called from one thread; the players run
// on threads of their own (each with its own epoll set), from Start until the object goes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Amf0Reader.h"
#include "Amf0Writer.h"
#include "RtmpChunkReader.h"

namespace tvx::bench
{

class CRtmpLightPlayers
{
public:
    // iCount players spread over iThreads threads (player i on thread i modulo iThreads).
    CRtmpLightPlayers(int iPort, std::string App, std::string Stream, int iCount, int iThreads = 1)
        : m_iPort(iPort)
        , m_App(std::move(App))
        , m_Stream(std::move(Stream))
        , m_Players(iCount)
        , m_Counts(std::make_unique<std::atomic<int64_t>[]>(static_cast<size_t>(iCount)))
        , m_Threads(static_cast<size_t>(std::clamp(iThreads, 1, std::max(iCount, 1))))
    {
    }
    ~CRtmpLightPlayers()
    {
        m_bStop = true;
        for (SPollThread& Thread : m_Threads)
            if (Thread.Thread.joinable())
                Thread.Thread.join();
        for (SPlayer& Player : m_Players)
            if (Player.iSocket >= 0)
                close(Player.iSocket);
        for (SPollThread& Thread : m_Threads)
            if (Thread.iPoll >= 0)
                close(Thread.iPoll);
    }
    CRtmpLightPlayers(const CRtmpLightPlayers&) = delete;
    CRtmpLightPlayers& operator=(const CRtmpLightPlayers&) = delete;

    // Opens every player's connection and starts the players' thread; false (with the reason) when
    // the sockets could not be made.
    bool Start(std::string& Error)
    {
        // An AMF0 string holds at most 65,535 bytes (the tcUrl adds to the application's name).
        if (m_App.size() > 0xFF00 || m_Stream.size() > 0xFFFF)
        {
            Error = "the application's or the stream's name is too long for a command";
            return false;
        }
        for (SPollThread& Thread : m_Threads)
        {
            Thread.iPoll = epoll_create1(EPOLL_CLOEXEC);
            if (Thread.iPoll < 0)
            {
                Error = std::string("epoll_create1: ") + std::strerror(errno);
                return false;
            }
        }
        std::minstd_rand Noise(20261217);
        sockaddr_in Address{};
        Address.sin_family = AF_INET;
        Address.sin_port = htons(static_cast<uint16_t>(m_iPort));
        Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (size_t i = 0; i < m_Players.size(); ++i)
        {
            SPlayer& Player = m_Players[i];
            Player.iPoll = m_Threads[i % m_Threads.size()].iPoll;
            // C0, then C1: a time (the player's number), four zero bytes (the plain handshake), noise; sent
            // once connected.
            Player.Out.push_back(3);
            PutBig(Player.Out, static_cast<uint32_t>(i), 4);
            PutBig(Player.Out, 0, 4);
            for (size_t u = 8; u < HANDSHAKE_PART; ++u)
                Player.Out.push_back(static_cast<uint8_t>(Noise()));
            Player.iSocket = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (Player.iSocket < 0)
            {
                Error = std::string("socket: ") + std::strerror(errno);
                return false;
            }
            const int iOne = 1;
            setsockopt(Player.iSocket, IPPROTO_TCP, TCP_NODELAY, &iOne, sizeof(iOne));
            if (connect(Player.iSocket, reinterpret_cast<const sockaddr*>(&Address), sizeof(Address)) != 0 &&
                errno != EINPROGRESS)
            {
                Error = std::string("connect: ") + std::strerror(errno);
                return false;
            }
            epoll_event Event{};
            Event.events = EPOLLIN | EPOLLOUT;
            Event.data.u64 = i;
            Player.bWriting = true;
            if (epoll_ctl(Player.iPoll, EPOLL_CTL_ADD, Player.iSocket, &Event) != 0)
            {
                Error = std::string("epoll_ctl: ") + std::strerror(errno);
                return false;
            }
        }
        for (SPollThread& Thread : m_Threads)
            Thread.Thread = std::thread([this, &Thread] { Run(Thread); });
        return true;
    }

    // The media messages each player received so far.
    std::vector<int64_t> Progress() const
    {
        std::vector<int64_t> Counts(m_Players.size());
        for (size_t i = 0; i < Counts.size(); ++i)
            Counts[i] = m_Counts[i].load(std::memory_order_relaxed);
        return Counts;
    }

    // How many players failed, with the first failure's reason; empty when none did.
    std::string Failures() const
    {
        std::lock_guard<std::mutex> Lock(m_FailureLock);
        if (m_iFailed == 0)
            return std::string();
        return std::to_string(m_iFailed) + " failed, the first: " + m_FirstFailure;
    }

private:
    static constexpr size_t HANDSHAKE_PART = 1536;
    static constexpr uint32_t OUR_CHUNK_SIZE = 128;
    static constexpr uint8_t CONTROL_CHUNK_STREAM = 2;
    static constexpr uint8_t COMMAND_CHUNK_STREAM = 3;
    static constexpr uint8_t TYPE_ACKNOWLEDGEMENT = 3;
    static constexpr uint8_t TYPE_USER_CONTROL = 4;
    static constexpr uint8_t TYPE_WINDOW_SIZE = 5;
    static constexpr uint8_t TYPE_PEER_BANDWIDTH = 6;
    static constexpr uint8_t TYPE_COMMAND = 20;
    static constexpr uint16_t EVENT_PING_REQUEST = 6;
    static constexpr uint16_t EVENT_PING_RESPONSE = 7;
    static constexpr double CONNECT_TRANSACTION = 1;
    static constexpr double CREATE_STREAM_TRANSACTION = 2;

    enum class EState
    {
        Connecting,
        Handshake,
        Commands,
        Failed,
    };

    struct SPollThread
    {
        int iPoll = -1;
        std::thread Thread;
        std::vector<uint8_t> Buffer = std::vector<uint8_t>(64 * 1024);
    };

    struct SPlayer
    {
        int iSocket = -1;
        int iPoll = -1;
        EState State = EState::Connecting;
        bool bWriting = false;
        std::vector<uint8_t> Handshake;
        CRtmpChunkReader Reader;
        std::vector<uint8_t> Out;
        size_t uOutAt = 0;
        uint64_t uReceived = 0;
        uint64_t uAcknowledged = 0;
        uint32_t uWindow = 0;
        uint32_t uWindowSent = 0;
    };

    static void PutBig(std::vector<uint8_t>& Out, uint32_t uValue, int iBytes)
    {
        for (int iShift = 8 * (iBytes - 1); iShift >= 0; iShift -= 8)
            Out.push_back(static_cast<uint8_t>(uValue >> iShift));
    }
    static uint32_t Big(const uint8_t* p, int iBytes)
    {
        uint32_t uValue = 0;
        for (int i = 0; i < iBytes; ++i)
            uValue = uValue << 8 | p[i];
        return uValue;
    }

    // Queues a message in chunks of OUR_CHUNK_SIZE: a format 0 header, then format 3 headers.
    static void Queue(SPlayer& Player, uint8_t uChunkStream, uint8_t uType, uint32_t uStreamId,
                      const std::vector<uint8_t>& Body)
    {
        std::vector<uint8_t>& Out = Player.Out;
        Out.push_back(uChunkStream);
        PutBig(Out, 0, 3);
        PutBig(Out, static_cast<uint32_t>(Body.size()), 3);
        Out.push_back(uType);
        for (int i = 0; i < 4; ++i)
            Out.push_back(static_cast<uint8_t>(uStreamId >> (8 * i)));
        for (size_t uAt = 0; uAt < Body.size(); uAt += OUR_CHUNK_SIZE)
        {
            if (uAt > 0)
                Out.push_back(static_cast<uint8_t>(0xC0 | uChunkStream));
            const size_t uEnd = std::min(Body.size(), uAt + OUR_CHUNK_SIZE);
            Out.insert(Out.end(), Body.begin() + static_cast<ptrdiff_t>(uAt),
                       Body.begin() + static_cast<ptrdiff_t>(uEnd));
        }
    }

    void Run(SPollThread& Thread)
    {
        std::vector<epoll_event> Events(256);
        while (!m_bStop)
        {
            const int iCount = epoll_wait(Thread.iPoll, Events.data(), static_cast<int>(Events.size()), 100);
            for (int i = 0; i < iCount; ++i)
            {
                const size_t uPlayer = Events[i].data.u64;
                SPlayer& Player = m_Players[uPlayer];
                if (Player.State == EState::Failed)
                    continue;
                if (Player.State == EState::Connecting)
                    Connected(uPlayer);
                else if ((Events[i].events & EPOLLOUT) != 0)
                    Flush(uPlayer);
                if (Player.State != EState::Failed &&
                    (Events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0)
                    Receive(uPlayer, Thread.Buffer);
            }
        }
    }

    void Fail(size_t uPlayer, const std::string& Reason)
    {
        SPlayer& Player = m_Players[uPlayer];
        Player.State = EState::Failed;
        epoll_ctl(Player.iPoll, EPOLL_CTL_DEL, Player.iSocket, nullptr);
        close(Player.iSocket);
        Player.iSocket = -1;
        std::fprintf(stderr, "RTMP player %zu: %s\n", uPlayer, Reason.c_str());
        std::lock_guard<std::mutex> Lock(m_FailureLock);
        if (m_iFailed++ == 0)
            m_FirstFailure = "player " + std::to_string(uPlayer) + ": " + Reason;
    }

    void Connected(size_t uPlayer)
    {
        SPlayer& Player = m_Players[uPlayer];
        int iError = 0;
        socklen_t uLength = sizeof(iError);
        if (getsockopt(Player.iSocket, SOL_SOCKET, SO_ERROR, &iError, &uLength) != 0 || iError != 0)
        {
            Fail(uPlayer, std::string("connect: ") + std::strerror(iError != 0 ? iError : errno));
            return;
        }
        Player.State = EState::Handshake;
        Flush(uPlayer);
    }

    // Sends what waits; asks for a writable report only while something does.
    void Flush(size_t uPlayer)
    {
        SPlayer& Player = m_Players[uPlayer];
        while (Player.uOutAt < Player.Out.size())
        {
            const ssize_t iSent = send(Player.iSocket, Player.Out.data() + Player.uOutAt,
                                       Player.Out.size() - Player.uOutAt, MSG_NOSIGNAL);
            if (iSent < 0 && errno == EINTR)
                continue;
            if (iSent < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            {
                Fail(uPlayer, std::string("send: ") + std::strerror(errno));
                return;
            }
            if (iSent < 0)
                break;
            Player.uOutAt += static_cast<size_t>(iSent);
        }
        if (Player.uOutAt == Player.Out.size())
        {
            Player.Out.clear();
            Player.uOutAt = 0;
        }
        const bool bWriting = !Player.Out.empty();
        if (bWriting != Player.bWriting)
        {
            epoll_event Event{};
            Event.events = EPOLLIN | (bWriting ? EPOLLOUT : 0u);
            Event.data.u64 = uPlayer;
            epoll_ctl(Player.iPoll, EPOLL_CTL_MOD, Player.iSocket, &Event);
            Player.bWriting = bWriting;
        }
    }

    void Receive(size_t uPlayer, std::vector<uint8_t>& Buffer)
    {
        SPlayer& Player = m_Players[uPlayer];
        const ssize_t iRead = recv(Player.iSocket, Buffer.data(), Buffer.size(), 0);
        if (iRead < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return;
        if (iRead <= 0)
        {
            Fail(uPlayer, iRead == 0 ? std::string("the server closed the connection")
                                     : std::string("recv: ") + std::strerror(errno));
            return;
        }
        const uint8_t* pData = Buffer.data();
        size_t uSize = static_cast<size_t>(iRead);
        Player.uReceived += uSize;
        if (Player.State == EState::Handshake)
        {
            const size_t uWanted = 1 + 2 * HANDSHAKE_PART;
            const size_t uTaken = std::min(uSize, uWanted - Player.Handshake.size());
            const size_t uBefore = Player.Handshake.size();
            Player.Handshake.insert(Player.Handshake.end(), pData, pData + uTaken);
            pData += uTaken;
            uSize -= uTaken;
            if (Player.Handshake[0] != 3)
            {
                Fail(uPlayer, "the server's handshake is of version " + std::to_string(Player.Handshake[0]));
                return;
            }
            // C2 echoes S1 once it is whole: its time, ours, its noise.
            if (uBefore < 1 + HANDSHAKE_PART && Player.Handshake.size() >= 1 + HANDSHAKE_PART)
            {
                Player.Out.insert(Player.Out.end(), Player.Handshake.begin() + 1,
                                  Player.Handshake.begin() + 5);
                PutBig(Player.Out, static_cast<uint32_t>(uPlayer), 4);
                Player.Out.insert(Player.Out.end(), Player.Handshake.begin() + 9,
                                  Player.Handshake.begin() + 1 + HANDSHAKE_PART);
            }
            if (Player.Handshake.size() == uWanted)
            {
                Player.State = EState::Commands;
                Player.Handshake = std::vector<uint8_t>();
                SendConnect(Player);
            }
        }
        if (Player.State == EState::Commands && uSize > 0 &&
            !Player.Reader.Feed(pData, uSize,
                                [&](const CRtmpChunkReader::SMessage& Message) { Take(uPlayer, Message); }))
        {
            Fail(uPlayer, "the server's chunk stream: " + Player.Reader.Error());
            return;
        }
        if (Player.State == EState::Failed)
            return;
        if (Player.uWindow > 0 && Player.uReceived - Player.uAcknowledged >= Player.uWindow)
        {
            std::vector<uint8_t> Body;
            PutBig(Body, static_cast<uint32_t>(Player.uReceived), 4);
            Queue(Player, CONTROL_CHUNK_STREAM, TYPE_ACKNOWLEDGEMENT, 0, Body);
            Player.uAcknowledged = Player.uReceived;
        }
        if (!Player.Out.empty() && !Player.bWriting)
            Flush(uPlayer);
    }

    void SendConnect(SPlayer& Player)
    {
        std::vector<uint8_t> Body;
        CAmf0Writer(Body)
            .String("connect")
            .Number(CONNECT_TRANSACTION)
            .BeginObject()
            .Name("app")
            .String(m_App)
            .Name("flashVer")
            .String("LNX 9,0,124,2")
            .Name("tcUrl")
            .String("rtmp://127.0.0.1:" + std::to_string(m_iPort) + "/" + m_App)
            .Name("fpad")
            .Boolean(false)
            .Name("audioCodecs")
            .Number(0x0400)
            .Name("videoCodecs")
            .Number(0x0080)
            .EndObject();
        Queue(Player, COMMAND_CHUNK_STREAM, TYPE_COMMAND, 0, Body);
    }

    void Take(size_t uPlayer, const CRtmpChunkReader::SMessage& Message)
    {
        SPlayer& Player = m_Players[uPlayer];
        const std::vector<uint8_t>& Body = *Message.pBody;
        switch (Message.uType)
        {
            case CRtmpChunkReader::TYPE_AUDIO:
            case CRtmpChunkReader::TYPE_VIDEO:
                m_Counts[uPlayer].fetch_add(1, std::memory_order_relaxed);
                return;
            case TYPE_WINDOW_SIZE:
                if (Body.size() >= 4)
                    Player.uWindow = Big(Body.data(), 4);
                return;
            case TYPE_PEER_BANDWIDTH:
                if (Body.size() >= 4 && Big(Body.data(), 4) != Player.uWindowSent)
                {
                    Player.uWindowSent = Big(Body.data(), 4);
                    std::vector<uint8_t> Window;
                    PutBig(Window, Player.uWindowSent, 4);
                    Queue(Player, CONTROL_CHUNK_STREAM, TYPE_WINDOW_SIZE, 0, Window);
                }
                return;
            case TYPE_USER_CONTROL:
                if (Body.size() >= 6 && Big(Body.data(), 2) == EVENT_PING_REQUEST)
                {
                    std::vector<uint8_t> Pong;
                    PutBig(Pong, EVENT_PING_RESPONSE, 2);
                    Pong.insert(Pong.end(), Body.begin() + 2, Body.begin() + 6);
                    Queue(Player, CONTROL_CHUNK_STREAM, TYPE_USER_CONTROL, 0, Pong);
                }
                return;
            case TYPE_COMMAND:
                TakeCommand(uPlayer, Body);
                return;
            default:
                return;
        }
    }

    void TakeCommand(size_t uPlayer, const std::vector<uint8_t>& Body)
    {
        SPlayer& Player = m_Players[uPlayer];
        CAmf0Reader Reader(Body.data(), Body.size());
        std::string Name;
        double dTransaction = 0;
        if (!Reader.ReadString(Name) || !Reader.ReadNumber(dTransaction))
            return; // not a command this player answers
        if (Name == "_error")
        {
            Fail(uPlayer, "the server refused transaction " + std::to_string(static_cast<int>(dTransaction)));
            return;
        }
        if (Name != "_result")
            return;
        if (dTransaction == CONNECT_TRANSACTION)
        {
            std::vector<uint8_t> Create;
            CAmf0Writer(Create).String("createStream").Number(CREATE_STREAM_TRANSACTION).Null();
            Queue(Player, COMMAND_CHUNK_STREAM, TYPE_COMMAND, 0, Create);
        }
        else if (dTransaction == CREATE_STREAM_TRANSACTION)
        {
            double dStream = 0;
            if (!Reader.Skip() || !Reader.ReadNumber(dStream) || !(dStream >= 0 && dStream <= 0xFFFFFFFFu))
            {
                Fail(uPlayer, "createStream's result holds no stream id");
                return;
            }
            std::vector<uint8_t> Play;
            CAmf0Writer(Play).String("play").Number(0).Null().String(m_Stream).Number(-1); // live only
            Queue(Player, COMMAND_CHUNK_STREAM, TYPE_COMMAND, static_cast<uint32_t>(dStream), Play);
        }
    }

    const int m_iPort;
    const std::string m_App;
    const std::string m_Stream;
    std::vector<SPlayer> m_Players;
    std::unique_ptr<std::atomic<int64_t>[]> m_Counts;
    std::vector<SPollThread> m_Threads;
    std::atomic<bool> m_bStop{false};
    mutable std::mutex m_FailureLock;
    int m_iFailed = 0;
    std::string m_FirstFailure;
};

} // namespace tvx::bench

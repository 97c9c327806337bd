// An emulated network link for tests and benchmarks, since the kernel here has no netem: two
// network namespaces of this process, each with one TUN device, and a forwarding thread that
// carries the IP packets between the two devices with a one-way delay, a rate limit with a
// bounded queue (tail drop), and a seeded share of packets dropped, duplicated and delayed by a
// random extra (which reorders them).
//
// Side 0 has the address 10.207.0.1, side 1 10.207.0.2; each reaches the other through its TUN
// device, and nothing leaves the two namespaces. A thread that calls EnterSide runs in that
// side's namespace from then on: sockets it creates belong there. Start needs root and a kernel
// with TUN devices and network namespaces; it answers false (with the reason in GetError) where
// they are missing, and the caller skips.
//
// Threads: Start, Stop and the statistics on the owner's thread; EnterSide on any thread; the
// forwarding thread is the emulator's own.
#pragma once

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <queue>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace tvx::test
{

class CLinkEmulator
{
public:
    struct SProfile
    {
        uint64_t m_uiOneWayDelay = 10000; // µs
        uint64_t m_uiJitter = 0;          // extra µs drawn per packet from 0 to this
        uint32_t m_uiLossPpm = 0;         // parts per million, each direction
        uint32_t m_uiDuplicatePpm = 0;
        uint64_t m_uiRateBytesPerSecond = 0;  // 0: no limit
        uint64_t m_uiQueueBytes = 256 * 1024; // packets waiting for the rate limit beyond this are dropped
        uint64_t m_uiSeed = 1;
        // A loss burst: from this long after Start, for m_uiBurstLength µs, each direction loses
        // this share on top of the rest (0: no burst).
        uint64_t m_uiBurstStart = 0;
        uint64_t m_uiBurstLength = 0;
        uint32_t m_uiBurstLossPpm = 0;
        // The bytes side 0 sends, by slots of this many µs from Start, as they reach the link
        // (before any loss; 0: not kept).
        uint64_t m_uiSentSlot = 0;
        // The bytes the link delivers from side 0, by destination port (UDP and TCP), from this
        // long after Start until m_uiCountUntil (0: not counted).
        uint64_t m_uiCountFrom = 0;
        uint64_t m_uiCountUntil = 0;
    };

    struct SStatistics
    {
        uint64_t m_uiForwarded = 0;
        uint64_t m_uiDropped = 0;
        uint64_t m_uiQueueDrops = 0;
        uint64_t m_uiDuplicated = 0;
    };

    static const char* Address(int iSide) { return iSide == 0 ? "10.207.0.1" : "10.207.0.2"; }

    CLinkEmulator() = default;
    ~CLinkEmulator() { Stop(); }
    CLinkEmulator(const CLinkEmulator&) = delete;
    CLinkEmulator& operator=(const CLinkEmulator&) = delete;

    bool Start(const SProfile& Profile)
    {
        m_Profile = Profile;
        m_uiRandom = Profile.m_uiSeed;
        if (geteuid() != 0)
        {
            return Fail("needs root for network namespaces and TUN devices");
        }
        const int iOriginal = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (iOriginal < 0)
        {
            return Fail("cannot read this thread's network namespace");
        }
        bool bOk = true;
        for (int iSide = 0; iSide < 2 && bOk; ++iSide)
        {
            bOk = MakeSide(iSide);
            // Back to where the caller was, whatever happened.
            if (setns(iOriginal, CLONE_NEWNET) != 0)
            {
                bOk = Fail("cannot return to the original network namespace");
            }
        }
        close(iOriginal);
        if (!bOk)
        {
            Close();
            return false;
        }
        m_uiStart = Now();
        m_SentBySlot.clear();
        m_DeliveredByPort.clear();
        m_bStop.store(false);
        m_Forwarder = std::thread([this] { Forward(); });
        return true;
    }

    void Stop()
    {
        m_bStop.store(true);
        if (m_Forwarder.joinable())
        {
            m_Forwarder.join();
        }
        Close();
    }

    // Moves the calling thread into that side's namespace.
    bool EnterSide(int iSide)
    {
        return m_aiNamespace[iSide] >= 0 && setns(m_aiNamespace[iSide], CLONE_NEWNET) == 0;
    }

    const std::string& GetError() const { return m_Error; }
    // Read after Stop.
    const SStatistics& GetStatistics() const { return m_Statistics; }
    // Read after Stop: the bytes side 0 sent by slot (SProfile::m_uiSentSlot), at most an hour's.
    const std::vector<uint64_t>& GetSentBySlot() const { return m_SentBySlot; }
    // Read after Stop: the bytes delivered from side 0 by destination port (SProfile::m_uiCountFrom).
    const std::map<uint16_t, uint64_t>& GetDeliveredByPort() const { return m_DeliveredByPort; }

private:
    struct SPacket
    {
        uint64_t m_uiDue;
        uint64_t m_uiOrder;
        std::string m_Bytes;
    };
    struct SLater
    {
        bool operator()(const SPacket& A, const SPacket& B) const
        {
            return A.m_uiDue != B.m_uiDue ? A.m_uiDue > B.m_uiDue : A.m_uiOrder > B.m_uiOrder;
        }
    };
    // One direction: from the device of side i to the device of side 1 - i.
    struct SDirection
    {
        std::priority_queue<SPacket, std::vector<SPacket>, SLater> m_InFlight;
        uint64_t m_uiLinkFreeAt = 0;
    };

    bool Fail(const char* szWhat)
    {
        m_Error = std::string(szWhat) + (errno != 0 ? std::string(": ") + std::strerror(errno) : "");
        return false;
    }

    static bool SetAddress(int iSocket, const char* szName, unsigned long uiRequest, const char* szAddress)
    {
        ifreq Request{};
        std::strncpy(Request.ifr_name, szName, IFNAMSIZ - 1);
        sockaddr_in Address{};
        Address.sin_family = AF_INET;
        inet_pton(AF_INET, szAddress, &Address.sin_addr);
        std::memcpy(&Request.ifr_addr, &Address, sizeof(Address));
        return ioctl(iSocket, uiRequest, &Request) == 0;
    }

    static bool BringUp(int iSocket, const char* szName)
    {
        ifreq Request{};
        std::strncpy(Request.ifr_name, szName, IFNAMSIZ - 1);
        if (ioctl(iSocket, SIOCGIFFLAGS, &Request) != 0)
        {
            return false;
        }
        Request.ifr_flags = static_cast<short>(Request.ifr_flags | IFF_UP | IFF_RUNNING);
        return ioctl(iSocket, SIOCSIFFLAGS, &Request) == 0;
    }

    bool MakeSide(int iSide)
    {
        if (unshare(CLONE_NEWNET) != 0)
        {
            return Fail("cannot make a network namespace");
        }
        m_aiNamespace[iSide] = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        m_aiTun[iSide] = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
        if (m_aiNamespace[iSide] < 0 || m_aiTun[iSide] < 0)
        {
            return Fail("cannot open a TUN device");
        }
        const char* szName = "tvxlink0";
        ifreq Request{};
        std::strncpy(Request.ifr_name, szName, IFNAMSIZ - 1);
        Request.ifr_flags = IFF_TUN | IFF_NO_PI;
        if (ioctl(m_aiTun[iSide], TUNSETIFF, &Request) != 0)
        {
            return Fail("cannot make a TUN device");
        }
        const int iSocket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const bool bOk = iSocket >= 0 && BringUp(iSocket, "lo") &&
                         SetAddress(iSocket, szName, SIOCSIFADDR, Address(iSide)) &&
                         SetAddress(iSocket, szName, SIOCSIFDSTADDR, Address(1 - iSide)) &&
                         BringUp(iSocket, szName);
        if (iSocket >= 0)
        {
            close(iSocket);
        }
        return bOk || Fail("cannot set up the TUN device");
    }

    void Close()
    {
        for (int i = 0; i < 2; ++i)
        {
            if (m_aiTun[i] >= 0)
            {
                close(m_aiTun[i]);
                m_aiTun[i] = -1;
            }
            if (m_aiNamespace[i] >= 0)
            {
                close(m_aiNamespace[i]);
                m_aiNamespace[i] = -1;
            }
        }
    }

    static uint64_t Now()
    {
        timespec Time{};
        clock_gettime(CLOCK_MONOTONIC, &Time);
        return static_cast<uint64_t>(Time.tv_sec) * 1000000 + static_cast<uint64_t>(Time.tv_nsec) / 1000;
    }

    // splitmix64: the same seed gives the same decisions.
    uint64_t Random()
    {
        uint64_t z = (m_uiRandom += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    bool Chance(uint32_t uiPpm) { return uiPpm > 0 && Random() % 1000000 < uiPpm; }

    void Accept(int iFrom, const char* pBytes, size_t uiLength, uint64_t uiNow)
    {
        const uint64_t uiSinceStart = uiNow - std::min(uiNow, m_uiStart);
        if (iFrom == 0 && m_Profile.m_uiSentSlot > 0 && uiSinceStart < MAX_SENT_TIME)
        {
            const size_t uiSlot = static_cast<size_t>(uiSinceStart / m_Profile.m_uiSentSlot);
            m_SentBySlot.resize(std::max(m_SentBySlot.size(), uiSlot + 1), 0);
            m_SentBySlot[uiSlot] += uiLength;
        }
        const bool bBurst = uiSinceStart >= m_Profile.m_uiBurstStart &&
                            uiSinceStart - m_Profile.m_uiBurstStart < m_Profile.m_uiBurstLength;
        if (Chance(m_Profile.m_uiLossPpm) || (bBurst && Chance(m_Profile.m_uiBurstLossPpm)))
        {
            ++m_Statistics.m_uiDropped;
            return;
        }
        SDirection& Direction = m_aDirections[iFrom];
        uint64_t uiDeparture = uiNow;
        if (m_Profile.m_uiRateBytesPerSecond > 0)
        {
            const uint64_t uiStart = std::max(uiNow, Direction.m_uiLinkFreeAt);
            // What waits ahead of this packet, in bytes at the link's rate.
            const uint64_t uiQueued = (uiStart - uiNow) * m_Profile.m_uiRateBytesPerSecond / 1000000;
            if (uiQueued > m_Profile.m_uiQueueBytes)
            {
                ++m_Statistics.m_uiQueueDrops;
                return;
            }
            Direction.m_uiLinkFreeAt = uiStart + uiLength * 1000000 / m_Profile.m_uiRateBytesPerSecond;
            uiDeparture = Direction.m_uiLinkFreeAt;
        }
        const int iCopies = Chance(m_Profile.m_uiDuplicatePpm) ? 2 : 1;
        m_Statistics.m_uiDuplicated += static_cast<uint64_t>(iCopies - 1);
        for (int i = 0; i < iCopies; ++i)
        {
            const uint64_t uiJitter = m_Profile.m_uiJitter > 0 ? Random() % (m_Profile.m_uiJitter + 1) : 0;
            Direction.m_InFlight.push({uiDeparture + m_Profile.m_uiOneWayDelay + uiJitter, m_uiOrder++,
                                       std::string(pBytes, uiLength)});
        }
    }

    // An IPv4 packet's UDP or TCP destination port, read within its length; 0 for anything else.
    static uint16_t DestinationPort(const std::string& Bytes)
    {
        if (Bytes.size() < 20 || (static_cast<uint8_t>(Bytes[0]) >> 4) != 4)
        {
            return 0;
        }
        const size_t uiHeader = static_cast<size_t>(static_cast<uint8_t>(Bytes[0]) & 0x0F) * 4;
        const uint8_t byProtocol = static_cast<uint8_t>(Bytes[9]);
        if ((byProtocol != IPPROTO_UDP && byProtocol != IPPROTO_TCP) || uiHeader < 20 ||
            Bytes.size() < uiHeader + 4)
        {
            return 0;
        }
        return static_cast<uint16_t>(static_cast<uint8_t>(Bytes[uiHeader + 2]) << 8 |
                                     static_cast<uint8_t>(Bytes[uiHeader + 3]));
    }

    void CountDelivered(const std::string& Bytes, uint64_t uiNow)
    {
        const uint64_t uiSinceStart = uiNow - std::min(uiNow, m_uiStart);
        if (uiSinceStart >= m_Profile.m_uiCountFrom && uiSinceStart < m_Profile.m_uiCountUntil)
        {
            m_DeliveredByPort[DestinationPort(Bytes)] += Bytes.size();
        }
    }

    void Forward()
    {
        std::vector<char> Buffer(65536);
        while (!m_bStop.load())
        {
            uint64_t uiNow = Now();
            uint64_t uiNextDue = uiNow + 10000;
            for (int i = 0; i < 2; ++i)
            {
                auto& InFlight = m_aDirections[i].m_InFlight;
                while (!InFlight.empty() && InFlight.top().m_uiDue <= uiNow)
                {
                    const std::string& Bytes = InFlight.top().m_Bytes;
                    if (write(m_aiTun[1 - i], Bytes.data(), Bytes.size()) ==
                        static_cast<ssize_t>(Bytes.size()))
                    {
                        ++m_Statistics.m_uiForwarded;
                        if (i == 0)
                        {
                            CountDelivered(Bytes, uiNow);
                        }
                    }
                    InFlight.pop();
                }
                if (!InFlight.empty())
                {
                    uiNextDue = std::min(uiNextDue, InFlight.top().m_uiDue);
                }
            }
            pollfd Polls[2] = {{m_aiTun[0], POLLIN, 0}, {m_aiTun[1], POLLIN, 0}};
            const uint64_t uiWait = uiNextDue > uiNow ? uiNextDue - uiNow : 0;
            const timespec Timeout{static_cast<time_t>(uiWait / 1000000),
                                   static_cast<long>(uiWait % 1000000) * 1000};
            if (ppoll(Polls, 2, &Timeout, nullptr) <= 0)
            {
                continue;
            }
            uiNow = Now();
            for (int i = 0; i < 2; ++i)
            {
                // A bounded number per pass, so that both directions and the due packets keep moving.
                for (int j = 0; j < 256 && (Polls[i].revents & POLLIN) != 0; ++j)
                {
                    const ssize_t iRead = read(m_aiTun[i], Buffer.data(), Buffer.size());
                    if (iRead <= 0)
                    {
                        break;
                    }
                    Accept(i, Buffer.data(), static_cast<size_t>(iRead), uiNow);
                }
            }
        }
    }

    static constexpr uint64_t MAX_SENT_TIME = 3600ull * 1000000;

    SProfile m_Profile;
    uint64_t m_uiStart = 0;
    std::vector<uint64_t> m_SentBySlot;
    std::map<uint16_t, uint64_t> m_DeliveredByPort;
    uint64_t m_uiRandom = 1;
    uint64_t m_uiOrder = 0;
    int m_aiNamespace[2] = {-1, -1};
    int m_aiTun[2] = {-1, -1};
    SDirection m_aDirections[2];
    SStatistics m_Statistics;
    std::atomic<bool> m_bStop{false};
    std::thread m_Forwarder;
    std::string m_Error;
};

} // namespace tvx::test

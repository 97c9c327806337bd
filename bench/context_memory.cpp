// Resident memory of connection contexts over loopback TCP, beside the anchor of the same number of
// bare accepted sockets measured in the same run: 1,000 idle conversations (each has read one small
// message), then the same conversations after each received one 1 MiB message. Figures are the
// growth of resident memory (/proc/self/statm, free memory first returned to the system) divided
// by the number of conversations.
// Goal: an idle conversation costs under 64 KiB above a bare accepted socket.
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/StickyPtr.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "tests/protocol/ContextLoopbackServer.h"
#include "tests/protocol/ContextTestDoubles.h"

#include "LoopbackSockets.h"

namespace
{

using namespace tvx;

// Both phases use this number, so the totals divide by the same count. It is also the message
// count the first wait needs, and twice it is what the second needs.
constexpr int CONVERSATIONS = 1000;
constexpr size_t LARGE_MESSAGE_BYTES = 1024 * 1024;
constexpr int64_t GOAL_PER_IDLE_CONVERSATION = 64 * 1024;

// Reads the second field of statm, the resident size in pages, and scales it by the page size.
// Returns -1 when the file cannot be opened or does not yield both numbers.
int64_t ResidentBytes()
{
    // Without this, freed heap memory still held by the allocator would count as growth.
    malloc_trim(0);
    FILE* pFile = fopen("/proc/self/statm", "r");
    long lSize = 0;
    long lResident = 0;
    int iFields = pFile != nullptr ? fscanf(pFile, "%ld %ld", &lSize, &lResident) : 0;
    if (pFile != nullptr)
        fclose(pFile);
    return iFields == 2 ? static_cast<int64_t>(lResident) * sysconf(_SC_PAGESIZE) : -1;
}

// Counts the messages it is handed and keeps nothing of them.
class CCountingManager : public test::CStandInManager
{
public:
    bool HandleCaptureDeviceEvent(CMessagingConnectionContext*, SReceivedMessageBuffer*) override
    {
        ++m_iMessages;
        return true;
    }
    // Atomic because main only sleeps and polls in WaitFor while other threads raise it. It is
    // never reset, so later waits must ask for the cumulative total.
    std::atomic<int> m_iMessages{0};
};

bool WaitFor(const std::atomic<int>& Count, int iWanted)
{
    // 12,000 sleeps of 10 ms give up after about two minutes. The count is read once more
    // afterwards, so a message arriving in the last sleep still counts.
    for (int i = 0; i < 12000 && Count.load() < iWanted; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return Count.load() >= iWanted;
}

bool SendAll(int iSocket, const std::string& Bytes)
{
    size_t uSent = 0;
    while (uSent < Bytes.size())
    {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error return instead of a SIGPIPE that would end the program.
        ssize_t iSent = send(iSocket, Bytes.data() + uSent, Bytes.size() - uSent, MSG_NOSIGNAL);
        if (iSent <= 0)
            return false;
        uSent += static_cast<size_t>(iSent);
    }
    return true;
}

// Lays out the magic, a four-byte length with the lowest byte first, then the payload. A payload
// of 300 bytes (0x12C) has the length bytes 2C 01 00 00. The length counts the payload alone.
std::string Frame(const std::string& Payload)
{
    std::string Bytes(reinterpret_cast<const char*>(FRAME_MAGIC), sizeof(FRAME_MAGIC));
    uint32_t uiLength = static_cast<uint32_t>(Payload.size());
    for (int i = 0; i < 4; ++i)
        Bytes.push_back(static_cast<char>((uiLength >> (8 * i)) & 0xFF));
    return Bytes + Payload;
}

std::string EventMessage(size_t uBody)
{
    return "<tvx:Message xmlns:tvx=\"urn:tvx-bench\"><tvx:CaptureDeviceEvent>" + std::string(uBody, 'e') +
           "</tvx:CaptureDeviceEvent></tvx:Message>";
}

} // namespace

int main()
{
    rlimit Limit{};
    getrlimit(RLIMIT_NOFILE, &Limit);
    Limit.rlim_cur = Limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &Limit);
    // Both ends of every connection live in this process, which takes 2,000 descriptors; the third
    // thousand is headroom for everything else.
    if (Limit.rlim_cur < 3 * CONVERSATIONS)
    {
        printf("needs %d descriptors, has %ld\n", 3 * CONVERSATIONS, static_cast<long>(Limit.rlim_cur));
        return 1;
    }

    // Anchor: bare accepted sockets.
    int64_t iBareStart = ResidentBytes();
    int iPort = 0;
    int iListener = bench::ListenLoopback(&iPort);
    std::vector<int> BareClients;
    std::vector<int> BareAccepted;
    for (int i = 0; i < CONVERSATIONS; ++i)
    {
        BareClients.push_back(bench::ConnectLoopback(iPort));
        // Accepting right after each connect keeps the listener's backlog from filling up.
        BareAccepted.push_back(accept(iListener, nullptr, nullptr));
    }
    // Measured while both ends are still open. Kernel socket buffers are not part of a process's
    // resident memory, so this shows only the growth on the user side.
    int64_t iBare = ResidentBytes() - iBareStart;
    for (int iSocket : BareClients)
        close(iSocket);
    for (int iSocket : BareAccepted)
        close(iSocket);
    close(iListener);

    // Conversations.
    CStickyPtr<AutoDeleteThreadObjectImpl<CCountingManager>> Manager(
        new AutoDeleteThreadObjectImpl<CCountingManager>());
    // Taken after the manager exists but before the server does, so the server's own memory is
    // spread over the conversations' figures.
    int64_t iStart = ResidentBytes();
    std::vector<int> Clients;
    int64_t iIdle = -1;
    int64_t iAfterLarge = -1;
    {
        // The inner scope destroys the server before the manager it was given.
        test::CContextLoopbackServer Server(Manager.Get(), nullptr);
        iPort = Server.Start(0);
        const std::string Small = Frame(EventMessage(100));
        for (int i = 0; i < CONVERSATIONS && iPort != 0; ++i)
        {
            int iSocket = bench::ConnectLoopback(iPort);
            Clients.push_back(iSocket);
            SendAll(iSocket, Small);
        }
        if (WaitFor(Manager->m_iMessages, CONVERSATIONS))
        {
            iIdle = ResidentBytes() - iStart;
            const std::string Large = Frame(EventMessage(LARGE_MESSAGE_BYTES));
            // The same connections are reused, so the second figure includes whatever the idle
            // conversations already held.
            for (int iSocket : Clients)
                SendAll(iSocket, Large);
            if (WaitFor(Manager->m_iMessages, 2 * CONVERSATIONS))
                iAfterLarge = ResidentBytes() - iStart;
        }
        for (int iSocket : Clients)
            close(iSocket);
        Server.Stop();
    }
    // Either figure is still -1 if its wait ran out.
    if (iIdle < 0 || iAfterLarge < 0)
    {
        printf("the conversations did not read their messages in time\n");
        return 1;
    }
    const int64_t iBarePer = iBare / CONVERSATIONS;
    const int64_t iIdlePer = iIdle / CONVERSATIONS;
    const int64_t iLargePer = iAfterLarge / CONVERSATIONS;
    printf("%d bare accepted sockets:             %8ld bytes each\n", CONVERSATIONS,
           static_cast<long>(iBarePer));
    printf("%d idle conversations:                %8ld bytes each (%ld above a bare socket)\n", CONVERSATIONS,
           static_cast<long>(iIdlePer), static_cast<long>(iIdlePer - iBarePer));
    printf("%d conversations after a 1 MiB message: %8ld bytes each (%ld above a bare socket)\n",
           CONVERSATIONS, static_cast<long>(iLargePer), static_cast<long>(iLargePer - iBarePer));
    // The bare figure is subtracted first and the limit itself does not pass: 70,000 idle less
    // 5,000 bare is 65,000, under 65,536, so met.
    printf("goal: idle conversation under %ld bytes above a bare socket: %s\n",
           static_cast<long>(GOAL_PER_IDLE_CONVERSATION),
           iIdlePer - iBarePer < GOAL_PER_IDLE_CONVERSATION ? "met" : "NOT met");
    return 0;
}

// Memory a conversation keeps after large messages: framed messages that unpack to megabytes, one
// whose decompression is refused at the size limit, and large XML text messages leave each
// conversation with its small working blocks only. The bound is on resident memory
// (/proc/self/statm) per conversation, generous on purpose; freed memory is first handed back to
// the system (under the sanitizers their quarantine is drained), so the figure does not depend on
// how the allocator keeps free memory.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/StickyPtr.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "tests/protocol/ContextTestDoubles.h"
#include "tests/protocol/MessageTexts.h"

#if defined(TVX_SANITIZE)
// The sanitizers' runtime (of both compilers) drains its quarantine and returns free memory.
extern "C" void __sanitizer_purge_allocator();
#else
#include <malloc.h>
#endif

namespace tvx
{
namespace TVX_FILE_LOCAL
{

using test::CFakeConnectionObject;
using test::CompressText;
using test::Frame;

using CContextObject = AutoDeleteThreadObjectImpl<CMessagingConnectionContext>;

// Counts the events it is handed without keeping their texts, as the engine's manager does.
class CCountingManager : public test::CStandInManager
{
public:
    bool HandleCaptureDeviceEvent(CMessagingConnectionContext*, SReceivedMessageBuffer*) override
    {
        ++m_iEvents;
        return true;
    }
    int m_iEvents = 0;
};

// Resident bytes of the process once free memory went back to the system.
int64_t ResidentBytes()
{
#if defined(TVX_SANITIZE)
    __sanitizer_purge_allocator();
#else
    malloc_trim(0);
#endif
    FILE* pFile = fopen("/proc/self/statm", "r");
    long lSize = 0;
    long lResident = 0;
    if (pFile == nullptr)
        return -1;
    int iFields = fscanf(pFile, "%ld %ld", &lSize, &lResident);
    fclose(pFile);
    return iFields == 2 ? static_cast<int64_t>(lResident) * sysconf(_SC_PAGESIZE) : -1;
}

std::string LargeMessage(size_t uBody)
{
    return "<tvx:Message xmlns:tvx=\"urn:tvx-test\"><tvx:CaptureDeviceEvent>" + std::string(uBody, 'e') +
           "</tvx:CaptureDeviceEvent></tvx:Message>";
}

// The budget per idle conversation after its large message, above the conversation's fixed
// structures; the messages themselves are megabytes.
constexpr int64_t BUDGET_PER_CONVERSATION = 512 * 1024;
constexpr int CONVERSATIONS = 12;

TEST(ContextMemoryTest, LargeMessagesLeaveEachConversationWithinItsBudget)
{
    CStickyPtr<AutoDeleteThreadObjectImpl<CCountingManager>> Manager(
        new AutoDeleteThreadObjectImpl<CCountingManager>());
    // A frame that unpacks to 4 MiB, one that unpacks past the limit (refused), and a 900 KB text.
    const std::string Framed = Frame(CompressText(LargeMessage(4 * 1024 * 1024)));
    const std::string Bomb = Frame(CompressText(std::string(MAX_FRAME_PAYLOAD_SIZE + 4096, ' ')));
    const std::string Text = LargeMessage(900 * 1024);

    std::vector<CStickyPtr<CContextObject>> Contexts;
    std::vector<CStickyPtr<CFakeConnectionObject>> Connections;
    // Each conversation is made and starts reading before the measure, so only what the large
    // messages leave behind is counted.
    for (int i = 0; i < CONVERSATIONS; ++i)
    {
        Connections.emplace_back(new CFakeConnectionObject());
        Contexts.emplace_back(new CContextObject());
        Contexts.back()->StartTcpClientProtocol(Manager.Get(), Connections.back().Get(), true, nullptr,
                                                nullptr, 0, false, nullptr, nullptr, ecfUnknown, false);
        Connections.back()->Feed(i % 3 == 2 ? "<" : std::string(1, '\x01'));
        ASSERT_TRUE(Contexts.back()->Conversation());
    }
    // The peers' bytes wait in the connections before the measure; only what reading them leaves
    // behind is counted.
    for (int i = 0; i < CONVERSATIONS; ++i)
    {
        switch (i % 3)
        {
            case 0:
                Connections[i]->Feed(Framed.substr(1));
                break;
            case 1:
                Connections[i]->Feed(Bomb.substr(1));
                break;
            default:
                Connections[i]->Feed(Text.substr(1));
                break;
        }
    }
    const int64_t iBefore = ResidentBytes();
    ASSERT_GT(iBefore, 0);
    for (int i = 0; i < CONVERSATIONS; ++i)
    {
        SCOPED_TRACE(i);
        ASSERT_TRUE(Contexts[i]->Conversation());
    }
    ASSERT_EQ(2 * CONVERSATIONS / 3, Manager->m_iEvents) << "every message but the refused ones was handled";
    const int64_t iAfter = ResidentBytes();
    EXPECT_LT(iAfter - iBefore, CONVERSATIONS * BUDGET_PER_CONVERSATION)
        << "kept per conversation: " << (iAfter - iBefore) / CONVERSATIONS << " bytes";
    for (auto& Context : Contexts)
        Context->Disconnect();
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx

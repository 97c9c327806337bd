// The web logins with a whole manager over an in-memory connection: a posted login answered in time
// identifies the conversation and gives the browser its cookie; one answered after the browser left
// leaves the ended conversation alone (a monitor channel tied to it would hold it for good).
#include <gtest/gtest.h>

#include <string>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/StickyPtr.h"
#include "manager/monitors/AccessRightsTable.h"
#include "manager/monitors/MonitorChannel.h"
#include "manager/seams/StandInSubsystemsFactory.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "tests/manager/ManagerTestSupport.h"
#include "tests/protocol/ContextTestDoubles.h"
#include "web/WebFrontEnd.h"
#include "web/WebLogins.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

class CLoginsFactory : public CStandInSubsystemsFactory
{
public:
    IUserSessionCookiesMap* CreateUserSessionCookiesMap() override { return new CWebLogins(); }
    IWebFrontEndHandlers* CreateWebFrontEnd(CMessagingProtocolManagement* pManager) override
    {
        return new CWebFrontEnd(*pManager);
    }
};

TEST(WebLoginsConversationTest, ALoginAnsweredAfterTheBrowserLeftLeavesNothingBehind)
{
    const std::string Form = "username=user&password=pass";
    // The length is taken from the form, 27 bytes here, so that the body ends exactly where the
    // request says.
    const std::string Post = "POST /userlogin HTTP/1.1\r\nHost: h\r\nContent-Type: "
                             "application/x-www-form-urlencoded\r\nContent-Length: " +
                             std::to_string(Form.size()) + "\r\n\r\n" + Form;
    // The waiting case shows that the login does succeed with this setup; without it, finding
    // nothing in the other case would prove little.
    for (const bool bLeaves : {false, true})
    {
        SCOPED_TRACE(bLeaves ? "left before the answer" : "waited for the answer");
        // Declared before the manager, which is given a pointer to it, and so destroyed after it.
        CLoginsFactory Factory;
        test::CManagerHolder Manager = test::MakeTestManager(true);
        Manager->SetSubsystemsFactory(&Factory);
        Manager->SetPacketPoolSize(64);
        Manager->Start();
        Manager->GetAccessRights()->AddUser(L"user", L"pass", false);
        CStickyPtr<test::CFakeConnectionObject> Connection(new test::CFakeConnectionObject());
        CStickyPtr<CMessagingConnectionContext> Context(
            new AutoDeleteThreadObjectImpl<CMessagingConnectionContext>());
        Context->StartTcpClientProtocol(Manager.Get(), Connection.Get(), true, nullptr, nullptr, 0, false,
                                        nullptr, nullptr, ecfUnknown, false);
        Connection->Feed(Post);
        ASSERT_TRUE(Context->Conversation());
        EXPECT_EQ(std::string::npos, Connection->Output().find("HTTP/1.1")) << "answered half a second later";
        if (bLeaves)
        {
            // Falls between the post and its delayed answer, which is the moment under test.
            Context->Disconnect();
        }
        // The extra 1000 takes the clock past the delay, and PollScheduler then runs what has come
        // due.
        Manager->GetManualScheduler()->Advance(CWebLogins::LOGIN_DELAY + 1000);
        Manager->PollScheduler();

        CStickyPtr<CMonitorChannel> Channel;
        EXPECT_EQ(!bLeaves, CMonitorChannel::FromContext(Context.Get(), Channel) != nullptr);
        EXPECT_EQ(!bLeaves, Connection->Output().find("Set-Cookie: usid=") != std::string::npos)
            << Connection->Output();
        // Let go before the teardown, so that the test's own reference does not keep the channel
        // alive.
        Channel = nullptr;
        Context->Disconnect();
        Manager->ReleaseAllResources();
    }
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx

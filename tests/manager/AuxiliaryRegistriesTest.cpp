/*
 * Exercises four small registries of the manager: software updates, pending requests, web server
 * extensions and objects filed by name. Messaging contexts stand for the connections, and the
 * tests read their reference counts to see when a registry takes or gives up its hold. Recording
 * handlers and extensions log the calls they get, so both the receiver and the order of calls can
 * be compared. Several tests end a registry's scope before the contexts go, to show that its
 * destructor also releases what is left.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/StickyPtr.h"
#include "manager/PendingRequestsMap.h"
#include "manager/SoftwareUpdatesHolder.h"
#include "manager/network/ConnectionObjectsMap.h"
#include "manager/seams/WebServerExtContextImpl.h"
#include "manager/seams/WebServerExtensionsRegistry.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "records/MaintenanceMessage.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

using CContextHolder = CStickyPtr<CMessagingConnectionContext>;

// The returned holder has the only reference, so the tests expect a count of 1 whenever no
// registry holds the context.
CContextHolder MakeContext()
{
    return CContextHolder(new AutoDeleteThreadObjectImpl<CMessagingConnectionContext>());
}

// Reads the reference count without changing it: Release returns the number left after undoing the
// AddRef. The caller must hold a reference of its own during the call.
int32_t CountOf(ISticky* pObject)
{
    pObject->AddRef();
    return pObject->Release();
}

TEST(SoftwareUpdatesHolderTest, FreshHolderOffersNothing)
{
    CSoftwareUpdatesHolder Holder;
    EXPECT_FALSE(Holder.GetConfiguration().m_bEnableSoftwareUpdates);
    EXPECT_TRUE(Holder.GetConfiguration().m_wsRootDirectory.empty());
    // The outputs start with recognisable values, so the checks after the loop can tell that a
    // search without a result leaves them alone.
    std::wstring Directory = L"d", File = L"f";
    int32_t iSize = 7, iVersion = 8;
    for (int iType : {0, 14, -1})
        for (int iPlatform : {0, 5})
            EXPECT_FALSE(Holder.FindUpdate(iType, iPlatform, 0, Directory, File, iSize, iVersion));
    EXPECT_EQ(L"d", Directory);
    EXPECT_EQ(7, iSize);
}

TEST(SoftwareUpdatesHolderTest, OnlyAStrictlyNewerVersionIsOffered)
{
    CSoftwareUpdatesHolder Holder;
    // The single update on offer is type 14 for platform 5. The cases around it cover an older, an
    // equal and a newer current version, another platform, and type and platform exchanged. A
    // current version of -1 counts as older, so versions must be compared as signed numbers.
    Holder.AddUpdate(14, 5, 0x07010000, L"update.bin", 1234);
    struct SCase
    {
        int32_t m_iType, m_iPlatform, m_iCurrent;
        bool m_bOffered;
    } aCases[] = {
        {14, 5, 0x07000000, true}, {14, 5, 0x07010000, false}, {14, 5, 0x07020000, false},
        {14, 6, 0, false},         {5, 14, 0, false},          {14, 5, -1, true},
    };
    for (const SCase& Case : aCases)
    {
        // A hit has to overwrite all four values, the directory included, which goes from "keep"
        // to empty. A miss must leave them as they are.
        std::wstring Directory = L"keep", File = L"keep";
        int32_t iSize = -5, iVersion = -5;
        EXPECT_EQ(Case.m_bOffered, Holder.FindUpdate(Case.m_iType, Case.m_iPlatform, Case.m_iCurrent,
                                                     Directory, File, iSize, iVersion));
        if (Case.m_bOffered)
        {
            EXPECT_EQ(L"", Directory);
            EXPECT_EQ(L"update.bin", File);
            EXPECT_EQ(1234, iSize);
            EXPECT_EQ(0x07010000, iVersion);
        }
        else
        {
            EXPECT_EQ(L"keep", File);
            EXPECT_EQ(-5, iVersion);
        }
    }
}

struct SRecordingHandler : IPendingRequestHandler
{
    void OnRequestCompleted(void* pContext, const std::wstring& Address) override
    {
        // The suffix " self" shows that the context pointer given to AddRequest came back
        // unchanged; a request added with nullptr gets no suffix.
        Events.push_back(L"ok " + Address + (pContext == this ? L" self" : L""));
    }
    void OnRequestFailed(void*, int32_t iResult) override
    {
        Events.push_back(L"fail " + std::to_wstring(iResult));
    }
    std::vector<std::wstring> Events;
};

// Takes the type as a plain number so that a test can also send types the map has to ignore.
SMaintenanceMessage Reply(int iType, int32_t iToken, int32_t iResult, const wchar_t* wszAddress)
{
    SMaintenanceMessage Message;
    Message.m_emntType = static_cast<EMaintenanceMessageType>(iType);
    Message.m_iReceiveToken = iToken;
    Message.m_iResult = iResult;
    Message.m_wsAddress = wszAddress;
    return Message;
}

TEST(PendingRequestsMapTest, RepliesReachOnlyTheirRequest)
{
    CContextHolder Connection = MakeContext();
    SRecordingHandler Handler;
    CPendingRequestsMap Map;
    // Empty: any "File Published" and any other type change nothing.
    Map.HandleMaintenanceReply(Reply(23, 1, 0, L"x"));
    Map.HandleMaintenanceReply(Reply(5, 1, 0, L"x"));
    ASSERT_TRUE(Map.AddRequest(1, &Handler, &Handler, Connection.Get()));
    ASSERT_TRUE(Map.AddRequest(2, &Handler, nullptr, Connection.Get()));
    // Token 2 is still waiting, so a second request with it is refused and must not take another
    // reference.
    EXPECT_FALSE(Map.AddRequest(2, &Handler, nullptr, Connection.Get()));
    // One reference of the holder and one for each of the two accepted requests make 3.
    EXPECT_EQ(3, CountOf(Connection.Get()));

    // Neither reply may reach the handler: the first has a known token but the wrong type, the
    // second the right type but a token nobody waits for.
    Map.HandleMaintenanceReply(Reply(5, 1, 0, L"x"));
    Map.HandleMaintenanceReply(Reply(23, 3, 0, L"x"));
    EXPECT_TRUE(Handler.Events.empty());
    Map.HandleMaintenanceReply(Reply(23, 1, 0, L"http://a"));
    // The result decides which callback runs: 0 reports completion with the address, and here 7
    // reports failure with that number.
    Map.HandleMaintenanceReply(Reply(23, 2, 7, L""));
    EXPECT_EQ((std::vector<std::wstring>{L"ok http://a self", L"fail 7"}), Handler.Events);
    // An answered request leaves the map whether it succeeded or failed, and its reference goes
    // with it, which brings the count from 3 back to 1.
    EXPECT_EQ(0, Map.GetCount());
    EXPECT_EQ(1, CountOf(Connection.Get()));
}

TEST(PendingRequestsMapTest, EndedConversationDropsItsRequestsUntold)
{
    CContextHolder A = MakeContext();
    CContextHolder B = MakeContext();
    SRecordingHandler Handler;
    {
        CPendingRequestsMap Map;
        Map.AddRequest(1, &Handler, nullptr, A.Get());
        Map.AddRequest(2, &Handler, nullptr, B.Get());
        Map.AddRequest(3, &Handler, nullptr, A.Get());
        // Tokens 1 and 3 belong to A and are dropped together; token 2 on B stays, so B still
        // counts 2, its holder and the request.
        Map.HandleConnectionDisconnected(A.Get());
        EXPECT_EQ(1, Map.GetCount());
        EXPECT_EQ(1, CountOf(A.Get()));
        EXPECT_EQ(2, CountOf(B.Get()));
    }
    // The map's destructor released the request on B. The handler hears nothing, neither about the
    // dropped requests nor about the one left at destruction.
    EXPECT_EQ(1, CountOf(B.Get()));
    EXPECT_TRUE(Handler.Events.empty());
}

// Logs each call with its own name and accepts a GET or POST only if the object equals Takes
// exactly. Long requests are always declined, so they never make it the extension that took the
// last request.
struct SRecordingExtension : IWebServerExtension
{
    bool HandleGetRequest(IWebServerExtContext* pContext, const std::string& Object, bool bSendBody) override
    {
        Calls.push_back(Name + (bSendBody ? " GET " : " HEAD ") + Object);
        LastContext = pContext;
        return Object == Takes;
    }
    bool HandlePostRequest(IWebServerExtContext* pContext, const std::string& Object, const uint8_t*,
                           int32_t iLength) override
    {
        Calls.push_back(Name + " POST " + Object + " " + std::to_string(iLength));
        LastContext = pContext;
        return Object == Takes;
    }
    bool HandleRequest(IWebServerExtContext*, const std::string& Object, int64_t) override
    {
        Calls.push_back(Name + " LONG " + Object);
        return false;
    }
    void HandleConnectionWritable(IWebServerExtContext*) override { Calls.push_back(Name + " WRITABLE"); }

    std::string Name;
    std::string Takes;
    // A reference to a log shared by several extensions, which makes the order of calls between
    // them visible. The vector must outlive the extension.
    std::vector<std::string>& Calls;
    IWebServerExtContext* LastContext = nullptr;
    SRecordingExtension(const char* szName, const char* szTakes, std::vector<std::string>& CallLog)
        : Name(szName)
        , Takes(szTakes)
        , Calls(CallLog)
    {
    }
};

TEST(WebServerExtensionsRegistryTest, WithoutExtensionsEveryRequestFallsThroughOnOneContext)
{
    CContextHolder Connection = MakeContext();
    CContextHolder Other = MakeContext();
    {
        CWebServerExtensionsRegistry Registry;
        // A context is made for the connection even though no extension takes the request. It
        // holds one reference, hence the count of 2 below.
        EXPECT_FALSE(Registry.HandleGetRequest(Connection.Get(), "/index.html", true));
        CWebServerExtContextImpl* pContext = Registry.FindContext(Connection.Get());
        ASSERT_NE(nullptr, pContext);
        EXPECT_EQ(nullptr, pContext->GetExtension());
        EXPECT_EQ(2, CountOf(Connection.Get()));
        EXPECT_FALSE(Registry.HandlePostRequest(Connection.Get(), "/form", nullptr, 0));
        EXPECT_FALSE(Registry.HandleRequest(Connection.Get(), "/upload", 100000));
        // Further requests on the connection find the same context again, without a second
        // reference.
        EXPECT_EQ(pContext, Registry.FindContext(Connection.Get()));
        EXPECT_EQ(2, CountOf(Connection.Get()));
        // Without a current request the header texts are absent.
        EXPECT_EQ(nullptr, pContext->GetHost());
        EXPECT_EQ(nullptr, pContext->GetCookie());

        // A writable event makes a context on a connection that never carried HTTP.
        EXPECT_EQ(nullptr, Registry.FindContext(Other.Get()));
        Registry.HandleConnectionWritable(Other.Get());
        EXPECT_NE(nullptr, Registry.FindContext(Other.Get()));
        EXPECT_EQ(2, CountOf(Other.Get()));

        // The closed event of the connection removes its context and its reference.
        Registry.RemoveContext(Connection.Get());
        EXPECT_EQ(nullptr, Registry.FindContext(Connection.Get()));
        EXPECT_EQ(1, CountOf(Connection.Get()));
        // Removes once more when no context is left, which has to be harmless. The context of
        // Other is left in place on purpose for the destructor.
        Registry.RemoveContext(Connection.Get());
    }
    // Destruction released the context left.
    EXPECT_EQ(1, CountOf(Other.Get()));
}

// Two extensions, "first" taking "/one" and "second" taking "/two", in one registry.
struct STwoExtensions
{
    STwoExtensions()
    {
        Registry.AddExtension(&First);
        Registry.AddExtension(&Second);
    }
    // The order of the members matters. Calls comes before the extensions that refer to it, and
    // Registry comes last, so it is destroyed while both extensions still exist. The tests also
    // unpack the members in this order with a structured binding.
    std::vector<std::string> Calls;
    SRecordingExtension First{"first", "/one", Calls};
    SRecordingExtension Second{"second", "/two", Calls};
    CWebServerExtensionsRegistry Registry;
};

TEST(WebServerExtensionsRegistryTest, TheExtensionThatTookTheLastRequestIsAskedFirst)
{
    CContextHolder Connection = MakeContext();
    STwoExtensions Two;
    auto& [Calls, First, Second, Registry] = Two;
    IWebServerExtension* pSecond = &Second;

    EXPECT_TRUE(Registry.HandleGetRequest(Connection.Get(), "/two", false));
    CWebServerExtContextImpl* pContext = Registry.FindContext(Connection.Get());
    ASSERT_NE(nullptr, pContext);
    EXPECT_EQ(pSecond, pContext->GetExtension());
    EXPECT_EQ(pContext, Second.LastContext);
    Registry.HandleConnectionWritable(Connection.Get());
    // Which extension was asked first for "/two" depends on the order of the set, so the entries
    // up to here are dropped unchecked.
    Calls.clear();

    EXPECT_TRUE(Registry.HandlePostRequest(Connection.Get(), "/two", nullptr, 3));
    // Only the remembered extension was asked, since it took the request at once.
    ASSERT_EQ(1u, Calls.size());
    EXPECT_EQ("second POST /two 3", Calls[0]);
    Calls.clear();

    EXPECT_FALSE(Registry.HandleGetRequest(Connection.Get(), "/none", true));
    // A request that nobody takes also clears the remembered extension.
    EXPECT_EQ(nullptr, pContext->GetExtension());
    // The remembered one first, then every extension in the set's order (it included).
    EXPECT_EQ(3u, Calls.size());
    Calls.clear();
    // With no extension remembered, the writable event is passed to nobody.
    Registry.HandleConnectionWritable(Connection.Get());
    EXPECT_TRUE(Calls.empty());
}

// Each extension keeps its own value on each connection; it lives as long as the connection.
TEST(WebServerExtensionsRegistryTest, EachExtensionHasItsOwnValuePerConnection)
{
    CContextHolder Connection = MakeContext();
    CContextHolder Other = MakeContext();
    STwoExtensions Two;
    auto& [Calls, First, Second, Registry] = Two;
    // The constructor of STwoExtensions has already added this extension, so the same pointer is
    // added a second time here.
    Registry.AddExtension(&First);

    ASSERT_FALSE(Registry.HandleGetRequest(Connection.Get(), "/none", true));
    CWebServerExtContextImpl* pContext = Registry.FindContext(Connection.Get());
    ASSERT_NE(nullptr, pContext);
    // The value belongs to the extension that took the last request, so without one there is
    // nothing to point to.
    EXPECT_EQ(nullptr, pContext->GetExtensionData()) << "no extension took the request";

    ASSERT_TRUE(Registry.HandleGetRequest(Connection.Get(), "/two", true));
    int32_t* piSecond = pContext->GetExtensionData();
    ASSERT_NE(nullptr, piSecond);
    EXPECT_EQ(0, *piSecond);
    *piSecond = 7;
    ASSERT_TRUE(Registry.HandleGetRequest(Connection.Get(), "/one", true));
    int32_t* piFirst = pContext->GetExtensionData();
    ASSERT_NE(nullptr, piFirst);
    // After the switch to the other extension the same call returns a different value, which again
    // starts at 0.
    EXPECT_NE(piSecond, piFirst);
    EXPECT_EQ(0, *piFirst);
    ASSERT_TRUE(Registry.HandleGetRequest(Connection.Get(), "/two", true));
    // The address must be the same as before, although the value for the first extension was added
    // in between. Storage that moves its elements when it grows would break this and leave
    // extensions with stale pointers.
    EXPECT_EQ(piSecond, pContext->GetExtensionData());
    EXPECT_EQ(7, *pContext->GetExtensionData());

    // Another connection starts from 0 for the same extension.
    ASSERT_TRUE(Registry.HandleGetRequest(Other.Get(), "/two", true));
    int32_t* piOther = Registry.FindContext(Other.Get())->GetExtensionData();
    ASSERT_NE(nullptr, piOther);
    EXPECT_EQ(0, *piOther);
}

TEST(ConnectionObjectsMapTest, RemovingReleasesTheFiledObject)
{
    CContextHolder Object = MakeContext();
    CConnectionObjectsMap Map;
    // Removing a name that was never filed, the empty one included, just returns false.
    for (const char* szName : {"", "server", "127.0.0.1"})
        EXPECT_FALSE(Map.RemoveObject(szName));
    Map.AddObject("server", Object.Get());
    // The map takes a reference of its own, which RemoveObject gives back.
    EXPECT_EQ(2, CountOf(Object.Get()));
    // Names are compared with case, so "Server" does not remove "server".
    EXPECT_FALSE(Map.RemoveObject("Server"));
    EXPECT_TRUE(Map.RemoveObject("server"));
    EXPECT_EQ(1, CountOf(Object.Get()));
    EXPECT_FALSE(Map.RemoveObject("server"));
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx

/*
 * Checks which operation a behaviour calls for a monitor message, an error text or a device
 * packet, and how it treats the manager that carries its commands. Most messages make a round
 * trip: MessageText writes the record as XML with its attachment behind it, ReadMessage parses
 * that text again, and DispatchThroughText hands the result to a fresh CRecordingBehavior, whose
 * lines are compared. The later tests use CCountingManager in the manager's place to see the order
 * of reference counting and the monitor chain a command arrives with.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/StickyPtr.h"
#include "foundation/XmlDocument.h"
#include "protocol/packets/BinaryPacketFields.h"
#include "records/BinaryPayload.h"
#include "records/CaptureDeviceCommand.h"
#include "records/GeofenceList.h"
#include "records/MonitorMessage.h"
#include "tests/manager/RecordingBehavior.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

using test::CRecordingBehavior;
using test::CRecordingBehaviorObject;

// The "tvx:Message" text that carries the record, with its attachment behind a zero byte.
std::string MessageText(SMonitorMessage& Message)
{
    XmlDocument Document;
    XmlElement Root = Document.CreateRoot(L"tvx:Message", TVX_NAMESPACE_URI);
    // Fatal gtest assertions need a function that returns void, so the helpers that return a value
    // use EXPECT and carry on after a failure.
    EXPECT_TRUE(Message.ToXML(Root));
    std::string Text;
    EXPECT_TRUE(Document.ToUtf8Text(Text));
    // Has to follow ToUtf8Text, as the attachment goes behind the finished XML in the same string.
    AppendBinaryPayload(Message, Text);
    return Text;
}

// Reads the first record of a "tvx:Message" text as a receiving context would: the text up to the
// zero byte, the attachment after it. Text must outlive Message, which points into it.
bool ReadMessage(const std::string& Text, SMonitorMessage& Message)
{
    // These start out as "no attachment": the whole text is XML and there are no bytes.
    size_t iTextLength = Text.size();
    const uint8_t* pBytes = nullptr;
    size_t iByteCount = 0;
    SplitMessagePayload(Text.data(), Text.size(), iTextLength, pBytes, iByteCount);
    XmlDocument Document;
    XmlElement Root = Document.LoadFromText(Text.data(), iTextLength);
    // Fails when the text does not parse or when the root's first child cannot be read as a
    // message. The root is tested first, so no child is asked of an invalid one.
    if (!Root.IsValid() || !Message.FromXML(Root.GetFirstChild()))
        return false;
    // Without bytes the record keeps what the XML gave it, so an announced size can stand beside a
    // null pointer.
    if (pBytes != nullptr)
        AttachBinaryPayload(Message, pBytes, iByteCount);
    return true;
}

// Builds a message of the type, sends it through its text, and gives what the behaviour saw.
std::vector<std::string> DispatchThroughText(SMonitorMessage& Message)
{
    // Kept in a local until the handler has returned, because Received points into it.
    const std::string Text = MessageText(Message);
    SMonitorMessage Received;
    EXPECT_TRUE(ReadMessage(Text, Received)) << Text;
    // A new behaviour for each message, so the lines hold nothing from an earlier one.
    CStickyPtr<CRecordingBehavior> Behavior(new CRecordingBehaviorObject());
    Behavior->HandleMonitorMessage(Received);
    return Behavior->Lines();
}

struct STypeCase
{
    int iType;
    const char* szExpected; // empty: no operation
};

TEST(MonitorBehaviorBaseTest, EveryMonitorMessageTypeReachesItsOperationFromItsText)
{
    // Lists the types 0 to 39 without a gap, those that reach no operation included. Several types
    // can share one operation: 3 and 4 both end in HandleTextMessage, 33 to 35 in
    // HandleClientMessage, and there the printed number tells them apart.
    const STypeCase Cases[] = {
        {0, ""},
        {1, ""},
        {2, "HandleDeviceDisconnection 77"},
        {3, "HandleTextMessage 77 hello"},
        {4, "HandleTextMessage 77 hello"},
        {5, ""},
        {6, ""},
        {7, ""},
        {8, "HandleMediaFilesList 8 77"},
        {9, "HandlePlaybackInitialization 9 77"},
        {10, "HandleNodeConnection 10 0"},
        {11, "HandleNodeDisconnection 11 0"},
        {12, ""},
        {13, "HandleDiagnosticInformation 77 4 [0]"},
        {14, ""},
        {15, ""},
        {16, "HandleWebContent 9 [5]hello"},
        {17, "HandleDeviceInputsChange 77 door 1 0"},
        {18, ""},
        {19, "HandleDeviceInputsState 77 door"},
        {20, ""},
        {21, ""},
        {22, ""},
        {23, "HandleCallResponse 77 true"},
        {24, ""},
        {25, ""},
        {26, "HandleNewMediaSection 26 77"},
        {27, "HandleMediaSectionNotFound 27 77"},
        {28, "HandleAbstractPlaybackNotFound 28 77"},
        {29, "HandleDeviceGeofence 77 0"},
        {30, ""},
        {31, "HandleDeviceStorageConditions 31 77"},
        {32, "HandleDeviceRoutingStatistics 32 77"},
        {33, "HandleClientMessage 33 77"},
        {34, "HandleClientMessage 34 77"},
        {35, "HandleClientMessage 35 77"},
        {36, "HandleControlMessage 36 77"},
        {37, "HandleControlMessage 37 77"},
        {38, "HandleControlMessage 38 77"},
        {39, "HandleSelfImageUpdate 39 77"},
    };
    for (const STypeCase& Case : Cases)
    {
        // Fills the same fields for each type, with numbers that differ from each other, so a
        // swapped argument shows in the line. Type 16, for example, prints receive token 9 and the
        // five bytes of "hello", while type 13 prints device 77, index 4 and no bytes.
        SMonitorMessage Message;
        Message.m_emmtType = static_cast<EMonitorMessageType>(Case.iType);
        Message.m_iDeviceID = 77;
        Message.m_wsText = L"hello";
        Message.m_wsName = L"door";
        Message.m_iValue = 1;
        Message.m_iIndex = 4;
        Message.m_iReceiveToken = 9;
        Message.m_bEnable = true;
        const std::vector<std::string> Lines = DispatchThroughText(Message);
        // An empty expectation means that no line at all may be recorded; otherwise exactly one
        // line must match, so a second call for the same message fails too.
        if (Case.szExpected[0] == '\0')
            EXPECT_TRUE(Lines.empty()) << "type " << Case.iType << ": " << (Lines.empty() ? "" : Lines[0]);
        else
            EXPECT_EQ(std::vector<std::string>{Case.szExpected}, Lines) << "type " << Case.iType;
    }
}

TEST(MonitorBehaviorBaseTest, TypesOutsideTheTableReachNothing)
{
    // 40 is the first number past the table, -1 lies below it and 1000 far above. These messages
    // go straight to the handler, without the trip through text.
    for (int iType : {40, -1, 1000})
    {
        SMonitorMessage Message;
        Message.m_emmtType = static_cast<EMonitorMessageType>(iType);
        CStickyPtr<CRecordingBehavior> Behavior(new CRecordingBehaviorObject());
        Behavior->HandleMonitorMessage(Message);
        EXPECT_TRUE(Behavior->Lines().empty()) << iType;
    }
}

TEST(MonitorBehaviorBaseTest, WebContentWithoutDataSizeIsTheTextInUtf8)
{
    SMonitorMessage Message;
    Message.m_emmtType = emmtWebContent;
    Message.m_iReceiveToken = 12;
    Message.m_wsText = L"abc";
    EXPECT_EQ(std::vector<std::string>{"HandleWebContent 12 [3]abc"}, DispatchThroughText(Message));

    // The number in brackets counts UTF-8 bytes, not characters: the first character takes two
    // bytes and the second three, which gives 5 for a text of two characters.
    Message.m_wsText = L"\u00e9\u20ac";
    EXPECT_EQ(std::vector<std::string>{"HandleWebContent 12 [5]\xc3\xa9\xe2\x82\xac"},
              DispatchThroughText(Message));
}

TEST(MonitorBehaviorBaseTest, WebContentWithDataSizeIsTheAttachmentAndTheTextIsIgnored)
{
    const std::string Attachment = "12345";
    SMonitorMessage Message;
    Message.m_emmtType = emmtWebContent;
    Message.m_iReceiveToken = 12;
    Message.m_wsText = L"abc";
    // The record just points at the attachment, so the string has to live until the message has
    // been written out.
    Message.m_pData = reinterpret_cast<const uint8_t*>(Attachment.data());
    // A size other than zero selects the attachment. The text "abc" is set as well, so falling
    // back to it would show as [3]abc.
    Message.m_iDataSize = 5;
    EXPECT_EQ(std::vector<std::string>{"HandleWebContent 12 [5]12345"}, DispatchThroughText(Message));
}

// A peer may announce an attachment and send none (or one of another length, which the record
// refuses): the handler hears of no bytes rather than of five bytes behind a null pointer.
TEST(MonitorBehaviorBaseTest, AnnouncedAttachmentThatDidNotArriveIsPassedAsNoBytes)
{
    // These three types hand their attachment to the operation, as bytes or as a parsed fence
    // list.
    for (EMonitorMessageType emmtType : {emmtWebContent, emmtDiagnosticInformation, emmtDeviceGeoFences})
    {
        SMonitorMessage Message;
        Message.m_emmtType = emmtType;
        Message.m_iDeviceID = 5;
        Message.m_iIndex = 1;
        Message.m_iReceiveToken = 3;
        Message.m_wsText = L"abc";
        std::string Text = MessageText(Message);
        // DataSize 5 in the text, and nothing (or three bytes) behind it.
        const std::string Zero = "<tvx:DataSize>0</tvx:DataSize>";
        size_t At = Text.find(Zero);
        // Must hold before the replacement: with npos, replace would throw instead of giving a
        // clear failure.
        ASSERT_NE(std::string::npos, At) << Text;
        Text.replace(At, Zero.size(), "<tvx:DataSize>5</tvx:DataSize>");
        // The length 4 is needed because the literal begins with a zero byte; without it the
        // string would be empty and both rounds would test the same thing.
        for (const std::string& Tail : {std::string(), std::string("\0xyz", 4)})
        {
            const std::string Full = Text + Tail;
            SMonitorMessage Received;
            ASSERT_TRUE(ReadMessage(Full, Received));
            // Makes sure the case is really set up: the announced 5 is still there while the
            // pointer is null. Otherwise the expectations below would prove nothing.
            ASSERT_EQ(5, Received.m_iDataSize);
            ASSERT_EQ(nullptr, Received.m_pData);
            CStickyPtr<CRecordingBehavior> Behavior(new CRecordingBehaviorObject());
            Behavior->HandleMonitorMessage(Received);
            const std::vector<std::string> Lines = Behavior->Lines();
            ASSERT_EQ(1u, Lines.size());
            // The operation is still called once, with nothing in it. Web content gives [0] rather
            // than [3]abc, since the announced size already rules the text out.
            const std::string Expected = emmtType == emmtWebContent ? "HandleWebContent 3 [0]"
                                         : emmtType == emmtDiagnosticInformation
                                             ? "HandleDiagnosticInformation 5 1 [0]"
                                             : "HandleDeviceGeofence 5 0";
            EXPECT_EQ(Expected, Lines[0]);
        }
    }
}

TEST(MonitorBehaviorBaseTest, GeofencesAreReadFromTheAttachment)
{
    SGeofenceList Fences;
    Fences.m_Fences.resize(2);
    Fences.m_Fences[0].m_wsName = L"yard";
    Fences.m_Fences[0].m_Boundary = {{1.0, 2.0}, {3.0, 4.0}, {5.0, 1.0}};
    // The second fence has no boundary points and must still be counted and named.
    Fences.m_Fences[1].m_wsName = L"gate";
    std::string Attachment;
    ASSERT_TRUE(Fences.ToPayloadText(Attachment));

    SMonitorMessage Message;
    Message.m_emmtType = emmtDeviceGeoFences;
    Message.m_iDeviceID = 31;
    Message.m_pData = reinterpret_cast<const uint8_t*>(Attachment.data());
    Message.m_iDataSize = static_cast<int32_t>(Attachment.size());
    // Device 31, two fences, then their names in list order.
    EXPECT_EQ(std::vector<std::string>{"HandleDeviceGeofence 31 2 yard gate"}, DispatchThroughText(Message));

    // No fence elements, and a text that is no XML at all: an empty list either way.
    for (const std::string& Other :
         {std::string("<tvx:Fences xmlns:tvx=\"urn:talvex:tvx\"/>"), std::string("not xml <<")})
    {
        // The same message is pointed at another attachment; size and pointer have to change
        // together.
        Message.m_pData = reinterpret_cast<const uint8_t*>(Other.data());
        Message.m_iDataSize = static_cast<int32_t>(Other.size());
        EXPECT_EQ(std::vector<std::string>{"HandleDeviceGeofence 31 0"}, DispatchThroughText(Message))
            << Other;
    }
}

TEST(MonitorBehaviorBaseTest, ErrorTextReachesTheTextOperationWithDeviceZero)
{
    CStickyPtr<CRecordingBehavior> Behavior(new CRecordingBehaviorObject());
    // An error text comes without a device, hence the 0 in the recorded line.
    Behavior->HandleErrorMessage(L"disk full");
    EXPECT_EQ(std::vector<std::string>{"HandleTextMessage 0 disk full"}, Behavior->Lines());
}

TEST(MonitorBehaviorBaseTest, DevicePacketsForMonitorsGoByType)
{
    CStickyPtr<CRecordingBehavior> Behavior(new CRecordingBehaviorObject());
    SBinaryPacketFields Packet;
    // One packet is reused and just its type changes. Of the four types, channel rates and type 66
    // reach an operation; the video packet and the device report leave no line.
    for (EBinaryPacketType ebptType : {ebptChannelRates, ebptRequest66, ebptVideo, ebptDeviceReport36})
    {
        Packet.m_bptPacketType = ebptType;
        Behavior->HandleDevicePacketForMonitor(&Packet);
    }
    // A null packet must be ignored, adding no line to the two from the loop.
    Behavior->HandleDevicePacketForMonitor(nullptr);
    EXPECT_EQ((std::vector<std::string>{"HandleChannelRatesPacket 34", "HandleDevicePacketType66 66"}),
              Behavior->Lines());
}

// A manager that records its reference counting and the commands it is given.
class CCountingManager : public ICaptureDeviceCommandSender
{
public:
    CCountingManager(const char* szName, std::vector<std::string>& Events)
        : m_szName(szName)
        , m_Events(Events)
    {
    }
    int32_t AddRef() override
    {
        m_Events.push_back(std::string("AddRef ") + m_szName);
        return ++m_iCount;
    }
    int32_t Release() override
    {
        m_Events.push_back(std::string("Release ") + m_szName);
        // Counts without ever deleting, as the managers in these tests are local variables.
        return --m_iCount;
    }
    bool SendCaptureDeviceCommand(SCaptureDeviceCommand& Command, bool bUrgent) override
    {
        // Copies the chain as it was at the moment of the call, since the caller goes on using the
        // same command object.
        m_Chains.push_back(Command.m_wsMonitorsChain);
        m_bUrgent = bUrgent;
        return true;
    }

    int32_t m_iCount = 0;
    std::vector<std::wstring> m_Chains;
    bool m_bUrgent = false;

private:
    const char* m_szName;
    // A reference to one list shared by all managers of a test, which makes the order of calls
    // across two managers visible. The list has to outlive them.
    std::vector<std::string>& m_Events;
};

TEST(MonitorBehaviorBaseTest, AttachingReferencesTheNewManagerBeforeReleasingTheOld)
{
    std::vector<std::string> Events;
    CCountingManager First("first", Events);
    CCountingManager Second("second", Events);
    {
        // The inner scope ends the behaviour while both managers still exist, so their counts can
        // be read afterwards.
        CStickyPtr<CRecordingBehavior> Behavior(new CRecordingBehaviorObject());
        Behavior->AttachProtocolManager(&First);
        // Attaching the manager that is already attached must change nothing: the log still holds
        // one AddRef and the count stays 1.
        Behavior->AttachProtocolManager(&First);
        EXPECT_EQ((std::vector<std::string>{"AddRef first"}), Events);
        EXPECT_EQ(1, First.m_iCount);

        // The new manager is referenced first and the old one released after it, so the log ends
        // in "AddRef second", "Release first".
        Behavior->AttachProtocolManager(&Second);
        EXPECT_EQ((std::vector<std::string>{"AddRef first", "AddRef second", "Release first"}), Events);
        EXPECT_EQ(0, First.m_iCount);
        EXPECT_EQ(1, Second.m_iCount);

        Behavior->DetachProtocolManager();
        EXPECT_EQ(0, Second.m_iCount);
        // Attached again on purpose, so that the behaviour still holds a reference when the scope
        // ends and has one to release.
        Behavior->AttachProtocolManager(&First);
    }
    // The behaviour's end lets its manager go.
    EXPECT_EQ(0, First.m_iCount);
    EXPECT_EQ(0, Second.m_iCount);
}

TEST(MonitorBehaviorBaseTest, CommandsCarryTheBehavioursIndexAsTheWholeChain)
{
    std::vector<std::string> Events;
    CCountingManager Manager("manager", Events);
    CStickyPtr<CRecordingBehavior> Behavior(new CRecordingBehaviorObject());
    SCaptureDeviceCommand Command;
    Command.m_ectType = ectStartStreaming;
    // A chain that must not survive: it is replaced by the behaviour's own index, not extended by
    // it.
    Command.m_wsMonitorsChain = L"8,9";
    // No manager: nothing is sent.
    EXPECT_FALSE(Behavior->SendCaptureDeviceCommand(Command, true));

    Behavior->AttachProtocolManager(&Manager);
    Behavior->SetHandlerIndex(3);
    EXPECT_TRUE(Behavior->SendCaptureDeviceCommand(Command, true));
    EXPECT_TRUE(Manager.m_bUrgent);
    // The second command starts with an empty chain, to show that the result does not depend on
    // what was there.
    Command.m_wsMonitorsChain.clear();
    EXPECT_TRUE(Behavior->SendCaptureDeviceCommand(Command, false));
    // Both sends carry just "3", the index set above. The refused first call left no entry.
    EXPECT_EQ((std::vector<std::wstring>{L"3", L"3"}), Manager.m_Chains);
    Behavior->DetachProtocolManager();
}

TEST(MonitorBehaviorBaseTest, BaseDefaults)
{
    CStickyPtr<CRecordingBehavior> Behavior(new CRecordingBehaviorObject());
    EXPECT_TRUE(Behavior->GetMonitorFlag());
    EXPECT_EQ(0, Behavior->GetHandlerIndex());
    // The identification is there from the start, with an empty user name, so it can be read
    // before anything has been set.
    EXPECT_TRUE(Behavior->GetIdentification()->m_wsUserName.empty());
    EXPECT_EQ(nullptr, Behavior->GetProtocolManager());
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx

// Command permissions and device information for monitors, on conversations without a monitor
// channel: the level a conversation has on a device (a conversation this engine opened has level 8
// everywhere), the required level of each command, "Set Channel Attributes" without the naming
// right, and the ordered messages that describe a device to a monitor with their edge cases.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/XmlDocument.h"
#include "manager/devices/CaptureDeviceHandler.h"
#include "manager/devices/CaptureDeviceHandlersVector.h"
#include "manager/monitors/AccessRightsTable.h"
#include "manager/monitors/MonitorChannel.h"
#include "records/CaptureDeviceEvent.h"
#include "records/CaptureDeviceStatusExtension.h"
#include "records/DevicesSummaryMessage.h"
#include "records/GeofenceList.h"
#include "records/MaintenanceMessage.h"
#include "records/MonitorIdentification.h"
#include "tests/manager/DispatchTestSupport.h"
#include "tests/manager/LocalCaptureDevice.h"

namespace tvx::test
{
namespace TVX_FILE_LOCAL
{

// It differs from the stream device and from 41 and 77, which the tests use for other roles.
constexpr int32_t INFO_DEVICE = 40;

// A device's records as a holder (here a local device) offers them, with secrets in every place
// they can hide.
class CFakeDevice : public CLocalCaptureDevice
{
public:
    // The records carry the same device number because the message builder leaves out those of
    // another device. The power of 0.1 lies under the minimum of 0.2 and the wakeup flag is set,
    // so both device events are due unless a test changes these fields.
    CFakeDevice()
    {
        m_Configuration.m_iDeviceID = INFO_DEVICE;
        m_Configuration.m_wsPassword = L"devicepw";
        m_Configuration.m_wsSMSCommandAuthCode = L"authcode4321";
        m_Configuration.m_wsConfigPassword = L"configpw";
        m_Status.m_iDeviceID = INFO_DEVICE;
        m_Status.m_wsName = L"Info Device";
        m_Status.m_bPortWakeup = true;
        m_Rules.m_iDeviceID = INFO_DEVICE;
        m_Rules.m_bMinPartialPowerSet = true;
        m_Rules.m_dMinPartialPower = 0.2;
        SMediaOutputStream Stream;
        Stream.m_wsUserName = L"streamuser";
        Stream.m_wsPassword = L"streampw";
        m_Rules.m_MediaOutputStreams.push_back(Stream);
        m_Extension.m_iDeviceID = INFO_DEVICE;
        m_Extension.m_dPartialPower = 0.1;
        SGeofence Fence;
        Fence.m_wsName = L"Yard";
        // The boundary is compared after a round trip through the payload text, so its points must
        // survive that unchanged.
        Fence.m_Boundary = {{1.0, 2.0}, {1.5, 2.5}, {1.0, 3.0}};
        m_Fences.m_Fences.push_back(Fence);
    }
};

// A host's vector of local devices.
class CLocalDevices : public CCaptureDeviceHandlersVector
{
public:
    using CCaptureDeviceHandlersVector::AddHandler;
};

// What one message text holds: its record's element name and its type attribute.
struct SReadMessage
{
    std::wstring m_Record;
    // It stays empty when the record has neither a type attribute nor a type child element.
    std::wstring m_Type;
};

// Two kinds of conversation meet here: m_pDevice, which this engine opened, and the accepted ones,
// whose rights come from the access table. Messages for the accepted ones land in one common
// sender and are read with RequesterMessages, those for the device's conversation with
// DeviceMessages.
class DevicePermissionsTest : public DispatchFixture
{
protected:
    void TearDown() override
    {
        // A conversation and its monitor channel hold each other until the conversation ends.
        m_Manager->HandleMonitorConnectionTermination(m_pDevice);
        for (CStickyPtr<CMessagingConnectionContext>& Context : m_Accepted)
        {
            m_Manager->HandleMonitorConnectionTermination(Context.Get());
            Context->Disconnect();
        }
        // The accepted conversations were started with a pointer to the manager, so they are ended
        // and dropped before the base fixture does its own part.
        m_Accepted.clear();
        DispatchFixture::TearDown();
    }
    // A conversation a peer opened to this engine, without a monitor channel; the table gives its
    // user iLevel on every device (0: the table refuses users it does not list).
    CMessagingConnectionContext* Accepted(int32_t iLevel)
    {
        // The table belongs to the manager, not to the conversation. A call therefore also changes
        // the level of accepted conversations made earlier, and several tests call this only for
        // that effect.
        CAccessRightsTable* pTable = m_Manager->GetAccessRights();
        pTable->SetAllowUnlistedUsers(iLevel > 0);
        pTable->SetDefaultLevel(iLevel);
        // Repeated calls give the same first conversation, so state left on it, such as queued
        // devices, carries over. A test that needs a fresh one calls NewAccepted.
        return m_Accepted.empty() ? NewAccepted() : m_Accepted.front().Get();
    }
    // Unlike Accepted, this adds a conversation on each call and leaves the table as it is, so the
    // new one gets the level set last.
    CMessagingConnectionContext* NewAccepted()
    {
        CStickyPtr<CMessagingConnectionContext> Context(
            new AutoDeleteThreadObjectImpl<CMessagingConnectionContext>());
        // The port grows with the number of conversations, 12657 for the first and 12658 for the
        // second, so that no two share a peer address.
        Context->StartUdpClientProtocol(m_Manager.Get(), true, nullptr, "127.0.0.1",
                                        12657 + static_cast<int>(m_Accepted.size()), nullptr, nullptr,
                                        ecfTvxBin);
        // One sender serves all accepted conversations, so its messages do not show which of them
        // they were meant for.
        Context->SetPacketSender(m_AcceptedSender.Get());
        Context->SetReadyReceived(true);
        m_Accepted.push_back(Context);
        return Context.Get();
    }
    // Whether the device was queued for the conversation before (a new queueing answers 2).
    static bool WasQueued(CMessagingConnectionContext* pContext, int32_t iDeviceID)
    {
        // The question itself queues the device. A second call for the same conversation and
        // device would find it queued by the first, so each test asks once per pair.
        return pContext->QueueDeviceToSend(static_cast<uint32_t>(iDeviceID)) != 2;
    }
    // The new name reaches the channel as a complete status record in XML, so the device's other
    // fields are sent again from DeviceStatus rather than left out.
    void NameDevice(const wchar_t* wszName)
    {
        CStickyPtr<CCaptureDeviceChannel> Channel;
        // A fatal assertion in a helper ends only the helper. The calling test goes on with the
        // old name and fails at its own checks.
        ASSERT_NE(nullptr, m_Manager->GetCaptureDeviceChannels()->FindDevice(STREAM_DEVICE, Channel));
        CCaptureDeviceStatus Status = DeviceStatus(STREAM_DEVICE);
        Status.m_wsName = wszName;
        XmlDocument Document;
        // ToXML writes the record beneath this root, and the channel is given the record itself,
        // which is the root's first child.
        const XmlElement Root = Document.CreateRoot(L"tvx:Message", TVX_NAMESPACE_URI);
        ASSERT_TRUE(Status.ToXML(Root));
        ASSERT_TRUE(Channel->UpdateStatus(Root.GetFirstChild()));
    }
    // The type is taken as a number so that tests can also pass values that have no entry in the
    // level table, such as 58.
    static SCaptureDeviceCommand Command(int32_t iType, int32_t iDevice = STREAM_DEVICE)
    {
        SCaptureDeviceCommand Made;
        Made.m_ectType = static_cast<ECommandType>(iType);
        Made.m_iDeviceID = iDevice;
        return Made;
    }
    // The records of the texts, in order (a text with a payload is read up to its zero byte).
    static std::vector<SReadMessage> Read(const std::vector<std::string>& Texts)
    {
        std::vector<SReadMessage> Found;
        for (const std::string& Text : Texts)
        {
            // The XML reader must not see the payload, so the text is cut at the first zero byte;
            // a text without one is read whole.
            const size_t uEnd = Text.find('\0');
            XmlDocument Document;
            const XmlElement Root =
                Document.LoadFromText(Text.data(), uEnd == std::string::npos ? Text.size() : uEnd);
            SReadMessage Message;
            const XmlElement Record = Root.GetFirstChild();
            Record.GetName(Message.m_Record);
            // Some records carry their type as an attribute and others as a child element, so the
            // child is tried when the attribute is absent.
            if (!Record.GetAttribute(L"tvx:Type", Message.m_Type))
            {
                const XmlElement Type = Record.GetChild(L"tvx:Type", TVX_NAMESPACE_URI, false);
                if (Type.IsValid())
                    Type.GetText(Message.m_Type);
            }
            // An entry is added for each text, even when it has no type, so positions in the
            // result match positions in the input.
            Found.push_back(Message);
        }
        return Found;
    }
    // Record and type are joined by a space, as in "tvx:CaptureDeviceEvent Input Port Wakeup", and
    // a record without a type gives its name alone. One comparison then checks kind, number and
    // order of the messages.
    static std::vector<std::wstring> Records(const std::vector<std::string>& Texts)
    {
        std::vector<std::wstring> Names;
        for (const SReadMessage& Message : Read(Texts))
            Names.push_back(Message.m_Record + (Message.m_Type.empty() ? L"" : L" " + Message.m_Type));
        return Names;
    }
    // The "Set Device Access Level" messages among the texts: device and level.
    static std::vector<std::pair<int32_t, int32_t>> AccessLevels(const std::vector<std::string>& Texts)
    {
        std::vector<std::pair<int32_t, int32_t>> Levels;
        for (const std::string& Text : Texts)
        {
            XmlDocument Document;
            SMaintenanceMessage Message;
            const XmlElement Record = Document.LoadFromText(Text.data(), Text.size()).GetFirstChild();
            std::wstring Name;
            // The name is tested first, so only maintenance messages are parsed, and other kinds
            // are skipped without a failure. An empty result thus means that no access level was
            // announced, not that nothing was sent.
            if (Record.GetName(Name) && Name == L"tvx:MaintenanceMessage" && Message.FromXML(Record) &&
                Message.m_emntType == emntSetDeviceAccessLevel)
                Levels.emplace_back(Message.m_iDeviceID, Message.m_edalDeviceAccessLevel);
        }
        return Levels;
    }
    std::vector<std::string> RequesterMessages()
    {
        // Work that waits in the scheduler has to run first, or messages it still has to send
        // would be missed here and turn up in a later check.
        m_Manager->GetManualScheduler()->Poll();
        return TakeMessages(*m_AcceptedSender);
    }
    // The level stored in the user's own entry is read, without the table's defaults. The result
    // is -1 when there is no entry, and the order of the condition keeps a negative index away
    // from GetUserDeviceEntry.
    int32_t UserDeviceEntry(const wchar_t* wszUser, int32_t iDeviceID)
    {
        CAccessRightsTable* pTable = m_Manager->GetAccessRights();
        std::wstring User;
        int32_t iDevice = 0;
        int32_t iLevel = -1;
        const int32_t iEntry = pTable->FindUserDeviceEntry(wszUser, iDeviceID);
        return iEntry >= 0 && pTable->GetUserDeviceEntry(iEntry, User, iDevice, iLevel) ? iLevel : -1;
    }
    std::vector<std::string> Build(CMessagingConnectionContext* pContext, bool* pbResult = nullptr)
    {
        std::vector<std::string> Texts;
        // The list is passed by pointer because the builder also accepts null, in which case it
        // only answers whether the monitor is to be told.
        const bool bResult = m_Manager->BuildDeviceMessagesForMonitor(*m_Device, &Texts, pContext);
        if (pbResult != nullptr)
            *pbResult = bResult;
        return Texts;
    }

    CStickyPtr<CFakeDevice> m_Device{new AutoDeleteThreadObjectImpl<CFakeDevice>()};
    CStickyPtr<CKeepingSenderObject> m_AcceptedSender{new CKeepingSenderObject()};
    // The front element is the one that Accepted hands out again; the size also sets the port of
    // the next conversation.
    std::vector<CStickyPtr<CMessagingConnectionContext>> m_Accepted;
};

TEST_F(DevicePermissionsTest, CommandsNeedTheLevelOfTheirType)
{
    // Most types appear twice, on either side of the level they need: type 1 passes at 5 and fails
    // at 4, type 3 passes at 7 and fails at 6.
    struct SCase
    {
        int32_t m_iType;
        int32_t m_iLevel;
        bool m_bAccepted;
    };
    // Types outside the table (58 among them) need 8; 97 needs only 2.
    const SCase aCases[] = {{58, 7, false}, {58, 8, true},  {97, 2, true}, {97, 1, false},
                            {1, 5, true},   {1, 4, false},  {53, 3, true}, {53, 2, false},
                            {12, 6, true},  {12, 5, false}, {3, 7, true},  {3, 6, false},
                            {6, 7, false},  {6, 8, true},   {0, 7, false}, {1, 0, false}};
    for (const SCase& Case : aCases)
    {
        SCaptureDeviceCommand Made = Command(Case.m_iType);
        // The log is emptied for each case, so the count below belongs to this command alone.
        ClearLog();
        // Accepted sets the table's level while the arguments are evaluated, so it is in force
        // before the permission check runs.
        EXPECT_EQ(Case.m_bAccepted,
                  m_Manager->AcceptCaptureDeviceCommandPermissions(Made, Accepted(Case.m_iLevel)))
            << Case.m_iType << " at " << Case.m_iLevel;
        // A refusal must leave exactly one log line, and an accepted command none.
        EXPECT_EQ(Case.m_bAccepted ? 0 : 1, Logged("Command Rejection (internal permissions)"))
            << Case.m_iType;
    }
}

TEST_F(DevicePermissionsTest, AConversationThisEngineOpenedHasLevelEightEverywhere)
{
    // The table denies everything, but the device's conversation was opened by this engine.
    Accepted(0);
    // Types 58 and 6 need level 8, so passing them shows the full level; 97 and 1 would pass with
    // less.
    for (const int32_t iType : {58, 6, 112, 97, 1, 11})
    {
        SCaptureDeviceCommand Made = Command(iType);
        Made.m_wsName = L"Renamed";
        EXPECT_TRUE(m_Manager->AcceptCaptureDeviceCommandPermissions(Made, m_pDevice)) << iType;
        // A null conversation is treated like one this engine opened, even though the table
        // refuses everyone at this point.
        EXPECT_TRUE(m_Manager->AcceptCaptureDeviceCommandPermissions(Made, nullptr)) << iType;
        // With the naming right the requested name stays in the command, whatever its type.
        EXPECT_EQ(L"Renamed", Made.m_wsName);
    }
    // Device 77 is not known to the manager, which shows that the level comes from the
    // conversation and not from the device.
    for (const int32_t iDevice : {STREAM_DEVICE, 77})
    {
        EXPECT_EQ(edalAdministrative, m_Manager->GetDeviceAccessLevel(iDevice, m_pDevice));
        EXPECT_EQ(edalForbidden, m_Manager->GetDeviceAccessLevel(iDevice, Accepted(0)));
    }
    // A listed device level counts for a user the table does not list.
    m_Manager->GetAccessRights()->AddDeviceLevel(77, 3);
    // The default is 6 here, yet the level of 3 listed for device 77 wins. The stream device has
    // no such listing, so the next check falls back to 6.
    EXPECT_EQ(3, m_Manager->GetDeviceAccessLevel(77, Accepted(6)));
    EXPECT_EQ(6, m_Manager->GetDeviceAccessLevel(STREAM_DEVICE, Accepted(6)));
}

TEST_F(DevicePermissionsTest, ChannelAttributesWithoutTheNamingRightKeepTheNameAndEnableFlag)
{
    // Device 1's channels: video 0 enabled, video 1 disabled, audio 0 enabled; give them names.
    {
        CStickyPtr<CCaptureDeviceChannel> Channel;
        ASSERT_NE(nullptr, m_Manager->GetCaptureDeviceChannels()->FindDevice(STREAM_DEVICE, Channel));
        // The status is built anew with all three names, and the enable flags stay as DeviceStatus
        // supplies them.
        CCaptureDeviceStatus Status = DeviceStatus(STREAM_DEVICE);
        Status.m_VideoChannels[0].m_wsName = L"Front";
        Status.m_VideoChannels[1].m_wsName = L"Rear";
        Status.m_AudioChannels[0].m_wsName = L"Mic";
        XmlDocument Document;
        const XmlElement Root = Document.CreateRoot(L"tvx:Message", TVX_NAMESPACE_URI);
        ASSERT_TRUE(Status.ToXML(Root));
        ASSERT_TRUE(Channel->UpdateStatus(Root.GetFirstChild()));
    }
    struct SCase
    {
        int32_t m_iLevel;
        int32_t m_iDevice;
        EMediaType m_emtType;
        int32_t m_iIndex;
        const wchar_t* m_wszName;
        bool m_bEnable;
    };
    // At level 7 the command is not refused but changed: name and enable flag are replaced by what
    // the device reports. The request for video 0 asks for "Asked" and false and comes out as
    // "Front" and true. For video 1 the stored flag is false as well, so there only the name shows
    // the replacement.
    const SCase aCases[] = {
        {7, STREAM_DEVICE, emtVideo, 0, L"Front", true},
        {7, STREAM_DEVICE, emtVideo, 1, L"Rear", false},
        {7, STREAM_DEVICE, emtAudio, 0, L"Mic", true},
        // Serial ports, channels the device does not have and unknown devices keep the command.
        {7, STREAM_DEVICE, emtSerialPort, 0, L"Asked", false},
        {7, STREAM_DEVICE, emtVideo, 5, L"Asked", false},
        {7, 77, emtVideo, 0, L"Asked", false},
        // The naming right.
        {8, STREAM_DEVICE, emtVideo, 0, L"Asked", false},
    };
    for (const SCase& Case : aCases)
    {
        SCaptureDeviceCommand Made = Command(ectSetChannelAttributes, Case.m_iDevice);
        Made.m_emtMediaType = Case.m_emtType;
        Made.m_iIndex = Case.m_iIndex;
        Made.m_wsName = L"Asked";
        Made.m_bEnable = false;
        // The bitrate is not covered by the naming right and has to pass through in each case.
        Made.m_iBitrate = 123;
        ASSERT_TRUE(m_Manager->AcceptCaptureDeviceCommandPermissions(Made, Accepted(Case.m_iLevel)));
        // The left side is a plain pointer and the right side a wide string, so the characters are
        // compared and not the addresses.
        EXPECT_EQ(Case.m_wszName, Made.m_wsName) << Case.m_emtType << " " << Case.m_iIndex;
        EXPECT_EQ(Case.m_bEnable, Made.m_bEnable) << Case.m_emtType << " " << Case.m_iIndex;
        EXPECT_EQ(123, Made.m_iBitrate);
    }
}

TEST_F(DevicePermissionsTest, AMonitorIsToldAboutADeviceFromLevelThreeAndFindsItFromLevelTwo)
{
    struct SCase
    {
        int32_t m_iLevel;
        bool m_bCheck;
        bool m_bWithList;
    };
    // Level 2 is where the two answers part: without a list the monitor is not to be told, but
    // with a list the messages are built, which serves a search by name. From level 3 both are
    // true, below 2 both are false.
    const SCase aCases[] = {
        {0, false, false}, {1, false, false}, {2, false, true}, {3, true, true}, {8, true, true}};
    for (const SCase& Case : aCases)
    {
        CMessagingConnectionContext* pContext = Accepted(Case.m_iLevel);
        // No list is given, so this call produces no texts and only returns the decision.
        EXPECT_EQ(Case.m_bCheck, m_Manager->BuildDeviceMessagesForMonitor(*m_Device, nullptr, pContext))
            << Case.m_iLevel;
        bool bResult = false;
        const std::vector<std::string> Texts = Build(pContext, &bResult);
        EXPECT_EQ(Case.m_bWithList, bResult) << Case.m_iLevel;
        // A refusal must leave the list empty and not half filled.
        EXPECT_EQ(Case.m_bWithList, !Texts.empty()) << Case.m_iLevel;
    }
}

TEST_F(DevicePermissionsTest, TheDeviceMessagesComeInOrderWithoutSecrets)
{
    // The access level message sits directly behind the configuration, and the geo-fences come
    // last. Later checks in this test depend on that last place when they cut the list short.
    const std::vector<std::wstring> Passive = {L"tvx:CaptureDeviceConfig",
                                               L"tvx:MaintenanceMessage Set Device Access Level",
                                               L"tvx:CaptureDeviceStatus",
                                               L"tvx:CaptureDeviceRules",
                                               L"tvx:CaptureDeviceStatusExtension",
                                               L"tvx:CaptureDeviceEvent Input Port Wakeup",
                                               L"tvx:CaptureDeviceEvent Battery power too low",
                                               L"tvx:MonitorCommand Device Geo-fences"};
    std::vector<std::string> Texts = Build(Accepted(5));
    EXPECT_EQ(Passive, Records(Texts));
    // The texts are joined with their payloads. Searching a std::string does not stop at zero
    // bytes, so a secret behind one would be found too.
    const std::string All = [&]
    {
        std::string Joined;
        for (const std::string& Text : Texts)
            Joined += Text;
        return Joined;
    }();
    for (const char* szSecret : {"devicepw", "authcode4321", "configpw", "streamuser", "streampw"})
        EXPECT_EQ(std::string::npos, All.find(szSecret)) << szSecret;
    EXPECT_NE(std::string::npos, All.find("Passive"));
    // The geo-fences travel as the text after the message's zero byte.
    const std::string& Fences = Texts.back();
    // The zero byte parts the XML message from the fence text, so the payload begins one byte
    // after it.
    const size_t uZero = Fences.find('\0');
    ASSERT_NE(std::string::npos, uZero);
    SGeofenceList Read;
    ASSERT_TRUE(Read.FromPayloadText(reinterpret_cast<const uint8_t*>(Fences.data()) + uZero + 1,
                                     Fences.size() - uZero - 1));
    EXPECT_EQ(m_Device->m_Fences.m_Fences, Read.m_Fences);
    XmlDocument Document;
    SMonitorMessage Message;
    ASSERT_TRUE(Message.FromXML(Document.LoadFromText(Fences.data(), uZero).GetFirstChild()));
    // The announced size counts the payload alone, without the zero byte. In a text of 500 bytes
    // with the zero at index 300 it would be 500 - 300 - 1 = 199.
    EXPECT_EQ(static_cast<int32_t>(Fences.size() - uZero - 1), Message.m_iDataSize);
    EXPECT_EQ(INFO_DEVICE, Message.m_iDeviceID);

    // Level 4: no geo-fences; level 5 without fences: none either.
    const std::vector<std::wstring> Expected(Passive.begin(), Passive.end() - 1);
    // The geo-fences are the last entry of the full list, so dropping that entry gives what level
    // 4 may see.
    EXPECT_EQ(Expected, Records(Build(Accepted(4))));
    m_Device->m_Fences.m_Fences.clear();
    EXPECT_EQ(Expected, Records(Build(Accepted(5))));

    // Without a conversation: no per-monitor messages.
    m_Device->m_Fences.m_Fences.resize(1);
    // A single default fence is put back first, so the missing geo-fence message is due to the
    // absent conversation and not to an empty list. The access level message is missing for the
    // same reason.
    const std::vector<std::wstring> Bare = {L"tvx:CaptureDeviceConfig",
                                            L"tvx:CaptureDeviceStatus",
                                            L"tvx:CaptureDeviceRules",
                                            L"tvx:CaptureDeviceStatusExtension",
                                            L"tvx:CaptureDeviceEvent Input Port Wakeup",
                                            L"tvx:CaptureDeviceEvent Battery power too low"};
    EXPECT_EQ(Bare, Records(Build(nullptr)));

    // Records of another device are left out.
    m_Device->m_Status.m_iDeviceID = INFO_DEVICE + 1;
    // The configuration keeps its own number and so remains in the result.
    m_Device->m_Rules.m_iDeviceID = INFO_DEVICE + 1;
    m_Device->m_Extension.m_iDeviceID = INFO_DEVICE + 1;
    // The two events are still expected: they are derived from the status, the rules and the
    // extension even when those records themselves are held back.
    const std::vector<std::wstring> Foreign = {L"tvx:CaptureDeviceConfig",
                                               L"tvx:CaptureDeviceEvent Input Port Wakeup",
                                               L"tvx:CaptureDeviceEvent Battery power too low"};
    EXPECT_EQ(Foreign, Records(Build(nullptr)));
}

TEST_F(DevicePermissionsTest, BatteryTooLowOnlyBelowASetMinimum)
{
    struct SCase
    {
        double m_dPower;
        bool m_bMinimumSet;
        bool m_bEvent;
    };
    // The minimum stays at the 0.2 set in the constructor. A power of 0.1 raises the event, while
    // 0.2 does not because the value must be strictly below. The negative power raises none
    // although it is smaller, and without a set minimum even 0.1 is ignored.
    const SCase aCases[] = {{-1.0, true, false}, {0.1, true, true}, {0.2, true, false}, {0.1, false, false}};
    // The wakeup event is switched off, so the battery event is the only one that can appear.
    m_Device->m_Status.m_bPortWakeup = false;
    for (const SCase& Case : aCases)
    {
        m_Device->m_Extension.m_dPartialPower = Case.m_dPower;
        m_Device->m_Rules.m_bMinPartialPowerSet = Case.m_bMinimumSet;
        int iEvents = 0;
        for (const SReadMessage& Message : Read(Build(nullptr)))
            iEvents += Message.m_Type == L"Battery power too low" ? 1 : 0;
        EXPECT_EQ(Case.m_bEvent ? 1 : 0, iEvents) << Case.m_dPower << " " << Case.m_bMinimumSet;
    }
}

TEST_F(DevicePermissionsTest, DeviceLookupsForMonitorsFindKnownDevicesOnly)
{
    std::vector<std::string> Texts;
    EXPECT_TRUE(m_Manager->BuildDeviceConfigMessagesForMonitor(STREAM_DEVICE, Texts, m_pDevice));
    ASSERT_FALSE(Texts.empty());
    EXPECT_EQ(L"tvx:CaptureDeviceConfig", Read(Texts).front().m_Record);
    // The list is emptied so that the later check can show that refused lookups add nothing.
    Texts.clear();
    EXPECT_FALSE(m_Manager->BuildDeviceConfigMessagesForMonitor(77, Texts, m_pDevice));
    EXPECT_FALSE(m_Manager->BuildDeviceConfigMessagesForMonitor(0, Texts, m_pDevice));
    // The number does not fit a positive 32-bit signed value, and without its top bit it would be
    // 1, the stream device. It must be refused rather than cut down to that device.
    EXPECT_FALSE(m_Manager->BuildDeviceConfigMessagesForMonitor(0x80000001u, Texts, m_pDevice));
    EXPECT_TRUE(Texts.empty());
    CCaptureDeviceStatusExtension Extension;
    EXPECT_FALSE(m_Manager->GetLastDeviceStatusExtension(77, Extension));
    EXPECT_TRUE(m_Manager->GetLastDeviceStatusExtension(STREAM_DEVICE, Extension));
}

TEST_F(DevicePermissionsTest, AnAccessRequestChangesNothingUntilItsSourceIsVerified)
{
    CAccessRightsTable* pTable = m_Manager->GetAccessRights();
    // The entry gives a later change something to damage: its 8 must still be there after each
    // request.
    pTable->AddUserDeviceEntry(L"victim", STREAM_DEVICE, 8);
    struct SCase
    {
        CMessagingConnectionContext* m_pContext;
        int32_t m_iSource;
        bool m_bEnable;
        bool m_bHandled;
        const char* m_szLog;
    };
    // The requester gets the highest level, so the refusals below cannot be put down to missing
    // rights.
    CMessagingConnectionContext* pAccepted = Accepted(8);
    ASSERT_TRUE(RegisterDevice(pAccepted, 41));
    // The rows follow the order of the checks: the source device must exist, then belong to the
    // requesting conversation, and then the target device's conversation must carry a monitor.
    // Most refusals are tried with grant and withdrawal alike.
    const SCase aCases[] = {
        // A conversation this engine opened: forwarded unchanged.
        {m_pDevice, STREAM_DEVICE, false, false, nullptr},
        {pAccepted, 77, false, true, "Source device not found for access"},
        // Device 1 is reached through another conversation.
        {pAccepted, STREAM_DEVICE, false, true, "Source device does not belong to requesting peer"},
        {pAccepted, STREAM_DEVICE, true, true, "Source device does not belong to requesting peer"},
        // Device 41 is the requester's own, but device 1's conversation has no logged-in monitor.
        {pAccepted, 41, false, true, "No target monitor channel"},
        {pAccepted, 41, true, true, "No target monitor channel"},
    };
    for (const SCase& Case : aCases)
    {
        SCaptureDeviceCommand Request = Command(ectAllowUserDeviceAccess);
        Request.m_iSourceDeviceID = Case.m_iSource;
        Request.m_wsName = L"victim";
        Request.m_bEnable = Case.m_bEnable;
        ClearLog();
        // True means that the request ends here, refused or carried out; false means that it is to
        // be passed on.
        EXPECT_EQ(Case.m_bHandled, m_Manager->ForwardAllowUserDeviceAccessRequest(Request, Case.m_pContext));
        if (Case.m_szLog != nullptr)
        {
            EXPECT_EQ(1, Logged(Case.m_szLog)) << Case.m_szLog;
        }
        EXPECT_EQ(8, pTable->GetUserDeviceLevel(L"victim", STREAM_DEVICE));
        // Device 41 must not enter the device list either, nor may the named user gain an entry
        // for it.
        EXPECT_EQ(-1, pTable->FindDevice(41));
        EXPECT_EQ(-1, pTable->FindUserDeviceEntry(L"victim", 41));
    }
}

TEST_F(DevicePermissionsTest, AnAccessRequestActsOnlyForAUserLoggedInOnTheRequestingConversation)
{
    CAccessRightsTable* pTable = m_Manager->GetAccessRights();
    // With level 0 the table refuses unlisted users, so the levels seen below stem from the
    // entries made in this test.
    CMessagingConnectionContext* pRequester = Accepted(0);
    ASSERT_TRUE(RegisterDevice(pRequester, 41));
    CMonitorIdentification Sam;
    Sam.m_wsUserName = L"sam";
    Sam.m_wsPassword = L"pw-sam";
    CMonitorIdentification Tina;
    Tina.m_wsUserName = L"tina";
    Tina.m_wsPassword = L"pw-tina";
    // Sam's channel is attached without its "Set Monitor ID", which would hold the datagram
    // conversation's later messages until the peer acknowledged it.
    CStickyPtr<CMonitorChannel> SamChannel(new AutoDeleteThreadObjectImpl<CMonitorChannel>());
    // Channel and conversation are linked by hand in both directions, which is why the teardown
    // has to end the conversation to part them.
    SamChannel->SetConnectionContext(pRequester);
    SamChannel->AddIdentification(Sam);
    pRequester->SetDeviceChannel(SamChannel.Get());
    // Tina becomes the monitor on the conversation of device 1, the target, while sam belongs to
    // the requesting side.
    m_Manager->AcceptRemoteMonitor(m_pDevice, Tina);
    // These three entries are the state to watch: victim must stay at 8, sam's 7 on device 1 falls
    // on a withdrawal, and tina's 7 on device 41 is what his withdrawal removes.
    pTable->AddUserDeviceEntry(L"victim", STREAM_DEVICE, 8);
    pTable->AddUserDeviceEntry(L"sam", STREAM_DEVICE, 7);
    pTable->AddUserDeviceEntry(L"tina", 41, 7);
    // Messages from the setup are taken out and dropped here, so the later checks see only what
    // the requests cause.
    RequesterMessages();
    DeviceMessages();
    // The result is the forwarder's own: true when the request was dealt with here, false when it
    // has to go on.
    const auto Request = [&](const wchar_t* wszUser, bool bEnable)
    {
        // Device 41's user asks about device 1, whose conversation carries tina.
        SCaptureDeviceCommand Made = Command(ectAllowUserDeviceAccess);
        Made.m_iSourceDeviceID = 41;
        Made.m_wsName = wszUser;
        Made.m_bEnable = bEnable;
        return m_Manager->ForwardAllowUserDeviceAccessRequest(Made, pRequester);
    };

    // A user who did not log in on the requesting conversation changes nothing, either way.
    for (const bool bEnable : {false, true})
    {
        ClearLog();
        EXPECT_TRUE(Request(L"victim", bEnable));
        EXPECT_EQ(1, Logged("Source user identification could not be verified"));
        // Not only the named user's entry is checked: tina's entry, the device list and the user
        // list must be untouched too, and no side may be told anything.
        EXPECT_EQ(8, UserDeviceEntry(L"victim", STREAM_DEVICE));
        EXPECT_EQ(7, UserDeviceEntry(L"tina", 41));
        EXPECT_EQ(-1, pTable->FindDevice(41));
        EXPECT_EQ(-1, pTable->FindUser(L"tina"));
        EXPECT_TRUE(AccessLevels(RequesterMessages()).empty());
        EXPECT_TRUE(AccessLevels(DeviceMessages()).empty());
    }

    // Sam withdraws: his level on device 1 drops to 2, tina's entry for 41 goes; both are told.
    EXPECT_TRUE(Request(L"sam", false));
    // The entry is lowered from 7 to 2 rather than removed, so sam can still find the device by
    // name but is no longer told about it.
    EXPECT_EQ(2, UserDeviceEntry(L"sam", STREAM_DEVICE));
    EXPECT_EQ(-1, UserDeviceEntry(L"tina", 41));
    EXPECT_EQ(8, UserDeviceEntry(L"victim", STREAM_DEVICE));
    // Sam's side is told about device 1 with his new level, and tina's side about device 41.
    EXPECT_EQ((std::vector<std::pair<int32_t, int32_t>>{{STREAM_DEVICE, 2}}),
              AccessLevels(RequesterMessages()));
    // Device 1's conversation was opened by this engine: level 8.
    EXPECT_EQ((std::vector<std::pair<int32_t, int32_t>>{{41, 8}}), AccessLevels(DeviceMessages()));

    // Sam grants: device 41 and tina enter the lists (digests only), tina gets 6 on 41; sam is
    // below 6 on device 1, so tina's side learns of device 41 and the request goes on.
    EXPECT_FALSE(Request(L"sam", true));
    // A result of zero or more is an index into the list, so device 41 has now been entered;
    // before the grant it was -1.
    EXPECT_GE(pTable->FindDevice(41), 0);
    EXPECT_TRUE(pTable->VerifyUserPassword(L"tina", L"pw-tina"));
    // The password can be verified but not read back, since only its digest is stored.
    EXPECT_FALSE(pTable->GetUserPassword(L"tina", Tina.m_wsPassword));
    EXPECT_EQ(6, UserDeviceEntry(L"tina", 41));
    std::vector<std::string> Told = DeviceMessages();
    EXPECT_EQ((std::vector<std::pair<int32_t, int32_t>>{{41, 8}, {41, 8}}), AccessLevels(Told));
    // The device's configuration travels to tina's side exactly once, along with the level
    // messages.
    EXPECT_EQ(1, CountHolding(Told, {"CaptureDeviceConfig", "tvx:DeviceID=\"41\""}));
    EXPECT_TRUE(RequesterMessages().empty());

    // Once sam holds 6 on device 1 and tina's side is in place, a grant is handled here silently.
    pTable->SetUserDeviceEntry(pTable->FindUserDeviceEntry(L"sam", STREAM_DEVICE), L"sam", STREAM_DEVICE, 6);
    // Sam's entry was left at 2 by the withdrawal and has just been raised to 6 by hand. This time
    // the grant returns true, so it is not passed on, and neither side gets a message.
    EXPECT_TRUE(Request(L"sam", true));
    EXPECT_TRUE(DeviceMessages().empty());
    EXPECT_TRUE(RequesterMessages().empty());
}

TEST_F(DevicePermissionsTest, MonitorsAreToldOfTheDevicesTheyMaySeeAndFindTheSearchableOnesByName)
{
    // The search word "gate" differs in case from this name and covers only a part of it, so a
    // match needs a search that ignores both.
    NameDevice(L"Front Gate Camera");
    struct SCase
    {
        int32_t m_iLevel;
        const wchar_t* m_wszFind;
        bool m_bTold;
        bool m_bFound;
    };
    // A level-2 monitor learns of the device only by asking for it by name.
    const SCase aCases[] = {{1, L"gate", false, false},
                            {2, L"gate", false, true},
                            {2, L"zebra", false, false},
                            {3, L"gate", true, false},
                            {8, L"gate", true, false}};
    for (const SCase& Case : aCases)
    {
        // The returned conversation is not used; the call is made to set the level for the two new
        // ones below.
        Accepted(Case.m_iLevel);
        CMessagingConnectionContext* pTold = NewAccepted();
        m_Manager->SendAllDevicesConfigurationToConnection(pTold);
        EXPECT_EQ(Case.m_bTold, WasQueued(pTold, STREAM_DEVICE)) << Case.m_iLevel;
        // The search gets a conversation of its own, because asking WasQueued has already queued
        // the device on the other one.
        CMessagingConnectionContext* pFinder = NewAccepted();
        SMaintenanceMessage Find;
        Find.m_emntType = emntFindDevices;
        Find.m_wsName = Case.m_wszFind;
        // The message counts as handled whether or not a device matches; only the queue shows the
        // find. From level 3 the search queues nothing, since such monitors are told of the device
        // without asking.
        EXPECT_TRUE(m_Manager->HandleMaintenanceMessage(pFinder, Find));
        EXPECT_EQ(Case.m_bFound, WasQueued(pFinder, STREAM_DEVICE)) << Case.m_iLevel;
    }
    // Never the device's own conversation.
    m_Manager->SendAllDevicesConfigurationToConnection(m_pDevice);
    // This conversation has level 8 everywhere, so the device is held back for being its own and
    // not for lack of rights.
    EXPECT_FALSE(WasQueued(m_pDevice, STREAM_DEVICE));
}

TEST_F(DevicePermissionsTest, LocalDevicesAreQueuedForMonitorsThatMaySeeThem)
{
    CLocalDevices Local;
    Local.AddHandler(m_Device.Get());
    CMessagingConnectionContext* pSearcher = Accepted(2);
    // Level 2 is enough to find a device by name but not to have it queued unasked.
    Local.QueueDevicesToSend(*m_Manager, pSearcher);
    EXPECT_FALSE(WasQueued(pSearcher, INFO_DEVICE));
    Accepted(3);
    // A new conversation is needed because the check above left the device queued on the first
    // one.
    CMessagingConnectionContext* pAware = NewAccepted();
    Local.QueueDevicesToSend(*m_Manager, pAware);
    EXPECT_TRUE(WasQueued(pAware, INFO_DEVICE));
}

TEST_F(DevicePermissionsTest, DevicesSummariesListTheDevicesAViewerMaySee)
{
    NameDevice(L"Front Gate Camera");
    struct SCase
    {
        int32_t m_iLevel;
        bool m_bWithContext;
        size_t m_uListed;
    };
    // Level 3 is the limit with and without a conversation: at 2 nothing is listed, at 3 the one
    // device is. Without a conversation the table's default level decides.
    const SCase aCases[] = {{2, true, 0}, {3, true, 1}, {2, false, 0}, {3, false, 1}, {0, false, 0}};
    for (const SCase& Case : aCases)
    {
        // The call is needed even in the rows without a conversation, as it sets the default level
        // that they test.
        CMessagingConnectionContext* pContext = Accepted(Case.m_iLevel);
        SDevicesSummaryMessage Summary;
        m_Manager->GetCaptureDeviceChannels()->AddDevicesSummary(
            Summary, Case.m_bWithContext ? pContext : nullptr, *m_Manager->GetAccessRights());
        EXPECT_EQ(Case.m_uListed, Summary.m_Devices.size()) << Case.m_iLevel << " " << Case.m_bWithContext;
    }
    // The device's own conversation is not told about it.
    SDevicesSummaryMessage Own;
    // The viewer has level 8 here, so an empty summary can only come from leaving out its own
    // device.
    m_Manager->GetCaptureDeviceChannels()->AddDevicesSummary(Own, m_pDevice, *m_Manager->GetAccessRights());
    EXPECT_TRUE(Own.m_Devices.empty());
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx::test

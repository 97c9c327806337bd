// The capture-device event: every one of the 85 types written with the attributes of its group and
// read back field by field through message text, the history line form, and xmllint's view.

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "MessageTypeTestSupport.h"
#include "RecordTestSupport.h"
#include "records/CaptureDeviceEvent.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

using test::SMessageDocument;

// The attributes each event type carries between DeviceID and Comment.
struct SEventGroup
{
    // Numeric EEventType values. A type belongs to one group only, which GroupsCoverEveryTypeOnce
    // checks for 1 to 85, so a newly added type must be listed in exactly one row.
    std::vector<int> m_Types;
    // Attribute words separated by spaces, or an empty string for a type that carries none.
    // "RealValue" is a word of this table only: such a type sends its number in tvx:Value but
    // keeps it in m_dRealValue instead of m_llValue.
    const char* m_szItems;
};

const std::vector<SEventGroup>& GetEventGroups()
{
    // Built on the first call and kept for the whole run, so the tests iterate the same rows in
    // the same order.
    static const std::vector<SEventGroup> Groups = {
        {{4, 14, 35, 54, 67, 73, 80}, "Index Name"},
        {{23, 24, 29, 30, 31, 43, 45, 48, 51, 85}, "Name"},
        {{6, 11, 19, 39, 65, 69, 77, 83, 84}, "Index"},
        {{16, 21, 25, 26, 27, 32, 37, 38, 40}, ""},
        {{20, 22}, "RealValue"},
        {{42, 44, 46, 47}, "Name Value"},
        {{1, 28, 33, 34, 41, 49, 50, 56, 57, 58, 59, 60, 61, 62, 63, 64, 82}, "Value"},
        {{2,  3,  5,  7,  8,  9,  10, 12, 13, 15, 17, 18, 36, 52,
          53, 55, 66, 68, 70, 71, 72, 74, 75, 76, 78, 79, 81},
         "Index Value"},
    };
    return Groups;
}

// Compares whole words, because a plain substring search for "Value" would also hit "RealValue"
// and expect m_llValue where only the real number travels.
bool HasItem(const std::string& sItems, const std::string& sItem)
{
    const std::vector<std::string> Items = test::Words(sItems);
    return std::find(Items.begin(), Items.end(), sItem) != Items.end();
}

// Gives every payload field a value other than its default, whatever the type uses, so an
// attribute that leaks in from another group shows up in the comparison. The value 5000000000
// needs more than 32 bits, 0.25 is exact in binary, and the name mixes markup characters with a
// non-ASCII letter.
SCaptureDeviceEvent MakeFullEvent(int iType)
{
    SCaptureDeviceEvent Event;
    Event.m_eetType = static_cast<EEventType>(iType);
    Event.m_iDeviceID = 4711;
    Event.m_iIndex = 3;
    Event.m_llValue = 5000000000LL;
    Event.m_dRealValue = 0.25;
    Event.m_wsName = L"Zone <A> & \"b\" \u00e9";
    Event.m_wsComment = L"seen at 10:20";
    return Event;
}

// What a fresh event reads back: the type, device, comment and only the group's attributes.
SCaptureDeviceEvent ExpectedReadBack(const SCaptureDeviceEvent& Full, const std::string& sItems)
{
    // Fields outside the group stay at their defaults. For type 4, with "Index Name", the result
    // has index 3 and the name, while m_llValue stays 0 even though the full event held
    // 5000000000.
    SCaptureDeviceEvent Expected;
    Expected.m_eetType = Full.m_eetType;
    Expected.m_iDeviceID = Full.m_iDeviceID;
    Expected.m_wsComment = Full.m_wsComment;
    if (HasItem(sItems, "Index"))
        Expected.m_iIndex = Full.m_iIndex;
    if (HasItem(sItems, "Name"))
        Expected.m_wsName = Full.m_wsName;
    if (HasItem(sItems, "Value"))
        Expected.m_llValue = Full.m_llValue;
    if (HasItem(sItems, "RealValue"))
        Expected.m_dRealValue = Full.m_dRealValue;
    return Expected;
}

TEST(CaptureDeviceEventTest, GroupsCoverEveryTypeOnce)
{
    // A multiset keeps duplicates, so a type listed twice is counted twice. A total of 85 together
    // with a count of one for each of 1 to 85 leaves no room for a number outside that range.
    std::multiset<int> Types;
    for (const SEventGroup& Group : GetEventGroups())
        Types.insert(Group.m_Types.begin(), Group.m_Types.end());
    ASSERT_EQ(Types.size(), 85u);
    for (int iType = 1; iType <= 85; ++iType)
        EXPECT_EQ(Types.count(iType), 1u) << iType;
}

TEST(CaptureDeviceEventTest, EveryTypeRoundTripsThroughMessageTextWithItsGroup)
{
    SMessageDocument Message;
    // Written and Items grow in step, one entry per record in document order, so index i later
    // pairs a child element with its source event and its attribute words.
    std::vector<SCaptureDeviceEvent> Written;
    std::vector<std::string> Items;
    for (const SEventGroup& Group : GetEventGroups())
    {
        for (const int iType : Group.m_Types)
        {
            SCaptureDeviceEvent Event = MakeFullEvent(iType);
            ASSERT_TRUE(Event.ToXML(Message.m_Root)) << iType;
            Written.push_back(Event);
            Items.push_back(Group.m_szItems);
        }
    }
    const std::string sText = Message.Text();
    test::RunXmllint("--noout", sText);
    EXPECT_EQ(test::CountXPath(sText, "/tvx:Message/tvx:CaptureDeviceEvent"), 85);
    // The record has no children at all.
    EXPECT_EQ(test::CountXPath(sText, "/tvx:Message/tvx:CaptureDeviceEvent/*"), 0);

    XmlDocument Document;
    const XmlElement Root = Document.LoadFromText(sText.data(), sText.size());
    size_t i = 0;
    for (XmlElement Child = Root.GetFirstChild(); Child.IsValid(); Child = Child.GetNextSibling(), ++i)
    {
        // Stops before Written[i] could run past the end if the message held more children than
        // were written. The check after the loop catches the opposite case, too few children.
        ASSERT_LT(i, Written.size());
        SCaptureDeviceEvent Read;
        Read.FromXML(Child);
        EXPECT_EQ(Read, ExpectedReadBack(Written[i], Items[i])) << "type " << Written[i].m_eetType;
    }
    EXPECT_EQ(i, Written.size());
}

TEST(CaptureDeviceEventTest, HistoryLinesReadBackAsTheSameEvent)
{
    for (int iType = 1; iType <= 85; ++iType)
    {
        const SCaptureDeviceEvent Event = MakeFullEvent(iType);
        std::wstring wsLine;
        Event.ToXMLText(wsLine);
        // The line is a bare run of attributes: it uses the tvx prefix without declaring the
        // namespace.
        EXPECT_EQ(wsLine.find(L"xmlns"), std::wstring::npos);
        SCaptureDeviceEvent Read;
        // A history line does not end at '/' or '>', so the parse reports false, yet the event is read.
        EXPECT_FALSE(Read.FromXMLText(wsLine.c_str())) << iType;
        // Replaced by the reduced event once the group is found. The full event would remain only
        // for a type missing from the table, and the comparison would then fail.
        SCaptureDeviceEvent Expected = Event;
        for (const SEventGroup& Group : GetEventGroups())
        {
            for (const int iGroupType : Group.m_Types)
            {
                if (iGroupType == iType)
                    Expected = ExpectedReadBack(Event, Group.m_szItems);
            }
        }
        EXPECT_TRUE(Read.IsSameEvent(Expected)) << iType;
        // Needed besides IsSameEvent, which passes over the real value and the comment.
        EXPECT_EQ(Read, Expected) << iType;
    }
}

TEST(CaptureDeviceEventTest, InputPortValueSetLine)
{
    SCaptureDeviceEvent Event;
    Event.m_eetType = eetInputPortValueSet;
    Event.m_iDeviceID = 12;
    Event.m_iIndex = 2;
    Event.m_llValue = 1;
    // This type carries Index and Value but no Name, so the text set here must not appear in the
    // line. The unset comment is left out as well.
    Event.m_wsName = L"not sent";
    std::wstring wsLine;
    Event.ToXMLText(wsLine);
    EXPECT_EQ(wsLine,
              L" tvx:DeviceID=\"12\" tvx:Index=\"2\" tvx:Type=\"Input Port Value Set\" tvx:Value=\"1\"");
}

TEST(CaptureDeviceEventTest, BatteryPowerTravelsAsRealValue)
{
    SCaptureDeviceEvent Event;
    Event.m_eetType = eetMinimalPartialBatteryPowerChange;
    // The written text keeps six digits, so 0.123456789 becomes 0.123457 and the value read back
    // is the rounded one.
    Event.m_dRealValue = 0.123456789;
    // Competes for the same tvx:Value attribute. The real number must win when writing, and on
    // reading the integer field must stay 0.
    Event.m_llValue = 77;
    const std::string sText = test::WriteRecordMessage(Event);
    EXPECT_EQ(test::XPathString(sText, "/tvx:Message/tvx:CaptureDeviceEvent/@tvx:Value"), "0.123457");
    SCaptureDeviceEvent Read;
    ASSERT_TRUE(test::ReadRecordMessage(sText, L"tvx:CaptureDeviceEvent", Read));
    EXPECT_DOUBLE_EQ(Read.m_dRealValue, 0.123457);
    EXPECT_EQ(Read.m_llValue, 0);
}

TEST(CaptureDeviceEventTest, CommentOnlyWhenSet)
{
    SCaptureDeviceEvent Event;
    Event.m_eetType = eetDeviceConnected;
    std::string sText = test::WriteRecordMessage(Event);
    EXPECT_EQ(test::CountXPath(sText, "/tvx:Message/tvx:CaptureDeviceEvent/@tvx:Comment"), 0);
    // An XML parser turns a literal line break inside an attribute into a space, so the comment
    // survives only if the break is written as a character reference.
    Event.m_wsComment = L"line\nbreak & <tag>";
    sText = test::WriteRecordMessage(Event);
    SCaptureDeviceEvent Read;
    ASSERT_TRUE(test::ReadRecordMessage(sText, L"tvx:CaptureDeviceEvent", Read));
    EXPECT_EQ(Read.m_wsComment, Event.m_wsComment);
}

TEST(CaptureDeviceEventTest, UnknownOrMissingTypeReadsAsNoEventAndWritesNothing)
{
    // Type names match exactly: a different letter case, a trailing space or an unknown word each
    // give eetUndefined.
    for (const char* szType : {"device connected", "Device Connected ", "Nonsense"})
    {
        const std::string sText =
            std::string("<tvx:Message xmlns:tvx=\"urn:talvex:tvx\"><tvx:CaptureDeviceEvent "
                        "tvx:Type=\"") +
            szType + "\" tvx:DeviceID=\"9\" tvx:Index=\"4\" tvx:Value=\"1\"/></tvx:Message>";
        SCaptureDeviceEvent Read;
        ASSERT_TRUE(test::ReadRecordMessage(sText, L"tvx:CaptureDeviceEvent", Read));
        EXPECT_EQ(Read.m_eetType, eetUndefined) << szType;
        EXPECT_EQ(Read.m_iDeviceID, 9);
        // Without a known type nothing between DeviceID and Comment is exchanged.
        EXPECT_EQ(Read.m_iIndex, -1);
        EXPECT_EQ(Read.m_llValue, 0);
        // An event of undefined type is refused with false, and no empty element is left behind in
        // the message.
        SMessageDocument Message;
        EXPECT_FALSE(Read.ToXML(Message.m_Root));
        EXPECT_FALSE(Message.m_Root.GetFirstChild().IsValid());
    }
    SCaptureDeviceEvent Event;
    // One past the last known type. Unlike eetUndefined it still produces an element, but with a
    // single attribute in all.
    Event.m_eetType = static_cast<EEventType>(86);
    Event.m_iIndex = 5;
    const std::string sText = test::WriteRecordMessage(Event);
    EXPECT_EQ(test::CountXPath(sText, "/tvx:Message/tvx:CaptureDeviceEvent/@*"), 1) << sText;
}

TEST(CaptureDeviceEventTest, SameEventIgnoresRealValueAndComment)
{
    SCaptureDeviceEvent First = MakeFullEvent(36);
    SCaptureDeviceEvent Second = First;
    Second.m_dRealValue = 9.0;
    Second.m_wsComment = L"other";
    EXPECT_TRUE(First.IsSameEvent(Second));
    // Differs from the first name in letter case alone, so the name comparison is case-sensitive.
    Second.m_wsName = L"zone <a> & \"b\" \u00e9";
    EXPECT_FALSE(First.IsSameEvent(Second));
    // Restores equality first, so that the value is the only difference in the last check.
    Second = First;
    Second.m_llValue += 1;
    EXPECT_FALSE(First.IsSameEvent(Second));
}

TEST(CaptureDeviceEventTest, OnlyOversleepIsAcceptedFromAnOfflineDevice)
{
    // Runs one step beyond both ends of the range 1 to 85, so numbers outside it must also require
    // an online device.
    for (int iType = 0; iType <= 86; ++iType)
        EXPECT_EQ(EventRequiresOnlineDevice(iType), iType != eetDeviceOversleep) << iType;
}

TEST(CaptureDeviceEventTest, MalformedHistoryLineKeepsWhatParsed)
{
    SCaptureDeviceEvent Read;
    // Attributes ahead of the broken one are kept, while the unterminated name is dropped whole
    // instead of being stored in part. A false result therefore does not mean that the event is
    // unchanged.
    EXPECT_FALSE(Read.FromXMLText(L" tvx:Type=\"Device Rename\" tvx:DeviceID=\"5\" tvx:Name=\"unterminated"));
    EXPECT_EQ(Read.m_eetType, eetDeviceRename);
    EXPECT_EQ(Read.m_iDeviceID, 5);
    EXPECT_TRUE(Read.m_wsName.empty());
    EXPECT_FALSE(Read.FromXMLText(nullptr));
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx

// The GPS tracker message parser, its acknowledgement, and the tracker reader over TCP.
#include <cmath>

#include <gtest/gtest.h>

#include "foundation/StickyPtr.h"
#include "tests/protocol/ContextTestDoubles.h"
#include "tests/protocol/WebTestDoubles.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

using test::CFakeConnectionObject;
using test::CStandInWebHandlers;
using test::CTestWebHost;

// The coordinates run degrees and minutes together: 2233.4500 is 22 degrees and 33.45 minutes,
// 11400.9000 is 114 degrees and 0.9 minutes. The clock 121314 and the date 150116 (day, month,
// year) are separate fields that the parser has to join into one time stamp.
const char V1[] = "*HQ,4106010001,V1,121314,A,2233.4500,N,11400.9000,E,0.00,0,150116,FFFFFBFF#";
// The three numbers after CK are signal, satellites and battery percentage, which V1 lacks. S and
// W are there to make both coordinates negative.
const char V4[] = "*HQ,4106010002,V4,CK,31,7,85,101010,A,2233.4500,S,11400.9000,W,0.00,0,010203,FFFFFBFF#";

// The length is passed along with the pointer, so the terminating zero is not part of the text the
// parser sees.
bool Parse(STrackerMessage& Message, const std::string& Text)
{
    return Message.Parse(Text.data(), Text.size());
}

TEST(TrackerMessageTest, V1PositionTimeAndAcknowledgement)
{
    STrackerMessage Message;
    ASSERT_TRUE(Parse(Message, V1));
    EXPECT_EQ(Message.m_iKind, etmkHq);
    EXPECT_EQ(Message.m_DeviceId, "4106010001");
    // Minutes are sixtieths of a degree: 33.45 / 60 is 0.5575, so the latitude is 22.5575.
    EXPECT_DOUBLE_EQ(Message.m_dLatitude, 22 + 33.45 / 60);
    EXPECT_DOUBLE_EQ(Message.m_dLongitude, 114 + 0.9 / 60);
    // 2016-01-15 12:13:14 UTC.
    EXPECT_EQ(Message.m_uiTime, 1452859994u);
    EXPECT_EQ(Message.m_uiFlags, TRACKER_HAS_POSITION | TRACKER_HAS_TIME);
    std::string Reply;
    Message.BuildReply(Reply);
    // The acknowledgement repeats the device id and the clock text of the report, with CK in place
    // of V1.
    EXPECT_EQ(Reply, "*HQ,4106010001,CK,121314#");
}

TEST(TrackerMessageTest, V4SignalSatellitesBatteryAndHemispheres)
{
    STrackerMessage Message;
    ASSERT_TRUE(Parse(Message, V4));
    // A signal of 31 is the full scale and reads as 1.0, while the battery's 85 is a percentage
    // and reads as 0.85.
    EXPECT_DOUBLE_EQ(Message.m_dSignal, 1.0);
    EXPECT_EQ(Message.m_iSatellites, 7);
    EXPECT_DOUBLE_EQ(Message.m_dBattery, 0.85);
    EXPECT_LT(Message.m_dLatitude, 0);
    EXPECT_LT(Message.m_dLongitude, 0);
    EXPECT_EQ(Message.m_uiFlags, TRACKER_HAS_POSITION | TRACKER_HAS_TIME | TRACKER_HAS_BATTERY |
                                     TRACKER_HAS_SIGNAL | TRACKER_HAS_SATELLITES);
}

TEST(TrackerMessageTest, FramingAndFieldRules)
{
    struct SCase
    {
        const char* m_szText;
        bool m_bParsed;
        int32_t m_iKind;
        const char* m_szId;
        uint32_t m_uiFlags;
    };
    // A refused text must leave the kind at etmkNone, the id empty and the flags at 0, so a caller
    // cannot pick up half a message. Fifteen digits and a semicolon are enough on their own, but
    // the same number after "imei:" needs further fields. The "*HQ" form is refused when its
    // closing "#" is missing.
    const SCase CASES[] = {
        {"imei:359710049095095,tracker,1,2;", true, etmkImei, "359710049095095", 0},
        {"imei:359710049095095;", false, etmkNone, "", 0},
        {"359710049095095;", true, etmkImei, "359710049095095", 0},
        {"35971004909509x;", false, etmkNone, "", 0},
        {"imei:123,tracker,1,2,F,101112,A,2233.45,N,11400.90,E,0;", true, etmkImei, "123",
         TRACKER_HAS_POSITION | TRACKER_HAS_TIME},
        {"*HQ,77,LINK,101112,0,0,55,0,0,150116,0#", true, etmkHq, "77",
         TRACKER_HAS_TIME | TRACKER_HAS_BATTERY},
        // Broken fields leave their values unset; the message still counts.
        {"*HQ,9,V1,12xx14,V,2233.4500,N,11400.9000,E,0.00,0,150116,F#", true, etmkHq, "9", TRACKER_HAS_TIME},
        {"*HQ,9,V1,121314,A,2,N,11400.9000,E,0.00,0,150116,F#", true, etmkHq, "9", TRACKER_HAS_TIME},
        {"*HQ,,V1,121314,A,2233.4500,N,11400.9000,E,0.00,0,150116,F#", false, etmkNone, "", 0},
        {"*HQ,9,V1,121314#", false, etmkNone, "", 0},
        {"*HQ,9,V9,1,2,3,4,5,6,7,8,9,10,11,12,13,14#", false, etmkNone, "", 0},
        {"*HQ,9,V1,121314,A,2233.4500,N,11400.9000,E,0.00,0,150116,F", false, etmkNone, "", 0},
        {"", false, etmkNone, "", 0},
    };
    for (const SCase& Case : CASES)
    {
        // A new message for each row keeps flags and ids of an earlier row from hiding a missing
        // value.
        STrackerMessage Message;
        EXPECT_EQ(Parse(Message, Case.m_szText), Case.m_bParsed) << Case.m_szText;
        EXPECT_EQ(Message.m_iKind, Case.m_iKind) << Case.m_szText;
        EXPECT_EQ(Message.m_DeviceId, Case.m_szId) << Case.m_szText;
        EXPECT_EQ(Message.m_uiFlags, Case.m_uiFlags) << Case.m_szText;
    }
}

TEST(TrackerMessageTest, OverlongMinutesAndManyCommasStayInBounds)
{
    // Forty digits of minutes and a hundred trailing commas go far beyond the normal field length
    // and field count. The message is still accepted and loses just its position.
    std::string Minutes(40, '1');
    std::string Text =
        "*HQ,9,V1,121314,A,22" + Minutes + ",N,114" + Minutes + ",E,0,0,150116" + std::string(100, ',') + "#";
    STrackerMessage Message;
    EXPECT_TRUE(Parse(Message, Text));
    EXPECT_EQ(Message.m_uiFlags & TRACKER_HAS_POSITION, 0u);
}

TEST(TrackerConversationTest, TcpReaderSkipsNoiseAndAcknowledgesOnce)
{
    CStickyPtr<CFakeConnectionObject> Connection(new CFakeConnectionObject());
    CStandInWebHandlers Handlers;
    CTestWebHost Host(Connection.Get(), &Handlers);
    // Both messages arrive in one piece with noise between them, so a single call of
    // Conversation() has to go on reading after the first message.
    Connection->Feed(std::string(V1) + "noise" + V4);
    Host.Conversation();
    auto Seen = Handlers.Trackers();
    ASSERT_EQ(Seen.size(), 2u);
    EXPECT_EQ(Seen[0].m_DeviceId, "4106010001");
    EXPECT_EQ(Seen[1].m_DeviceId, "4106010002");
    // V1 is acknowledged and V4 is not, hence one reply for two messages.
    EXPECT_EQ(Connection->Output(), "*HQ,4106010001,CK,121314#");

    // A text without "#" over the limit is dropped and the next message is read.
    Connection->Feed("*" + std::string(TRACKER_TEXT_LIMIT + 10, 'x') + "#" + V1);
    Host.Conversation();
    // The count rises from two to three: the overlong text adds nothing and the V1 behind it is
    // still found.
    EXPECT_EQ(Handlers.Trackers().size(), 3u);
    EXPECT_EQ(Host.GetTrackerConversation()->GetReadState(), etrsSeekHeader);
}

TEST(TrackerConversationTest, MessageInPiecesIsHandledOnce)
{
    CStickyPtr<CFakeConnectionObject> Connection(new CFakeConnectionObject());
    CStandInWebHandlers Handlers;
    CTestWebHost Host(Connection.Get(), &Handlers);
    std::string Text = V4;
    // One byte is fed per call, so the partly read text has to survive from one Conversation() to
    // the next.
    for (char c : Text)
    {
        Connection->Feed(std::string(1, c));
        Host.Conversation();
    }
    ASSERT_EQ(Handlers.Trackers().size(), 1u);
    EXPECT_EQ(Handlers.Trackers()[0].m_iSatellites, 7);
}

TEST(TrackerConversationTest, DatagramGivesUpdateAndReply)
{
    CStandInWebHandlers Handlers;
    std::string Reply;
    // The size of the array includes the terminating zero, so one is taken off to pass just the
    // message.
    EXPECT_TRUE(CTrackerConversation::HandleTrackerDatagram(Handlers, nullptr, nullptr, "127.0.0.1", 5000,
                                                            reinterpret_cast<const uint8_t*>(V1),
                                                            sizeof(V1) - 1, Reply));
    EXPECT_EQ(Reply, "*HQ,4106010001,CK,121314#");
    EXPECT_TRUE(CTrackerConversation::HandleTrackerDatagram(
        Handlers, nullptr, nullptr, "127.0.0.1", 5000, reinterpret_cast<const uint8_t*>("359710049095095;"),
        16, Reply));
    // Reply still held the acknowledgement of the first datagram, so an empty text here shows that
    // the call clears it.
    EXPECT_EQ(Reply, "");
    EXPECT_FALSE(CTrackerConversation::HandleTrackerDatagram(
        Handlers, nullptr, nullptr, "127.0.0.1", 5000, reinterpret_cast<const uint8_t*>("hello"), 5, Reply));
    // The refused "hello" reaches no handler, so the count stays at the two accepted datagrams.
    EXPECT_EQ(Handlers.Trackers().size(), 2u);
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx

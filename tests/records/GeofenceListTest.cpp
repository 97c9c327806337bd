// The geo-fence list: round trip through the fence document, fence names, the alarm on the current
// side and the zone events, with indexes outside the list.

#include <string>

#include <gtest/gtest.h>

#include "RecordTestSupport.h"
#include "records/CaptureDeviceEvent.h"
#include "records/GeofenceList.h"
#include "records/RecordSync.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

// The flags choose the side of the fence the device is on and which side raises an alarm. The
// remaining fields are the same for all fences made here.
SGeofence MakeFence(const wchar_t* wszName, bool bInside, bool bEntryAlarm, bool bExitAlarm)
{
    SGeofence Fence;
    Fence.m_wsName = wszName;
    Fence.m_iColor = 0xFF8000;
    Fence.m_bInside = bInside;
    Fence.m_Boundary = {{32.0853, 34.7818}, {32.1, 34.8}, {-33.86, 151.21}};
    // The first field is the output port index, which the document test finds as 2 under Entry,
    // and the last is the alarm flag. Entry and exit differ in the other fields too, so swapping
    // them would break the round trip.
    Fence.m_Entry = {2, 1, true, bEntryAlarm};
    Fence.m_Exit = {-1, 0, false, bExitAlarm};
    return Fence;
}

SCaptureDeviceEvent ZoneEvent(EEventType eetType, int32_t iIndex)
{
    SCaptureDeviceEvent Event;
    Event.m_eetType = eetType;
    Event.m_iIndex = iIndex;
    return Event;
}

TEST(GeofenceListTest, PayloadDocumentRoundTrips)
{
    SGeofenceList List;
    List.m_Fences = {MakeFence(L"Depot <north> & \"yard\"", true, true, false),
                     MakeFence(L"Home", false, false, true)};
    std::string sText;
    ASSERT_TRUE(List.ToPayloadText(sText));
    test::RunXmllint("--noout", sText);
    EXPECT_EQ(test::CountXPath(sText, "/tvx:Fences/tvx:Fence"), 2);
    EXPECT_EQ(test::CountXPath(sText, "/tvx:Fences/tvx:Fence[1]/tvx:Boundary/tvx:Vertex"), 3);
    EXPECT_EQ(test::XPathString(sText, "/tvx:Fences/tvx:Fence[1]/tvx:Entry/tvx:OutputPort/@tvx:Index"), "2");
    EXPECT_EQ(test::XPathString(sText, "/tvx:Fences/tvx:Fence[2]/tvx:Exit/@tvx:Alarm"), "True");
    SGeofenceList Read;
    // A fence already in the list must be replaced and not joined by the two that are read.
    Read.m_Fences = {SGeofence()};
    ASSERT_TRUE(Read.FromPayloadText(reinterpret_cast<const uint8_t*>(sText.data()), sText.size()));
    EXPECT_EQ(Read, List);

    // Text that does not parse leaves the list as it was.
    EXPECT_FALSE(Read.FromPayloadText(reinterpret_cast<const uint8_t*>("<tvx:Fences"), 11));
    // A null pointer with a nonzero length has to be refused before the data is read.
    EXPECT_FALSE(Read.FromPayloadText(nullptr, 4));
    EXPECT_EQ(Read, List);
}

TEST(GeofenceListTest, VerticesReadBackExactlyAndInDocumentOrder)
{
    // Six significant digits would move the first vertex by about 1.4 m and the last by about 27 m.
    SGeofenceList List;
    SGeofence Fence;
    // The values cover many decimals, a tiny number, a large whole number and a fraction with no
    // exact binary form. Their text must have enough digits to give back the same double, as the
    // list is compared exactly afterwards.
    Fence.m_Boundary = {{32.0853126, 1.0}, {-0.000012345678, 2.0}, {3.0, 1234567.0}, {0.1, -179.99987654321}};
    List.m_Fences = {Fence};
    std::string sText;
    ASSERT_TRUE(List.ToPayloadText(sText));
    const std::string sVertex = "/tvx:Fences/tvx:Fence/tvx:Boundary/tvx:Vertex";
    EXPECT_EQ(test::XPathString(sText, sVertex + "[1]/@tvx:Latitude"), "32.0853126");
    // Small values are written with an exponent, so a reader of this document has to accept that
    // form.
    EXPECT_EQ(test::XPathString(sText, sVertex + "[2]/@tvx:Latitude"), "-1.2345678e-05");
    EXPECT_EQ(test::XPathString(sText, sVertex + "[3]/@tvx:Longitude"), "1234567");
    // Six significant digits would give 1.23457e+06 and lose the last digit.
    EXPECT_EQ(test::XPathString(sText, sVertex + "[4]/@tvx:Latitude"), "0.1");
    EXPECT_EQ(test::XPathString(sText, sVertex + "[4]/@tvx:Longitude"), "-179.99987654321");
    SGeofenceList Read;
    ASSERT_TRUE(Read.FromPayloadText(reinterpret_cast<const uint8_t*>(sText.data()), sText.size()));
    EXPECT_EQ(Read, List);
}

TEST(GeofenceListTest, FencesAndVerticesFromOutsideAreBounded)
{
    std::string sVertices;
    // Each latitude equals the vertex's position, which makes it possible to tell from the values
    // which vertices were kept.
    for (size_t i = 0; i < MAX_GEOFENCE_VERTEX_ITEMS + 5; ++i)
        sVertices += "<tvx:Vertex tvx:Latitude=\"" + std::to_string(i) + "\"/>";
    std::string sText = "<tvx:Fences xmlns:tvx=\"urn:talvex:tvx\"><tvx:Fence><tvx:Boundary>" + sVertices +
                        "</tvx:Boundary></tvx:Fence>";
    // Together with the fence above this makes one more than the limit. Reading still succeeds:
    // surplus fences and vertices are dropped, not treated as an error.
    for (size_t i = 0; i < MAX_GEOFENCE_ITEMS; ++i)
        sText += "<tvx:Fence/>";
    sText += "</tvx:Fences>";
    SGeofenceList Read;
    ASSERT_TRUE(Read.FromPayloadText(reinterpret_cast<const uint8_t*>(sText.data()), sText.size()));
    ASSERT_EQ(Read.m_Fences.size(), MAX_GEOFENCE_ITEMS);
    ASSERT_EQ(Read.m_Fences[0].m_Boundary.size(), MAX_GEOFENCE_VERTEX_ITEMS);
    // The first ones are kept, in document order.
    EXPECT_EQ(Read.m_Fences[0].m_Boundary.back().m_dLatitude, double(MAX_GEOFENCE_VERTEX_ITEMS - 1));
}

TEST(GeofenceListTest, FenceReadFromBareElementHasFixedDefaults)
{
    // The Other and Zone elements stand where a vertex and a fence are expected. They must be
    // skipped without adding an empty item.
    const std::string sText =
        "<tvx:Fences xmlns:tvx=\"urn:talvex:tvx\"><tvx:Fence tvx:Name=\"A\"><tvx:Boundary>"
        "<tvx:Vertex tvx:Latitude=\"1.5\"/><tvx:Other/></tvx:Boundary></tvx:Fence><tvx:Zone/>"
        "</tvx:Fences>";
    SGeofenceList Read;
    ASSERT_TRUE(Read.FromPayloadText(reinterpret_cast<const uint8_t*>(sText.data()), sText.size()));
    ASSERT_EQ(Read.m_Fences.size(), 1u);
    SGeofence Expected;
    Expected.m_wsName = L"A";
    // The vertex has no longitude attribute, so it reads as 0.0.
    Expected.m_Boundary = {{1.5, 0.0}};
    EXPECT_EQ(Read.m_Fences[0], Expected);
}

TEST(GeofenceListTest, NamesAlarmsAndZoneEvents)
{
    SGeofenceList List;
    EXPECT_FALSE(List.IsAlarmActive());
    List.m_Fences = {MakeFence(L"Depot", true, true, false), MakeFence(L"Home", false, false, false)};
    std::wstring wsName = L"untouched";
    EXPECT_TRUE(List.GetFenceName(1, wsName));
    EXPECT_EQ(wsName, L"Home");
    wsName = L"untouched";
    // One past the end and -1 both fail and must leave the caller's string as it was.
    EXPECT_FALSE(List.GetFenceName(2, wsName));
    EXPECT_FALSE(List.GetFenceName(-1, wsName));
    EXPECT_EQ(wsName, L"untouched");

    // A fence raises the alarm set for the side the device is on. Depot is inside with its entry
    // alarm on, which is enough; Home is outside with its exit alarm off and adds nothing.
    EXPECT_TRUE(List.IsAlarmActive());
    // The exit moves Depot to the outside, where its exit alarm is off, so the alarm ends. The
    // result is true because the side changed; the same event again finds the side already set and
    // gives false.
    EXPECT_TRUE(List.UpdateFromEvent(ZoneEvent(eetZoneExit, 0)));
    EXPECT_FALSE(List.IsAlarmActive());
    EXPECT_FALSE(List.UpdateFromEvent(ZoneEvent(eetZoneExit, 0)));
    EXPECT_TRUE(List.UpdateFromEvent(ZoneEvent(eetZoneEntry, 0)));
    EXPECT_FALSE(List.UpdateFromEvent(ZoneEvent(eetZoneEntry, 0)));

    // Indexes outside the list report true and change nothing; other event types report false.
    const SGeofenceList Before = List;
    // The last index is the smallest 32-bit value. It is written as a subtraction because
    // 2147483648 does not fit an int before the minus sign is applied.
    for (const int32_t iIndex : {5, 2, -1, -2147483647 - 1})
    {
        EXPECT_TRUE(List.UpdateFromEvent(ZoneEvent(eetZoneEntry, iIndex))) << iIndex;
        EXPECT_TRUE(List.UpdateFromEvent(ZoneEvent(eetZoneExit, iIndex))) << iIndex;
    }
    // Index 1 is valid here, so the false result is due to the event type alone.
    EXPECT_FALSE(List.UpdateFromEvent(ZoneEvent(eetUserEvent, 1)));
    EXPECT_EQ(List, Before);
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx

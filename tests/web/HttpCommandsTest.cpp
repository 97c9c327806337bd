// The device commands of the web endpoints from their parameters: which requests become which
// command, and which are bad requests; and the Origin check of posted commands.
#include <gtest/gtest.h>

#include <string>

#include "foundation/URLParametersMap.h"
#include "records/CaptureDeviceCommand.h"
#include "web/DeviceWebRoutes.h"
#include "web/HttpCommands.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

// Runs query strings through CURLParametersMap into CHttpCommands::BuildCommand and checks what
// comes out, then checks CDeviceWebRoutes::IsSameOrigin on pairs of Origin and Host. BuildCommand
// gives its answer twice: the returned check says whether to send the command, stop a recording or
// refuse the request, and the command passed in receives the type and fields. The first test goes
// through the checks and types in a table, the second reads single fields, and the third needs no
// command at all. The tests share no state, and each query is parsed into a new map and built into
// a new command.
TEST(HttpCommands, ParametersBecomeCommandsOrBadRequests)
{
    using C = CHttpCommands;
    const struct
    {
        C::ECommandEndpoint m_eEndpoint;
        // The text as it stands in a URL, so the map has to undo the percent escapes first: "%235"
        // arrives as "#5" and must still name device 5. In the overflow rows 4294967297 is 2^32 +
        // 1, which cut to 32 bits would leave 1, a valid port value.
        const char* m_szQuery;
        // Stopping a recording has a check of its own, eccStopRecording, while starting one is an
        // ordinary eccSend.
        C::ECommandCheck m_eCheck;
        // Compared only when a command is built. In the eccBadRequest rows it merely fills the
        // column, as in the "operation=tilt" row, which names ectMoveCamera.
        ECommandType m_ectType;
    } Cases[] = {
        {C::ecePtz, "device_id=5&index=0&operation=move&angle=90&speed=3&time=500", C::eccSend,
         ectMoveCamera},
        {C::ecePtz, "device_id=5&index=0&operation=MOVE&angle=0&speed=1&time=1", C::eccSend, ectMoveCamera},
        {C::ecePtz, "device_id=5&index=0&operation=move&angle=90&speed=0&time=500", C::eccBadRequest,
         ectMoveCamera},
        {C::ecePtz, "device_id=5&index=0&operation=move&angle=90&speed=3&time=0", C::eccBadRequest,
         ectMoveCamera},
        {C::ecePtz, "device_id=5&index=0&operation=move&speed=3&time=5", C::eccBadRequest, ectMoveCamera},
        {C::ecePtz, "device_id=5&index=-1&operation=move&angle=1&speed=3&time=5", C::eccBadRequest,
         ectMoveCamera},
        {C::ecePtz, "device_id=0&index=0&operation=move&angle=1&speed=3&time=5", C::eccBadRequest,
         ectMoveCamera},
        {C::ecePtz, "device_id=5&index=0&operation=zoom&direction=in&time=200", C::eccSend, ectZoomCamera},
        {C::ecePtz, "device_id=5&index=0&operation=Zoom&direction=out&time=200", C::eccSend, ectZoomCamera},
        {C::ecePtz, "device_id=5&index=0&operation=zoom&direction=In&time=200", C::eccBadRequest,
         ectZoomCamera},
        {C::ecePtz, "device_id=5&index=0&operation=zoom&time=200", C::eccBadRequest, ectZoomCamera},
        {C::ecePtz, "device_id=5&index=0&operation=tilt", C::eccBadRequest, ectMoveCamera},
        {C::eceSetPortValue, "device_id=5&index=2&value=1", C::eccSend, ectSetPortValue},
        {C::eceSetPortValue, "device_id=%235&index=%230&value=0", C::eccSend, ectSetPortValue},
        {C::eceSetPortValue, "device_id=5&index=2&value=2", C::eccBadRequest, ectSetPortValue},
        {C::eceSetPortValue, "device_id=5&index=2&value=-1", C::eccBadRequest, ectSetPortValue},
        // Saturated, never wrapped round into a small valid value.
        {C::eceSetPortValue, "device_id=5&index=2&value=4294967297", C::eccBadRequest, ectSetPortValue},
        {C::eceSetPortValue, "device_id=5&index=2&value=%23100000001", C::eccBadRequest, ectSetPortValue},
        {C::eceSms, "device_id=5&phone_number=%2B15550100&message=hi%20there", C::eccSend, ectSendSMS},
        {C::eceSms, "device_id=5&phone_number=&message=hi", C::eccBadRequest, ectSendSMS},
        {C::eceSms, "device_id=5&phone_number=1", C::eccBadRequest, ectSendSMS},
        {C::eceRecord, "device_id=5&video_ch=0&target=server&action=start", C::eccSend, ectStartRecording},
        {C::eceRecord, "device_id=5&audio_ch=0&target=device&action=stop", C::eccStopRecording,
         ectStopRecording},
        {C::eceRecord, "device_id=5&target=server&action=start", C::eccBadRequest, ectStartRecording},
        {C::eceRecord, "device_id=5&video_ch=0&target=Server&action=start", C::eccBadRequest,
         ectStartRecording},
        {C::eceRecord, "device_id=5&video_ch=0&target=device&action=pause", C::eccBadRequest,
         ectStartRecording},
    };
    for (const auto& Case : Cases)
    {
        CURLParametersMap Parameters;
        const std::string Query = Case.m_szQuery;
        // Even the queries refused later must parse, so that a bad request is known to come from
        // BuildCommand and not from the parser.
        ASSERT_TRUE(Parameters.FromBuffer(Query.data(), Query.size()));
        SCaptureDeviceCommand Command;
        const C::ECommandCheck eCheck = C::BuildCommand(Case.m_eEndpoint, Parameters, Command);
        // The query is printed because all rows fail on this same line.
        EXPECT_EQ(Case.m_eCheck, eCheck) << Case.m_szQuery;
        if (eCheck != C::eccBadRequest)
        {
            EXPECT_EQ(Case.m_ectType, Command.m_ectType) << Case.m_szQuery;
            // One constant is enough: each row that yields a command names device 5, either as "5"
            // or as "%235".
            EXPECT_EQ(5, Command.m_iDeviceID) << Case.m_szQuery;
        }
    }
}

// Checks that each parameter lands in its own field. The values within a query mostly differ, so
// two fields filled the wrong way round would show up.
TEST(HttpCommands, CommandsCarryTheirFields)
{
    // Drops the results of both calls and returns only the command, so a refused query can be
    // noticed only through the field values checked below.
    auto Build = [](CHttpCommands::ECommandEndpoint eEndpoint, const std::string& Query)
    {
        CURLParametersMap Parameters;
        Parameters.FromBuffer(Query.data(), Query.size());
        SCaptureDeviceCommand Command;
        CHttpCommands::BuildCommand(eEndpoint, Parameters, Command);
        return Command;
    };
    SCaptureDeviceCommand Move =
        Build(CHttpCommands::ecePtz, "device_id=5&index=1&operation=move&angle=270&speed=4&time=750");
    EXPECT_EQ(1, Move.m_iIndex);
    EXPECT_EQ(270, Move.m_iAngle);
    EXPECT_EQ(4, Move.m_iCameraSpeed);
    EXPECT_EQ(750, Move.m_iTimeInMilliseconds);
    // No parameter of the query supplies this field; a move carries L"0" in it all the same.
    EXPECT_EQ(L"0", Move.m_wsMonitorsChain);
    SCaptureDeviceCommand Zoom =
        Build(CHttpCommands::ecePtz, "device_id=5&index=0&operation=zoom&direction=out&time=9");
    EXPECT_EQ(ezdOut, Zoom.m_ezdZoomDirection);
    // The "time" parameter fills the same field for a zoom as for a move.
    EXPECT_EQ(9, Zoom.m_iTimeInMilliseconds);
    SCaptureDeviceCommand Port = Build(CHttpCommands::eceSetPortValue, "device_id=5&index=3&value=1");
    EXPECT_EQ(3, Port.m_iIndex);
    EXPECT_EQ(1, Port.m_iValue);
    SCaptureDeviceCommand Sms =
        Build(CHttpCommands::eceSms, "device_id=5&phone_number=%2B15550100&message=caf%C3%A9%20%3Cb%3E");
    EXPECT_EQ(L"+15550100", Sms.m_wsPhoneNumber);
    // The percent escapes are undone first and the bytes then read as UTF-8: C3 A9 are two bytes
    // but one character. Markup such as "<b>" is carried as plain text and not stripped.
    EXPECT_EQ(L"caf\u00e9 <b>", Sms.m_wsText);
    SCaptureDeviceCommand Start =
        Build(CHttpCommands::eceRecord, "device_id=5&video_ch=1&audio_ch=0&target=server&action=start");
    // The target picks the machine role: "server" gives emrLocal, "device" gives emrDevice.
    EXPECT_EQ(emrLocal, Start.m_emrMachineRole);
    EXPECT_EQ(1, Start.m_iVideoChannel);
    EXPECT_EQ(0, Start.m_iAudioChannel);
    SCaptureDeviceCommand Stop =
        Build(CHttpCommands::eceRecord, "device_id=5&video_ch=1&target=device&action=stop");
    EXPECT_EQ(emrDevice, Stop.m_emrMachineRole);
    // A channel left out of the query is -1 and not 0, because 0 is a real channel number. With
    // both channels missing the request is refused, as the table above shows.
    EXPECT_EQ(-1, Stop.m_iAudioChannel);
}

TEST(DeviceWebRoutes, CommandsFromOtherSitesAreRefused)
{
    const struct
    {
        // An empty origin passes, since clients other than browsers often send none. The word
        // "null", which browsers send for an origin they will not name, is refused.
        const char* m_szOrigin;
        // Includes the port when there is one, so 8081 against 8080 is another origin on the same
        // machine. An empty host matches no origin that was sent.
        const char* m_szHost;
        bool m_bSame;
    } Cases[] = {
        {"", "127.0.0.1:8080", true},
        {"http://127.0.0.1:8080", "127.0.0.1:8080", true},
        {"HTTP://Camera.Example", "camera.example", true},
        {"https://camera.example", "camera.example", true},
        {"http://evil.example", "camera.example", false},
        {"http://127.0.0.1:8081", "127.0.0.1:8080", false},
        {"http://camera.example.evil.example", "camera.example", false},
        {"null", "camera.example", false},
        {"http://camera.example/", "camera.example", false},
        {"ftp://camera.example", "camera.example", false},
        {"http://user@camera.example", "camera.example", false},
        {"http://camera.example", "", false},
    };
    for (const auto& Case : Cases)
    {
        EXPECT_EQ(Case.m_bSame, CDeviceWebRoutes::IsSameOrigin(Case.m_szOrigin, Case.m_szHost))
            << Case.m_szOrigin << " " << Case.m_szHost;
    }
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx

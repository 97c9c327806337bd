// The capture-device configuration: a full record round-trips through message text, the monitor form
// leaves the settings and the password out, the defaults as written, lists and their odd items, and
// the accessors with positions outside their lists.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "RecordTestSupport.h"
#include "records/CaptureDeviceConfiguration.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

using test::SMessageDocument;

// Start of the XPath expressions in these tests. Appending "/@tvx:..." reaches an attribute of the
// configuration and "/tvx:..." a child element.
const std::string ROOT = "/tvx:Message/tvx:CaptureDeviceConfig";

// Puts child elements into a minimal message. The configuration element gets no attributes this
// way, so a test that needs one has to write out its own text.
std::string Wrap(const std::string& sInner)
{
    return "<tvx:Message xmlns:tvx=\"urn:talvex:tvx\"><tvx:CaptureDeviceConfig>" + sInner +
           "</tvx:CaptureDeviceConfig></tvx:Message>";
}

// Every identity and capability member away from its default.
void FillIdentityAndCapabilities(CCaptureDeviceConfiguration& Config)
{
    // The angle brackets have to be escaped in the message, so the round trip also covers markup
    // characters in a value.
    Config.m_wsDeviceModel = L"CU-200 <rev B>";
    Config.m_wsSoftwareVersion = L"5.2.1";
    Config.m_wsHardwareID = L"00:11:22:33:44:55";
    Config.m_iDeviceID = 4711;
    Config.m_iNumVideoChannels = 2;
    Config.m_iNumAudioChannels = 1;
    Config.m_iNumAudioOutChannels = 1;
    // A fresh record has 2 sub-channels in both directions. The values 4 and 1 differ from that
    // and from each other, so a skipped or swapped item is noticed.
    Config.m_iAudioSubChannels = 4;
    Config.m_iAudioOutSubChannels = 1;
    Config.m_iNumSerialPorts = 2;
    Config.m_DefaultImageSize = {L"HD", 1280, 720, 30};
    Config.m_ImageSizes = {{L"VGA", 640, 480, 25}, {L"HD", 1280, 720, 30}};
    // Codecs are written by name, and a code that the codec table lacks is left out. Only codes
    // with a name may be used here, or the round trip would lose entries.
    Config.m_VideoCodecs = {7, 9, 10};
    Config.m_AudioCodecs = {1, 5};
    Config.m_iDefaultVideoCodec = 7;
    Config.m_iDefaultAudioCodec = 5;
    Config.m_iMaxVideoBitrate = 4000000;
    Config.m_iMinAudioBitrate = 8000;
    Config.m_iMaxAudioBitrate = 128000;
    Config.m_iDefaultVideoBitrate = 1000000;
    Config.m_iDefaultAudioBitrate = 32000;
    Config.m_iMaxVideoFrameRate = 30;
    Config.m_iDefaultVideoFrameRate = 15;
    Config.m_iDefaultAudioSampleRate = 16000;
    Config.m_iDefaultNumberOfAudioChannels = 1;
    Config.m_iDefaultAudioChannelSampleSize = 16;
    Config.m_iNumEncodersPerChannel = 2;
    Config.m_iSerialPortsDefaultBaudRate = 9600;
    Config.m_bDefaultInterlacedFrames = true;
    Config.m_bHasVideoFrameText = true;
    Config.m_bHasVisualMotionDetection = true;
    Config.m_bHasFrameSyncDetection = true;
    Config.m_bRemotelyConfigurable = true;
    Config.m_evrsVideoRotation = evrsViewerOnly;
    Config.m_AudioSampleRates = {8000, 16000, 44100};
    Config.m_OutputPorts = {{0, 500}, {1, 0}};
    SInputPortConfig Input;
    Input.m_iDefaultValue = 1;
    Input.m_VideoChannels = {0, 1};
    Input.m_AudioChannels = {0};
    // The second port has nothing set, so the tests also cover a port with empty channel lists. It
    // must keep its place, because ports are addressed by position.
    Config.m_InputPorts = {Input, SInputPortConfig()};
    Config.m_iPtzPortNumber = 3;
    Config.m_iPtzSerialBaudRate = 2400;
    Config.m_iMaxNumberOfPtzStoredLocations = 16;
    // The last value is the engine's own number of stored locations. With -1 the first engine
    // falls back to the common limit of 16 set above, while the second keeps its own 8.
    Config.m_PtzEngines = {{4711, 0, 2, -1}, {4711, 1, 1, 8}};
    // The empty second entry must survive as an item of its own, as must the empty option further
    // down. Dropping it would shorten the list.
    Config.m_DiagnosticTypes = {L"Modem", L""};
    SDeviceControlDescriptor Options;
    Options.m_wsName = L"Mode";
    Options.m_eprtType = eprtOptions;
    Options.m_wsDefaultValue = L"Day";
    Options.m_Options = {L"Day", L"Night", L""};
    SDeviceControlDescriptor Numeric;
    Numeric.m_wsName = L"Gain";
    // A numeric control gets no options here, because options found under a numeric control are
    // not read back and could not survive the round trip.
    Numeric.m_eprtType = eprtNumeric;
    Numeric.m_wsDefaultValue = L"10";
    Config.m_AudioControls = {Numeric};
    // Two equal entries check that the list keeps duplicates and their count.
    Config.m_AudioOutControls = {Numeric, Numeric};
    Config.m_VideoControls = {Options, Numeric};
    Config.m_VideoEncoderControls = {Options};
    Config.m_DeviceControls = {SDeviceControlDescriptor()};
    Config.m_WebInterfaces = {{L"http://127.0.0.1/admin", edalAdministrative}, {L"/status", edalPassive}};
    Config.m_DiagnosticChannels = {{L"Tilt", esntAngle, esneInt24BE, 3, 100}};
    Config.m_iTimestamp = 1700000000;
}

// Fills the part that the monitor form leaves out. Neither of the two fill functions sets
// m_wsPassword, so a test that needs the device password sets it itself.
void FillSettings(CCaptureDeviceConfiguration& Config)
{
    Config.m_wsSMSCommandAuthCode = L"1234";
    // This value contains "secret", as does the device password in the monitor test, so a single
    // search of the text there looks for both.
    Config.m_wsConfigPassword = L"cfg-secret";
    Config.m_wsProductName = L"Talvex Unit";
    Config.m_bCanDisableConsole = true;
    Config.m_iCustomizationCode = 42;
    Config.m_bGpsEnable = true;
    Config.m_bGpsReset = true;
    Config.m_bStandaloneEnable = true;
    Config.m_egcmCellularMode = egcmAssisted;
    Config.m_bMotionEstimationEnable = true;
    Config.m_iInputPortsBaseAddress = 0x300;
    Config.m_iInputPortsProbeTime = 250;
    Config.m_iOutputPortsBaseAddress = 0x310;
    Config.m_iResetIndex = 1;
    // 0 is a valid index and differs from the initial -1, which stands for no port.
    Config.m_iPowerIndex = 0;
    Config.m_PtzProtocols = {L"Pelco-D", L"Visca"};
    Config.m_iPtzProtocolIndex = 1;
}

TEST(CaptureDeviceConfigurationTest, FullRecordRoundTrips)
{
    CCaptureDeviceConfiguration Config;
    FillIdentityAndCapabilities(Config);
    FillSettings(Config);
    // The quote and the ampersand need escaping in XML. xmllint first confirms that the text is
    // well formed, and the comparison then confirms that the characters come back unchanged.
    Config.m_wsPassword = L"dev\"pw&";
    const std::string sText = test::WriteRecordMessage(Config);
    test::RunXmllint("--noout", sText);
    CCaptureDeviceConfiguration Read;
    ASSERT_TRUE(test::ReadRecordMessage(sText, L"tvx:CaptureDeviceConfig", Read));
    EXPECT_EQ(Read, Config);
    // The settings share the port containers with the identity's lists.
    EXPECT_EQ(test::CountXPath(sText, ROOT + "/tvx:InputPorts"), 1);
    // Two ports inside one container, together with the probe time of 250 on that container, show
    // that the settings were added to the element of the identity part and replaced none of its
    // ports.
    EXPECT_EQ(test::CountXPath(sText, ROOT + "/tvx:InputPorts/tvx:InputPort"), 2);
    EXPECT_EQ(test::XPathString(sText, ROOT + "/tvx:InputPorts/@tvx:ProbeTime"), "250");
    EXPECT_EQ(test::CountXPath(sText, ROOT + "/tvx:OutputPorts"), 1);
    EXPECT_EQ(test::CountXPath(sText, ROOT + "/tvx:OutputPorts/tvx:OutputPort"), 2);
    EXPECT_EQ(test::XPathString(sText, ROOT + "/tvx:OutputPorts/@tvx:ResetIndex"), "1");
    EXPECT_EQ(test::XPathString(sText, ROOT + "/@tvx:VideoRotation"), "Viewer Only");
}

TEST(CaptureDeviceConfigurationTest, MonitorFormLeavesSettingsAndPasswordOut)
{
    CCaptureDeviceConfiguration Config;
    FillIdentityAndCapabilities(Config);
    FillSettings(Config);
    Config.m_wsPassword = L"dev-secret";
    SMessageDocument Message;
    // Every group is filled before this call, so anything absent from the text was left out by the
    // monitor form and not merely empty.
    ASSERT_TRUE(Config.ToXMLIdentityAndCapabilities(Message.m_Root));
    const std::string sText = Message.Text();
    test::RunXmllint("--noout", sText);
    EXPECT_EQ(sText.find("secret"), std::string::npos) << sText;
    // No other value set here contains "1234", so a hit could only come from the SMS code.
    EXPECT_EQ(sText.find("1234"), std::string::npos);
    // Searching for values can't reveal an item written with an empty or different value. Counting
    // the paths makes sure that the items themselves are absent.
    for (const char* szPath :
         {"/@tvx:SMSCommandAuthCode", "/@tvx:ConfigPassword", "/@tvx:ProductName", "/@tvx:CanDisableConsole",
          "/@tvx:CustomizationCode", "/tvx:GPS", "/tvx:Standalone", "/tvx:Cellular", "/tvx:MotionEstimation",
          "/tvx:InputPorts/@tvx:BaseAddress", "/tvx:InputPorts/@tvx:ProbeTime",
          "/tvx:OutputPorts/@tvx:ResetIndex", "/tvx:PtzProtocols"})
        EXPECT_EQ(test::CountXPath(sText, ROOT + szPath), 0) << szPath;

    CCaptureDeviceConfiguration Read;
    ASSERT_TRUE(test::ReadRecordMessage(sText, L"tvx:CaptureDeviceConfig", Read));
    // Expected gets the identity part only. The comparison therefore also requires the settings in
    // the record that was read to be at their initial values.
    CCaptureDeviceConfiguration Expected;
    FillIdentityAndCapabilities(Expected);
    EXPECT_EQ(Read, Expected);
    // The record itself still holds its password.
    EXPECT_EQ(Config.m_wsPassword, L"dev-secret");
}

TEST(CaptureDeviceConfigurationTest, DefaultRecordAsWritten)
{
    CCaptureDeviceConfiguration Config;
    const std::string sText = test::WriteRecordMessage(Config);
    struct SCase
    {
        const char* m_szPath;
        const char* m_szValue;
    };
    // Unset indices appear as -1 and unset choices by name, such as "None" or "Undefined", so the
    // reader gets them spelled out. RemotelyConfigurable has its value in the attribute, and no
    // text is expected at the child path.
    const SCase Cases[] = {
        {"/tvx:VideoChannels/@tvx:Quantity", "0"},
        {"/tvx:VideoChannels/@tvx:NumEncodersPerChannel", "1"},
        {"/tvx:AudioChannels/@tvx:SubChannels", "2"},
        {"/tvx:AudioOutChannels/@tvx:SubChannels", "2"},
        {"/tvx:OutputPorts/@tvx:ResetIndex", "-1"},
        {"/tvx:OutputPorts/@tvx:PowerIndex", "-1"},
        {"/@tvx:VideoRotation", "No"},
        {"/tvx:Cellular/@tvx:Mode", "None"},
        {"/tvx:DefaultVideoCompressionAlgorithm", "Undefined"},
        {"/tvx:RemotelyConfigurable", ""},
        {"/@tvx:RemotelyConfigurable", "False"},
    };
    for (const SCase& Case : Cases)
        EXPECT_EQ(test::XPathString(sText, ROOT + Case.m_szPath), Case.m_szValue) << Case.m_szPath;
    EXPECT_EQ(test::CountXPath(sText, ROOT + "/tvx:Capabilities"), 1);
    // node() matches text and comments as well as elements, so the container is written but has no
    // content at all.
    EXPECT_EQ(test::CountXPath(sText, ROOT + "/tvx:Capabilities/node()"), 0);
}

TEST(CaptureDeviceConfigurationTest, VideoRotationNames)
{
    // "True" and "Yes" both read as 1, so the yes-or-no spelling and the named one are accepted
    // alike. "yes" in small letters is unknown and expects the value that was there before.
    for (const auto& [szName, iValue] : {std::pair{"True", 1}, std::pair{"False", 0}, std::pair{"Yes", 1},
                                         std::pair{"Viewer Only", 2}, std::pair{"yes", 7}})
    {
        CCaptureDeviceConfiguration Read;
        // 7 is none of the values that the known names give. A known name has to replace it, and
        // finding it afterwards means that the attribute was not understood.
        Read.m_evrsVideoRotation = static_cast<EVideoRotationSupport>(7);
        ASSERT_TRUE(test::ReadRecordMessage(
            "<tvx:Message xmlns:tvx=\"urn:talvex:tvx\"><tvx:CaptureDeviceConfig tvx:VideoRotation=\"" +
                std::string(szName) + "\"/></tvx:Message>",
            L"tvx:CaptureDeviceConfig", Read));
        EXPECT_EQ(Read.m_evrsVideoRotation, iValue) << szName;
    }
    CCaptureDeviceConfiguration Config;
    // Reading accepts two spellings for this value, but writing uses only "Yes".
    Config.m_evrsVideoRotation = evrsYes;
    EXPECT_EQ(test::XPathString(test::WriteRecordMessage(Config), ROOT + "/@tvx:VideoRotation"), "Yes");
}

TEST(CaptureDeviceConfigurationTest, OddListItems)
{
    const std::string sText = Wrap(
        "<tvx:PtzEngines tvx:MaxNumberOfPtzStoredLocations=\"12\"><tvx:PtzEngine/></tvx:PtzEngines>"
        "<tvx:VideoControls><tvx:Control tvx:Name=\"Gain\" tvx:Type=\"Numeric\"><tvx:Options>"
        "<tvx:Option>a</tvx:Option></tvx:Options></tvx:Control></tvx:VideoControls>"
        "<tvx:WebInterfaces><tvx:WebInterface>/x</tvx:WebInterface><tvx:WebInterface "
        "tvx:DeviceAccessLevel=\"Root\">/y</tvx:WebInterface></tvx:WebInterfaces>"
        "<tvx:VideoCompressionAlgorithms><tvx:CompressionAlgorithm>H264</tvx:CompressionAlgorithm>"
        "<tvx:CompressionAlgorithm>h264</tvx:CompressionAlgorithm><tvx:Other>HEVC</tvx:Other>"
        "</tvx:VideoCompressionAlgorithms><tvx:DiagnosticTypes><tvx:DiagnosticType/></tvx:DiagnosticTypes>");
    CCaptureDeviceConfiguration Read;
    ASSERT_TRUE(test::ReadRecordMessage(sText, L"tvx:CaptureDeviceConfig", Read));
    ASSERT_EQ(Read.m_PtzEngines.size(), 1u);
    // An engine element without attributes still makes an entry, with -1 in each field. Its limit
    // then comes from the container, which gives 12.
    EXPECT_EQ(Read.m_PtzEngines[0], (SPtzEngineConfig{-1, -1, -1, -1}));
    EXPECT_EQ(Read.GetPtzEngineMaxStoredLocations(0), 12);
    ASSERT_EQ(Read.m_VideoControls.size(), 1u);
    EXPECT_EQ(Read.m_VideoControls[0].m_eprtType, eprtNumeric);
    // The control is numeric, so the option listed under it is ignored while the control itself is
    // kept.
    EXPECT_TRUE(Read.m_VideoControls[0].m_Options.empty());
    ASSERT_EQ(Read.m_WebInterfaces.size(), 2u);
    // A missing access level and the unknown name "Root" both end up as edalActive. The address
    // text of the second entry is kept in spite of its bad level.
    EXPECT_EQ(Read.m_WebInterfaces[0].m_edalDeviceAccessLevel, edalActive);
    EXPECT_EQ(Read.m_WebInterfaces[1].m_edalDeviceAccessLevel, edalActive);
    EXPECT_EQ(Read.m_WebInterfaces[1].m_wsText, L"/y");
    // Of three children only "H264" counts: "h264" fails on its small letter, and the element
    // "Other" is skipped for its name although its text is a codec.
    EXPECT_EQ(Read.m_VideoCodecs, std::vector<int32_t>{7});
    EXPECT_EQ(Read.m_DiagnosticTypes, std::vector<std::wstring>{L""});

    // A code that the codec table lacks leaves no item.
    CCaptureDeviceConfiguration Config;
    Config.m_VideoCodecs = {7, 42};
    Config.m_iDefaultAudioCodec = 42;
    const std::string sWritten = test::WriteRecordMessage(Config);
    // The asterisk counts child elements of any name, so code 42 may not leave a placeholder
    // behind either.
    EXPECT_EQ(test::CountXPath(sWritten, ROOT + "/tvx:VideoCompressionAlgorithms/*"), 1);
    EXPECT_EQ(test::XPathString(sWritten, ROOT + "/tvx:VideoCompressionAlgorithms/tvx:CompressionAlgorithm"),
              "H264");
    // An unknown default codec leaves the whole element out. That differs from a fresh record,
    // whose default video codec is written as "Undefined".
    EXPECT_EQ(test::CountXPath(sWritten, ROOT + "/tvx:DefaultAudioCompressionAlgorithm"), 0);
}

TEST(CaptureDeviceConfigurationTest, ReadingReplacesListsAndKeepsMissingScalars)
{
    CCaptureDeviceConfiguration Read;
    // The record is filled before reading so that the two rules can be told apart: lists absent
    // from the text become empty, while single values such as the bitrate of 4000000 stay.
    FillIdentityAndCapabilities(Read);
    FillSettings(Read);
    ASSERT_TRUE(
        test::ReadRecordMessage(Wrap("<tvx:GPS tvx:Enable=\"no\"/>"), L"tvx:CaptureDeviceConfig", Read));
    EXPECT_TRUE(Read.m_ImageSizes.empty());
    EXPECT_TRUE(Read.m_InputPorts.empty());
    EXPECT_TRUE(Read.m_PtzProtocols.empty());
    EXPECT_TRUE(Read.m_VideoCodecs.empty());
    EXPECT_EQ(Read.m_DefaultImageSize, (SImageSizeDescriptor{L"HD", 1280, 720, 30}));
    EXPECT_EQ(Read.m_iMaxVideoBitrate, 4000000);
    EXPECT_EQ(Read.m_wsConfigPassword, L"cfg-secret");
    EXPECT_FALSE(Read.m_bGpsEnable);
    // The rule holds within one element too. The GPS element has only Enable, so that turns false,
    // while Reset keeps the true it had.
    EXPECT_TRUE(Read.m_bGpsReset);
}

TEST(CaptureDeviceConfigurationTest, AccessorsOutsideTheirLists)
{
    CCaptureDeviceConfiguration Config;
    FillIdentityAndCapabilities(Config);
    int32_t iValue = 99;
    EXPECT_TRUE(Config.GetInputPortDefaultValue(0, iValue));
    EXPECT_EQ(iValue, 1);
    // The successful call has just stored 1, so the marker value is set again. If it is still 99
    // after the two refusals, the output was left untouched.
    iValue = 99;
    // There are two ports, at positions 0 and 1, so 2 is the first position past the end.
    EXPECT_FALSE(Config.GetInputPortDefaultValue(2, iValue));
    EXPECT_FALSE(Config.GetInputPortDefaultValue(-1, iValue));
    EXPECT_EQ(iValue, 99);
    std::vector<int32_t> Channels;
    EXPECT_TRUE(Config.GetInputPortVideoChannels(0, Channels));
    EXPECT_EQ(Channels, (std::vector<int32_t>{0, 1}));
    EXPECT_TRUE(Config.GetInputPortAudioChannels(0, Channels));
    // Channels still held 0 and 1 from the call before. A result of just 0 shows that the accessor
    // replaces the content of the vector and doesn't append to it.
    EXPECT_EQ(Channels, std::vector<int32_t>{0});
    EXPECT_FALSE(Config.GetInputPortAudioChannels(5, Channels));
    EXPECT_FALSE(Config.GetInputPortVideoChannels(-3, Channels));
    EXPECT_EQ(Config.GetPtzEngineMaxStoredLocations(0), 16);
    EXPECT_EQ(Config.GetPtzEngineMaxStoredLocations(1), 8);
    // A position outside the list gives 0 and not the common limit of 16, which applies only to an
    // engine that exists.
    EXPECT_EQ(Config.GetPtzEngineMaxStoredLocations(2), 0);
    EXPECT_EQ(Config.GetPtzEngineMaxStoredLocations(-1), 0);
    EXPECT_EQ(Config.FindPtzEngineForVideoChannel(1), 1);
    // -1 means that no engine serves the channel. It can't be mistaken for an engine, since
    // positions start at 0.
    EXPECT_EQ(Config.FindPtzEngineForVideoChannel(5), -1);
}

TEST(CaptureDeviceConfigurationTest, ClearPasswords)
{
    CCaptureDeviceConfiguration Config;
    Config.m_wsConfigPassword = L"kept";
    // The configuration password is neither cleared nor counted, so with nothing else set there is
    // nothing to do and the result is false.
    EXPECT_FALSE(Config.ClearPasswords());
    EXPECT_EQ(Config.m_wsConfigPassword, L"kept");
    Config.m_wsSMSCommandAuthCode = L"1234";
    EXPECT_TRUE(Config.ClearPasswords());
    EXPECT_TRUE(Config.m_wsSMSCommandAuthCode.empty());
    Config.m_wsPassword = L"x";
    // The SMS code is already empty from the call before, so this true comes from the device
    // password alone. Either of the two is enough.
    EXPECT_TRUE(Config.ClearPasswords());
    EXPECT_TRUE(Config.m_wsPassword.empty());
    EXPECT_EQ(Config.m_wsConfigPassword, L"kept");
}

TEST(CaptureDeviceConfigurationTest, AccessLevelNames)
{
    EDeviceAccessLevel edalLevel = edalUndefined;
    EXPECT_TRUE(ParseAccessLevelName(L"Location Aware", edalLevel));
    EXPECT_EQ(edalLevel, edalLocationAware);
    // Names must match in case. A refused name leaves the level from the successful call in place,
    // so callers have to check the result and not the value.
    EXPECT_FALSE(ParseAccessLevelName(L"location aware", edalLevel));
    EXPECT_EQ(edalLevel, edalLocationAware);
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx

// The capture-device status: full statuses with several channels, ports, engines and recordings round
// trip (also through xmllint --format); what a new status writes; leniency; the accessors.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "RecordSamples.h"
#include "RecordTestSupport.h"
#include "records/CaptureDeviceStatus.h"
#include "records/MediaEnumerations.h"
#include "records/RecordSync.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

using namespace test;

// Writes both devices under one root and reads them back twice, once from the document in memory
// and once from text reformatted by xmllint. The XPath checks in between pin the element names,
// attribute names and enumeration texts, which equality between writer and reader cannot prove.
TEST(CaptureDeviceStatusTest, FullStatusesRoundTrip)
{
    // Two devices in one message, the second one sparse.
    CCaptureDeviceStatus First = MakeFullStatus();
    // A device with few items next to a full one shows that entries of the first do not leak into
    // the second.
    CCaptureDeviceStatus Second;
    Second.m_iDeviceID = 9;
    Second.m_VideoChannels = {MakeVideoChannel(5, true)};
    Second.m_OutputPorts = {{7, L"Only"}};
    SMessageDocument Message;
    First.ToXML(Message.m_Root);
    Second.ToXML(Message.m_Root);
    const std::string sText = Message.Text();

    // Must list the statuses in the order in which they were written, since the loops pair them
    // with the sibling elements by position.
    const std::vector<const CCaptureDeviceStatus*> Written = {&First, &Second};
    XmlElement Element = Message.m_Root.GetFirstChild();
    for (const CCaptureDeviceStatus* pStatus : Written)
    {
        // A new object for each element, so that items missing from the sparse device cannot be
        // covered up by values read from the full one.
        CCaptureDeviceStatus Read;
        Read.m_iDefaultAudioChannel = pStatus->m_iDefaultAudioChannel;
        Read.FromXML(Element);
        EXPECT_EQ(Read, *pStatus) << pStatus->m_iDeviceID;
        Element = Element.GetNextSibling();
    }

    test::RunXmllint("--noout", sText);
    // XPath positions count from 1, while the record lists count from 0. InputPort[2] below is
    // therefore the entry at index 1.
    const std::string sRoot = "/tvx:Message/tvx:CaptureDeviceStatus[1]/";
    EXPECT_EQ(test::CountXPath(sText, "/tvx:Message/tvx:CaptureDeviceStatus"), 2);
    EXPECT_EQ(test::CountXPath(sText, sRoot + "tvx:VideoChannels/tvx:VideoChannel"), 3);
    EXPECT_EQ(test::CountXPath(sText, sRoot + "tvx:AudioChannels/tvx:AudioChannel"), 2);
    EXPECT_EQ(test::CountXPath(sText, sRoot + "tvx:AudioOutChannels/tvx:AudioChannel"), 1);
    EXPECT_EQ(test::XPathString(sText, sRoot + "tvx:InputPorts/tvx:InputPort[2]/@tvx:Name"), "Ignition");
    EXPECT_EQ(test::XPathString(sText, sRoot + "tvx:VideoChannels/@tvx:DefaultChannel"), "2");
    EXPECT_EQ(test::XPathString(sText, sRoot +
                                           "tvx:VideoChannels/tvx:VideoChannel[2]/tvx:RecordingParameters/"
                                           "tvx:CompressionAlgorithm"),
              "HEVC");
    // The enumeration is written as text; the spelling with a capital letter matters, because
    // reading compares it exactly.
    EXPECT_EQ(test::XPathString(sText, sRoot + "tvx:VideoChannels/tvx:VideoChannel[1]/@tvx:SignalState"),
              "Detected");
    EXPECT_EQ(test::XPathString(sText, sRoot + "tvx:MediaRecorderStatus/tvx:Recordings/tvx:Recording[2]/"
                                               "tvx:VideoChannel/@tvx:Index"),
              "1");
    EXPECT_EQ(test::XPathString(sText, sRoot +
                                           "tvx:PtzEngines/tvx:PtzEngine[1]/tvx:PtzPresets/tvx:PtzPreset[2]/"
                                           "@tvx:Number"),
              "9");
    EXPECT_EQ(test::XPathString(sText, sRoot + "tvx:Streaming/tvx:MaxPacketSize"), "1400");
    EXPECT_EQ(test::XPathString(sText, sRoot + "tvx:GPS/tvx:Active"), "True");
    EXPECT_EQ(test::XPathString(sText, sRoot + "tvx:PhoneTextMessages/tvx:PhoneEntry[1]/@tvx:PhoneNumber"),
              "+15550001");
    EXPECT_EQ(test::XPathString(sText, sRoot + "tvx:Connection/tvx:Provider/@tvx:Name"), "Carrier");
    EXPECT_EQ(test::XPathString(sText, sRoot + "tvx:Modem/@tvx:IMEI"), "356938035643809");
    EXPECT_EQ(test::XPathString(sText, sRoot + "@tvx:VPN"), "True");
    EXPECT_EQ(test::XPathString(sText, sRoot + "tvx:Controls/tvx:Control[2]/@tvx:Value"), "ir=off");

    // Formatting puts line breaks and indentation between the elements. Child and sibling steps,
    // and the reading of lists, must pass over that white space or the second comparison fails.
    const std::string sFormatted = test::RunXmllint("--format", sText);
    XmlDocument Document;
    const XmlElement Root = Document.LoadFromText(sFormatted.data(), sFormatted.size());
    // Stops here on a parse failure, since the loop below would otherwise walk from an invalid
    // element.
    ASSERT_TRUE(Root.IsValid());
    Element = Root.GetFirstChild();
    for (const CCaptureDeviceStatus* pStatus : Written)
    {
        CCaptureDeviceStatus Read;
        Read.FromXML(Element);
        EXPECT_EQ(Read, *pStatus) << "formatted " << pStatus->m_iDeviceID;
        Element = Element.GetNextSibling();
    }
}

// Fixes what a status writes before anything is known about the device. Flags appear as False and
// lists as empty containers instead of being left out, so a reader can tell an empty list from an
// item that was not sent.
TEST(CaptureDeviceStatusTest, NewStatusWritesDefaultsAndEmptyContainers)
{
    CCaptureDeviceStatus Status;
    const std::string sText = test::WriteRecordMessage(Status);
    test::RunXmllint("--noout", sText);
    const std::string sRoot = "/tvx:Message/tvx:CaptureDeviceStatus/";
    EXPECT_EQ(test::XPathString(sText, sRoot + "tvx:Streaming/tvx:MaxPacketSize"), "1000");
    EXPECT_EQ(test::XPathString(sText, sRoot + "tvx:VideoChannels/@tvx:DefaultChannel"), "0");
    // The paths mix attributes and child elements because the flags are stored in both forms; each
    // one is appended to the device path.
    for (const char* szFlag : {"@tvx:CanSleep", "@tvx:PortWakeup", "@tvx:VPN", "tvx:GPS/tvx:Active",
                               "tvx:MediaRecorderStatus/@tvx:HasRecordableStorage",
                               "tvx:PhoneTextMessages/@tvx:Active", "tvx:PhoneTextMessages/@tvx:Enable"})
        EXPECT_EQ(test::XPathString(sText, sRoot + szFlag), "False") << szFlag;
    for (const char* szContainer : {"tvx:VideoChannels", "tvx:AudioChannels", "tvx:AudioOutChannels",
                                    "tvx:SerialPorts", "tvx:InputPorts", "tvx:OutputPorts", "tvx:PtzEngines",
                                    "tvx:Controls", "tvx:MediaRecorderStatus/tvx:Recordings"})
    {
        EXPECT_EQ(test::CountXPath(sText, sRoot + szContainer), 1) << szContainer;
        EXPECT_EQ(test::CountXPath(sText, sRoot + szContainer + "/*"), 0) << szContainer;
    }
    EXPECT_EQ(Status.GetRecordType(), 4);
}

// Covers lenient reading: missing items, unknown elements and attributes, a number with trailing
// text and an enumeration text in the wrong case. None of these makes the read fail.
TEST(CaptureDeviceStatusTest, ChannelsWithoutControlsAndMissingItems)
{
    CCaptureDeviceStatus Status;
    // A channel with initial values has no controls, and then neither the Controls element nor
    // EncoderControls is written, unlike the lists of the device itself.
    Status.m_VideoChannels.push_back(SVideoChannelStatus());
    const std::string sText = test::WriteRecordMessage(Status);
    EXPECT_EQ(test::CountXPath(sText, "//tvx:VideoChannel/tvx:Controls"), 0);
    EXPECT_EQ(test::CountXPath(sText, "//tvx:EncoderControls"), 0);

    // A stored status read from XML where items are missing: each entry starts at its initial values.
    std::string sNamespace;
    // Narrows the wide namespace constant one character at a time, which is lossless as long as
    // the URI is plain ASCII.
    for (const wchar_t* p = TVX_NAMESPACE_URI; *p != 0; ++p)
        sNamespace.push_back(static_cast<char>(*p));
    const std::string sInput =
        "<tvx:Message xmlns:tvx=\"" + sNamespace +
        "\"><tvx:CaptureDeviceStatus tvx:DeviceID=\"3\" tvx:Extra=\"1\"><tvx:Unknown/>"
        "<tvx:VideoChannels><tvx:VideoChannel tvx:SignalState=\"detected\"><tvx:Name>V</tvx:Name>"
        "<tvx:Bitrate>12x</tvx:Bitrate></tvx:VideoChannel><tvx:Other/></tvx:VideoChannels>"
        "<tvx:InputPorts><tvx:InputPort tvx:Name=\"In\"/></tvx:InputPorts>"
        "<tvx:AudioOutChannels><tvx:AudioChannel/></tvx:AudioOutChannels>"
        "</tvx:CaptureDeviceStatus></tvx:Message>";
    CCaptureDeviceStatus Read;
    // These three values are set before the read to show the two rules: a missing scalar keeps
    // what the object held, while a list whose container is missing is emptied.
    Read.m_wsName = L"kept";
    Read.m_AudioChannels.push_back(SAudioChannelStatus());
    Read.m_iMaxPacketSize = 77;
    ASSERT_TRUE(test::ReadRecordMessage(sInput, L"tvx:CaptureDeviceStatus", Read));
    EXPECT_EQ(Read.m_iDeviceID, 3);
    EXPECT_EQ(Read.m_wsName, L"kept");
    EXPECT_EQ(Read.m_iMaxPacketSize, 77);
    EXPECT_TRUE(Read.m_AudioChannels.empty());
    // The unknown element beside the channel inside the container is not counted as a channel; the
    // size check also protects the access to entry 0 below.
    ASSERT_EQ(Read.m_VideoChannels.size(), 1u);
    const SVideoChannelStatus& Video = Read.m_VideoChannels[0];
    EXPECT_EQ(Video.m_wsName, L"V");
    // Reading the number stops at the first character that is not a digit, so 12x gives 12 and not
    // an error or 0.
    EXPECT_EQ(Video.m_Parameters[0].m_iBitrate, 12);
    EXPECT_EQ(Video.m_iAudioChannel, -1);
    EXPECT_TRUE(Video.m_bUseSingleEncoder);
    EXPECT_TRUE(Video.m_bEnable);
    // The input says detected in lower case while the written form is Detected. The text does not
    // match, and the state is Unknown.
    EXPECT_EQ(Video.m_esgsSignalState, esgsUnknown);
    ASSERT_EQ(Read.m_InputPorts.size(), 1u);
    EXPECT_EQ(Read.m_InputPorts[0].m_iValue, 0);
    ASSERT_EQ(Read.m_AudioOutChannels.size(), 1u);
    // The audio channel element is empty, so the entry shows its initial value of 1 and not 0.
    EXPECT_EQ(Read.m_AudioOutChannels[0].m_iNumberOfChannels, 1);

    // A channel without UseSingleEncoder describes set 1 with the values of set 0.
    SVideoChannelDescriptor Descriptor;
    // Set beforehand to show that filling the descriptor leaves the rotation as the caller had it;
    // a caller reusing one descriptor must expect that.
    Descriptor.m_iRotation = 180;
    ASSERT_TRUE(Read.GetVideoChannelDescriptor(0, 1, Descriptor));
    EXPECT_EQ(Descriptor.m_iBitrate, 12);
    EXPECT_EQ(Descriptor.m_iRotation, 180);
    EXPECT_EQ(Descriptor.m_iIndex, 0);
}

// Writes into the same element twice, the second time with less content. Whatever the second write
// fails to remove would come back as stale data on the next read.
TEST(CaptureDeviceStatusTest, WritingTwiceReplacesListsAndDropsStaleControls)
{
    CCaptureDeviceStatus Status = MakeFullStatus();
    SMessageDocument Message;
    // The element is created by hand because both writes must go to the same one; ToXML adds a new
    // element to the parent it is given.
    const XmlElement Element = Message.m_Root.AddChild(L"tvx:CaptureDeviceStatus", TVX_NAMESPACE_URI);
    // The second argument selects the direction: true writes the record into the element.
    Status.Sync(Element, true);
    Status.m_VideoChannels.resize(1);
    // An empty control list is written by leaving the element out, so the write has to delete the
    // Controls element from the first pass rather than just skip it.
    Status.m_VideoChannels[0].m_Controls.clear();
    Status.m_InputPorts.clear();
    Status.Sync(Element, true);
    const std::string sText = Message.Text();
    EXPECT_EQ(test::CountXPath(sText, "//tvx:VideoChannels/tvx:VideoChannel"), 1);
    EXPECT_EQ(test::CountXPath(sText, "//tvx:VideoChannel/tvx:Controls"), 0);
    EXPECT_EQ(test::CountXPath(sText, "//tvx:InputPorts/*"), 0);
    // Scalar items are replaced in place; a second Name element would mean that writing appends.
    EXPECT_EQ(test::CountXPath(sText, "/tvx:Message/tvx:CaptureDeviceStatus/tvx:Name"), 1);
    CCaptureDeviceStatus Read;
    Read.FromXML(Element);
    EXPECT_EQ(Read, Status);
}

// Limits how far a small message can grow in memory and in the text written from it. Surplus
// entries are dropped and the read still succeeds, so callers get a shortened list and no error.
TEST(CaptureDeviceStatusTest, ChannelListsFromOutsideAreBounded)
{
    // Empty items cost a peer twenty bytes each and are written back with every default value.
    std::string sItems;
    // Four times the limit checks a large excess; the ports below go over by one, which checks the
    // exact boundary.
    for (size_t i = 0; i < MAX_CHANNEL_ITEMS * 4; ++i)
        sItems += "<tvx:VideoChannel/>";
    std::string sPorts;
    for (size_t i = 0; i < MAX_PORT_ITEMS + 1; ++i)
        sPorts += "<tvx:InputPort/>";
    const std::string sText = "<tvx:Message xmlns:tvx=\"urn:talvex:tvx\"><tvx:CaptureDeviceStatus>"
                              "<tvx:VideoChannels>" +
                              sItems + "</tvx:VideoChannels><tvx:InputPorts>" + sPorts +
                              "</tvx:InputPorts></tvx:CaptureDeviceStatus></tvx:Message>";
    CCaptureDeviceStatus Status;
    ASSERT_TRUE(ReadRecordMessage(sText, L"tvx:CaptureDeviceStatus", Status));
    EXPECT_EQ(Status.m_VideoChannels.size(), MAX_CHANNEL_ITEMS);
    EXPECT_EQ(Status.m_InputPorts.size(), MAX_PORT_ITEMS);
    // A status built directly with the maximum number of initial entries. Equal text for both
    // shows that the empty items took initial values and that nothing past the limits was kept.
    CCaptureDeviceStatus Bounded;
    Bounded.m_VideoChannels.resize(MAX_CHANNEL_ITEMS);
    Bounded.m_InputPorts.resize(MAX_PORT_ITEMS);
    EXPECT_EQ(WriteRecordMessage(Status), WriteRecordMessage(Bounded));
}

// Indexes come from callers unchecked, so each accessor has a defined answer outside its list. The
// first half pins those fallbacks and the second half reads real entries.
TEST(CaptureDeviceStatusTest, AccessorsInsideAndOutsideTheLists)
{
    const CCaptureDeviceStatus Status = MakeFullStatus();
    // The full status has three video channels, 0 to 2, so -1 and 3 lie just outside on either
    // side and 1000 lies far beyond. The other lists read here are no longer than that, so the
    // same indexes are invalid for them too.
    for (const int32_t iBad : {-1, 3, 1000})
    {
        EXPECT_FALSE(Status.IsVideoChannelEnabled(iBad));
        EXPECT_FALSE(Status.IsVideoChannelStreaming(iBad));
        EXPECT_FALSE(Status.IsMotionDetectionOn(iBad));
        EXPECT_FALSE(Status.IsMotionDetected(iBad));
        // The fallback is true here, unlike the other flags: an unknown channel counts as having a
        // single encoder, which is also the initial value of a channel.
        EXPECT_TRUE(Status.GetVideoChannelUseSingleEncoder(iBad));
        // The value -1 stands for no attached audio, since 0 is a valid channel index.
        EXPECT_EQ(Status.GetVideoChannelAttachedAudio(iBad), -1);
        EXPECT_EQ(Status.GetVideoChannelBitrate(iBad, 0), 0);
        EXPECT_EQ(Status.GetVideoChannelFrameRate(iBad, 1), 0);
        EXPECT_EQ(Status.GetVideoChannelRequestedFrameRate(iBad, 0), 0);
        EXPECT_EQ(Status.GetVideoChannelCompression(iBad, 0), 0);
        int32_t iWidth = 5, iHeight = 6;
        EXPECT_FALSE(Status.GetVideoChannelImageSize(iBad, 0, iWidth, iHeight));
        EXPECT_EQ(iWidth, 5);
        // One string goes through all the name getters in this loop and is compared once at the
        // end, so a getter that cleared or changed it on failure would be noticed.
        std::wstring wsText = L"same";
        EXPECT_FALSE(Status.GetVideoChannelName(iBad, wsText));
        EXPECT_FALSE(Status.GetAudioChannelName(iBad, wsText));
        EXPECT_FALSE(Status.GetAudioOutChannelName(iBad, wsText));
        EXPECT_FALSE(Status.GetVideoChannelCompressionName(iBad, 0, wsText));
        EXPECT_FALSE(Status.GetAudioChannelCompressionName(iBad, wsText));
        EXPECT_EQ(wsText, L"same");
        EXPECT_EQ(Status.GetAudioChannelBitrate(iBad), 0);
        EXPECT_EQ(Status.GetAudioOutChannelBitrate(iBad), 0);
        EXPECT_EQ(Status.GetAudioChannelNumberOfChannels(iBad), 0);
        EXPECT_FALSE(Status.IsAudioOutParallelInOut(iBad));
        EXPECT_EQ(Status.GetSerialPortBaudRate(iBad), 0);
        int32_t iValue = 42;
        EXPECT_FALSE(Status.GetInputPort(iBad, iValue, wsText));
        EXPECT_FALSE(Status.GetOutputPort(iBad, iValue, wsText));
        EXPECT_EQ(iValue, 42);
        EXPECT_EQ(Status.GetPtzEngineLocationCount(iBad), 0);
        SAudioChannelDescriptor Audio;
        EXPECT_FALSE(Status.GetAudioChannelDescriptor(iBad, Audio));
        // On failure the descriptor still equals a new one, so the index is not stored before the
        // check.
        EXPECT_EQ(Audio, SAudioChannelDescriptor());
        SVideoChannelDescriptor Video;
        EXPECT_FALSE(Status.GetVideoChannelDescriptor(iBad, 0, Video));
        EXPECT_FALSE(Status.IsMediaChannelEnabled(emtVideo, iBad));
        // Ethernet does not depend on a channel list, so an index that is invalid for video is
        // accepted here.
        EXPECT_TRUE(Status.IsMediaChannelEnabled(emtEthernet, iBad));
    }

    EXPECT_TRUE(Status.IsVideoChannelEnabled(0));
    EXPECT_FALSE(Status.IsVideoChannelEnabled(1));
    EXPECT_TRUE(Status.IsMotionDetected(1));
    EXPECT_FALSE(Status.GetVideoChannelUseSingleEncoder(1));
    EXPECT_EQ(Status.GetVideoChannelAttachedAudio(2), 2);
    EXPECT_EQ(Status.GetVideoChannelBitrate(1, 1), 200001);
    EXPECT_EQ(Status.GetVideoChannelCompression(1, 1), 10);
    // A channel has the parameter sets 0 and 1. Set 2 gives 0 even though the channel itself is
    // valid, so both indexes are checked.
    EXPECT_EQ(Status.GetVideoChannelBitrate(1, 2), 0);
    int32_t iWidth = 0, iHeight = 0;
    EXPECT_TRUE(Status.GetVideoChannelImageSize(2, 1, iWidth, iHeight));
    EXPECT_EQ(iWidth, 1282);
    EXPECT_EQ(iHeight, 962);
    std::wstring wsText;
    EXPECT_TRUE(Status.GetVideoChannelCompressionName(0, 0, wsText));
    EXPECT_EQ(wsText, L"H264");
    EXPECT_TRUE(Status.GetAudioChannelCompressionName(1, wsText));
    EXPECT_EQ(wsText, L"AAC");
    EXPECT_TRUE(Status.GetAudioOutChannelName(0, wsText));
    EXPECT_EQ(wsText, L"Mic 2");
    EXPECT_EQ(Status.GetAudioOutChannelSampleRate(0), 24000);
    EXPECT_TRUE(Status.IsAudioOutParallelInOut(0));
    EXPECT_EQ(Status.GetSerialPortBaudRate(0), 115200);
    int32_t iValue = 0;
    EXPECT_TRUE(Status.GetOutputPort(1, iValue, wsText));
    EXPECT_EQ(iValue, 0);
    EXPECT_EQ(wsText, L"Light");

    // Camera locations: a valid engine with an invalid location empties the text.
    EXPECT_EQ(Status.GetPtzEngineLocationCount(0), 3);
    EXPECT_TRUE(Status.GetPtzEngineLocationName(0, 1, wsText));
    EXPECT_EQ(wsText, L"Yard");
    // Filled again before each call, because an empty string left by the previous one would hide a
    // getter that does not clear its output.
    wsText = L"x";
    // With three locations the valid indexes are 0 to 2, so 3 is the first one past the end.
    EXPECT_FALSE(Status.GetPtzEngineLocationName(0, 3, wsText));
    EXPECT_EQ(wsText, L"");
    wsText = L"x";
    EXPECT_FALSE(Status.GetPtzEngineLocationName(1, 0, wsText));
    EXPECT_EQ(wsText, L"");

    // Descriptors: single encoder takes set 0 whatever is asked; otherwise the asked set.
    SVideoChannelDescriptor Video;
    // Channel 0 uses a single encoder, so asking for set 1 still gives the bitrate 100000 of set
    // 0.
    ASSERT_TRUE(Status.GetVideoChannelDescriptor(0, 1, Video));
    EXPECT_EQ(Video.m_iBitrate, 100000);
    EXPECT_EQ(Video.m_iCompressionAlgorithm, 7);
    // Channel 1 has separate encoders, so the request for set 1 is taken literally and gives
    // 200001.
    ASSERT_TRUE(Status.GetVideoChannelDescriptor(1, 1, Video));
    EXPECT_EQ(Video.m_iIndex, 1);
    EXPECT_EQ(Video.m_wsName, L"Camera 1");
    EXPECT_EQ(Video.m_iBitrate, 200001);
    EXPECT_EQ(Video.m_iWidth, 1281);
    EXPECT_EQ(Video.m_iFrameRate, 12);
    EXPECT_TRUE(Video.m_bDeinterlace);
    // With separate encoders the set index must be valid; there is no fallback to set 0.
    EXPECT_FALSE(Status.GetVideoChannelDescriptor(1, 2, Video));
    EXPECT_FALSE(Status.GetVideoChannelDescriptor(1, -1, Video));
    SAudioChannelDescriptor Audio;
    ASSERT_TRUE(Status.GetAudioChannelDescriptor(1, Audio));
    EXPECT_EQ(Audio.m_iIndex, 1);
    EXPECT_EQ(Audio.m_iSampleRate, 16000);
    EXPECT_EQ(Audio.m_iChannelSampleSize, 16);

    // Media channels by media type.
    const struct
    {
        // A plain integer, so the table can also hold numbers such as 99 without a cast.
        int32_t m_iMediaType;
        int32_t m_iIndex;
        bool m_bExpected;
    } aCases[] = {{emtVideo, 0, true},       {emtVideo, 1, false},
                  {emtAudio, 1, true},       {emtAudio, 0, false},
                  {emtAudioOut, 0, false},   {emtSerialPort, 0, false},
                  {emtSerialPort, 1, true},  {emtEthernet, 99, true},
                  {emtECGStream, -5, true},  {emtDiagnosticStream, 0, true},
                  {emtTemperature, 0, true}, {emtMixed, 0, false},
                  {emtVideoOut, 0, false},   {99, 0, false}};
    // Video, audio and serial ports are looked up by index, as their differing results show.
    // Ethernet, ECG, diagnostic and temperature channels are enabled even for indexes such as 99
    // or -5, while mixed, video out and the number 99 give false.
    for (const auto& Case : aCases)
        EXPECT_EQ(Status.IsMediaChannelEnabled(Case.m_iMediaType, Case.m_iIndex), Case.m_bExpected)
            << Case.m_iMediaType << " " << Case.m_iIndex;
    // A new status has its VPN flag off, while the full one has it on. That explains why ethernet
    // is refused here and accepted above.
    CCaptureDeviceStatus NoVpn;
    EXPECT_FALSE(NoVpn.IsMediaChannelEnabled(emtEthernet, 0));
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx

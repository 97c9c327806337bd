// Channel descriptors: write order and forms, partial reading, several channels under one parent.

#include <string>

#include <gtest/gtest.h>

#include "RecordTestSupport.h"
#include "records/ChannelDescriptors.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

using test::SMessageDocument;

// Both descriptors write under one parent, and each finds its own element there by name. Unset
// fields are written with their defaults, such as index -1 and the codec name Undefined, instead
// of being left out.
TEST(ChannelDescriptorsTest, FreshDescriptorsRoundTrip)
{
    SMessageDocument Message;
    SVideoChannelDescriptor Video;
    SAudioChannelDescriptor Audio;
    Video.ToXML(Message.m_Root);
    Audio.ToXML(Message.m_Root);
    const std::string sText = Message.Text();
    EXPECT_EQ(test::XPathString(sText, "/tvx:Message/tvx:VideoChannel/tvx:CompressionAlgorithm"),
              "Undefined");
    EXPECT_EQ(test::XPathString(sText, "/tvx:Message/tvx:AudioChannel/@tvx:Index"), "-1");

    SVideoChannelDescriptor VideoRead;
    // Starts away from the default, so the comparison below proves that reading put the written
    // default back.
    VideoRead.m_iIndex = 5;
    SAudioChannelDescriptor AudioRead;
    AudioRead.m_iNumberOfChannels = 3;
    EXPECT_TRUE(VideoRead.FromXML(Message.m_Root));
    EXPECT_TRUE(AudioRead.FromXML(Message.m_Root));
    EXPECT_EQ(VideoRead, SVideoChannelDescriptor());
    EXPECT_EQ(AudioRead, SAudioChannelDescriptor());
}

// Compares the element as literal text, which fixes the order of attributes and children as well
// as the spelling of values: code 7 becomes H264 and true becomes True.
TEST(ChannelDescriptorsTest, VideoWritesItsItemsInOrder)
{
    SVideoChannelDescriptor Video;
    Video.m_wsName = L"Front";
    Video.m_iCompressionAlgorithm = 7;
    Video.m_iIndex = 1;
    Video.m_iBitrate = 512000;
    Video.m_iWidth = 640;
    Video.m_iHeight = 480;
    Video.m_iFrameRate = 15;
    Video.m_iRotation = 90;
    Video.m_bDeinterlace = true;
    SMessageDocument Message;
    Video.ToXML(Message.m_Root);
    const std::string sText = Message.Text();
    EXPECT_NE(sText.find(
                  "<tvx:VideoChannel tvx:Index=\"1\" tvx:Rotation=\"90\"><tvx:Name>Front</tvx:Name>"
                  "<tvx:Bitrate>512000</tvx:Bitrate><tvx:CompressionAlgorithm>H264</tvx:CompressionAlgorithm>"
                  "<tvx:ImageSize tvx:Height=\"480\" tvx:Width=\"640\"/><tvx:FrameRate>15</tvx:FrameRate>"
                  "<tvx:Deinterlace>True</tvx:Deinterlace></tvx:VideoChannel>"),
              std::string::npos)
        << sText;
    test::RunXmllint("--noout", sText);
    EXPECT_EQ(test::XPathString(sText, "/tvx:Message/tvx:VideoChannel/tvx:ImageSize/@tvx:Width"), "640");

    SVideoChannelDescriptor Read;
    EXPECT_TRUE(Read.FromXML(Message.m_Root));
    EXPECT_EQ(Read, Video);

    // Formatting puts whitespace between the elements. Reading must skip it and still give an
    // equal descriptor.
    const std::string sFormatted = test::RunXmllint("--format", sText);
    XmlDocument Document;
    SVideoChannelDescriptor Reformatted;
    EXPECT_TRUE(Reformatted.FromXML(Document.LoadFromText(sFormatted.data(), sFormatted.size())));
    EXPECT_EQ(Reformatted, Video);
}

TEST(ChannelDescriptorsTest, ReadingTakesOnlyWhatIsThere)
{
    SMessageDocument Message;
    SVideoChannelDescriptor Video;
    Video.m_wsName = L"kept";
    Video.m_iWidth = 11;
    // Without a VideoChannel element the call reports false and the earlier values stay.
    EXPECT_FALSE(Video.FromXML(Message.m_Root));
    EXPECT_EQ(Video.m_wsName, L"kept");

    const XmlElement Element = Message.m_Root.AddChild(L"tvx:VideoChannel", TVX_NAMESPACE_URI);
    // The element has an index and nothing else, so the name and width set before must survive a
    // successful read.
    Element.SetAttribute(L"tvx:Index", TVX_NAMESPACE_URI, L"3");
    EXPECT_TRUE(Video.FromXML(Message.m_Root));
    EXPECT_EQ(Video.m_iIndex, 3);
    EXPECT_EQ(Video.m_wsName, L"kept");
    EXPECT_EQ(Video.m_iWidth, 11);

    const struct
    {
        const wchar_t* m_wszText;
        bool m_bExpected;
    } aCases[] = {{L"yes", true}, {L"no", false}, {L"True", true}, {L"1", false}};
    const XmlElement Deinterlace = Element.AddChild(L"tvx:Deinterlace", TVX_NAMESPACE_URI);
    // The expected results alternate, so a value left over from the case before cannot pass. L"1"
    // follows a case that gave true, which shows that it is read as false and not merely ignored.
    for (const auto& Case : aCases)
    {
        Deinterlace.SetText(Case.m_wszText);
        Video.FromXML(Message.m_Root);
        EXPECT_EQ(Video.m_bDeinterlace, Case.m_bExpected);
    }

    // A codec name the table lacks (or in other case) leaves the code.
    Video.m_iCompressionAlgorithm = 6;
    // The table spells the name H264, for code 7. The lower-case form finds no match, so 6 stays.
    Element.AddChild(L"tvx:CompressionAlgorithm", TVX_NAMESPACE_URI).SetText(L"h264");
    Video.FromXML(Message.m_Root);
    EXPECT_EQ(Video.m_iCompressionAlgorithm, 6);
}

TEST(ChannelDescriptorsTest, SeveralChannelsAndUnknownCodec)
{
    SMessageDocument Message;
    SAudioChannelDescriptor First;
    First.m_iIndex = 0;
    First.m_iCompressionAlgorithm = 5;
    First.m_iSampleRate = 16000;
    First.m_iNumberOfChannels = 1;
    First.m_iChannelSampleSize = 16;
    SAudioChannelDescriptor Second;
    Second.m_iIndex = 1;
    // Code 11 has no name in the audio table, so the CompressionAlgorithm element is left out when
    // writing, while code 5 is written as AAC.
    Second.m_iCompressionAlgorithm = 11;
    First.ToXML(Message.m_Root);
    Second.ToXML(Message.m_Root);
    const std::string sText = Message.Text();
    EXPECT_EQ(test::CountXPath(sText, "/tvx:Message/tvx:AudioChannel"), 2);
    EXPECT_EQ(test::CountXPath(sText, "/tvx:Message/tvx:AudioChannel[2]/tvx:CompressionAlgorithm"), 0);
    // XPath positions start at 1, so [1] is the channel with index 0.
    EXPECT_EQ(test::XPathString(sText, "/tvx:Message/tvx:AudioChannel[1]/tvx:CompressionAlgorithm"), "AAC");
    SAudioChannelDescriptor Read;
    // With several channels under the parent, reading takes the first in document order. Callers
    // cannot reach the second through the parent this way.
    EXPECT_TRUE(Read.FromXML(Message.m_Root));
    EXPECT_EQ(Read, First);
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx

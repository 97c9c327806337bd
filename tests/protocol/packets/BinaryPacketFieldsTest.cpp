// Binary packets against an independent builder and decoder (tests/protocol/binary_packets.py,
// struct-based, from the byte layouts), plus the fixed-point encodings, the typed builders and
// extractors, and the send-completion life of a packet.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "foundation/ByteOrder.h"
#include "protocol/packets/BinaryPacketFields.h"
#include "tests/foundation/HexText.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

using test::ToHex;

// Two digits make one byte. A single digit left at the end is dropped, and a pair that does not
// start with a hex digit makes std::stoi throw.
std::vector<uint8_t> FromHex(const std::string& Text)
{
    std::vector<uint8_t> Bytes;
    // The script writes "-" for no bytes, because an empty word would vanish when the line is
    // split at spaces.
    if (Text == "-")
    {
        return Bytes;
    }
    for (size_t i = 0; i + 1 < Text.size(); i += 2)
    {
        Bytes.push_back(static_cast<uint8_t>(std::stoi(Text.substr(i, 2), nullptr, 16)));
    }
    return Bytes;
}

std::string ScriptPath()
{
    // The path starts at the source directory given at build time, so the tests do not depend on
    // the directory they are run from.
    return std::string(TVX_SOURCE_DIR) + "/tests/protocol/binary_packets.py";
}

// Runs the script with a mode and optional standard input; returns its standard output lines.
std::vector<std::string> RunScript(const std::string& Mode, const std::string& Input = "")
{
    // mkstemp writes the unique name over the X characters, so this has to be a writable array.
    // Unique names also keep test processes running at the same time apart.
    char szInputPath[] = "/tmp/tvx_packets_XXXXXX";
    int iFd = mkstemp(szInputPath);
    // The fatal assertions of the test library need a function without a return value. A failure
    // is therefore just recorded here, and the caller gets whatever lines there are.
    EXPECT_GE(iFd, 0);
    if (iFd >= 0)
    {
        EXPECT_EQ(write(iFd, Input.data(), Input.size()), static_cast<ssize_t>(Input.size()));
        close(iFd);
    }
    // A pipe opened with popen goes one way and is needed for the output, so the input is handed
    // over through the file. The quotes keep a source path with spaces in one piece.
    std::string Command = "python3 '" + ScriptPath() + "' " + Mode + " < " + szInputPath;
    std::vector<std::string> Lines;
    FILE* pPipe = popen(Command.c_str(), "r");
    EXPECT_NE(pPipe, nullptr);
    if (pPipe != nullptr)
    {
        std::string Line;
        // The character is kept as an int, so that EOF stays distinct from a byte of 0xFF.
        int c;
        while ((c = fgetc(pPipe)) != EOF)
        {
            // A line counts when its newline arrives; text after the last newline is not returned.
            if (c == '\n')
            {
                Lines.push_back(Line);
                Line.clear();
            }
            else
            {
                Line += static_cast<char>(c);
            }
        }
        // The exit status of the script comes back here, so a script that fails is noticed even if
        // it printed some lines first.
        EXPECT_EQ(pclose(pPipe), 0);
    }
    // The file can go now that pclose has waited for the reader of it to finish.
    unlink(szInputPath);
    return Lines;
}

// Runs of white space count as one separator, so no word is ever empty and a blank line gives an
// empty list.
std::vector<std::string> Split(const std::string& Text)
{
    std::istringstream Stream(Text);
    std::vector<std::string> Words;
    std::string Word;
    while (Stream >> Word)
    {
        Words.push_back(Word);
    }
    return Words;
}

// The form matches the script's: 7 and 8 give "7,8", and an empty list gives an empty text.
std::string JoinIdentifiers(const std::vector<uint32_t>& List)
{
    std::string Text;
    for (size_t i = 0; i < List.size(); ++i)
    {
        Text += (i ? "," : "") + std::to_string(List[i]);
    }
    return Text;
}

// The member that holds each field the script names, as text.
std::string FieldOf(const SBinaryPacketFields& P, const std::string& Name)
{
    // The map is built once and shared by later calls. Several names lead to the same member,
    // because its meaning depends on the packet type: "a", "minutes", "paramset", "extra",
    // "missing", "frames" and "valueb" all read m_auiValues[0]. A new field in the script needs an
    // entry here.
    static const std::map<std::string, std::function<std::string(const SBinaryPacketFields&)>> s_Fields = {
        {"type", [](auto& p) { return std::to_string(p.m_bptPacketType); }},
        {"device", [](auto& p) { return std::to_string(p.m_uiDeviceId); }},
        {"channel", [](auto& p) { return std::to_string(p.m_uiChannelIndex); }},
        {"sequence", [](auto& p) { return std::to_string(p.m_uiSequenceNumber); }},
        {"flags", [](auto& p) { return std::to_string(p.m_uiFlags); }},
        {"timestamp", [](auto& p) { return std::to_string(p.m_ui64Timestamp); }},
        {"value", [](auto& p) { return std::to_string(p.m_uiValue); }},
        {"token", [](auto& p) { return std::to_string(p.m_uiConnectionToken); }},
        {"transfer", [](auto& p) { return std::to_string(p.m_uiTransferId); }},
        {"crc", [](auto& p) { return std::to_string(p.m_uiCrc32); }},
        {"offset", [](auto& p) { return std::to_string(p.m_ui64FileOffset); }},
        {"filesize", [](auto& p) { return std::to_string(p.m_ui64FileSize); }},
        {"ack", [](auto& p) { return std::to_string(p.m_uiAckSerialNumber); }},
        {"satellites", [](auto& p) { return std::to_string(p.m_uiSatellitesCount); }},
        {"signal", [](auto& p) { return std::to_string(p.m_bySignalQuality); }},
        {"v1", [](auto& p) { return std::to_string(p.m_uiPlaybackValue1); }},
        {"v2", [](auto& p) { return std::to_string(p.m_uiPlaybackValue2); }},
        {"v3", [](auto& p) { return std::to_string(p.m_ui64PlaybackValue3); }},
        {"v4", [](auto& p) { return std::to_string(p.m_uiPlaybackValue4); }},
        {"a", [](auto& p) { return std::to_string(p.m_auiValues[0]); }},
        {"b", [](auto& p) { return std::to_string(p.m_auiValues[1]); }},
        {"c", [](auto& p) { return std::to_string(p.m_auiValues[2]); }},
        {"d", [](auto& p) { return std::to_string(p.m_aui64Values[0]); }},
        {"e", [](auto& p) { return std::to_string(p.m_aui64Values[1]); }},
        {"f", [](auto& p) { return std::to_string(p.m_aui64Values[2]); }},
        {"a64", [](auto& p) { return std::to_string(p.m_aui64Values[0]); }},
        {"b64", [](auto& p) { return std::to_string(p.m_aui64Values[1]); }},
        {"minutes", [](auto& p) { return std::to_string(p.m_auiValues[0]); }},
        {"playback", [](auto& p) { return std::to_string(p.m_uiPlaybackValue1); }},
        {"destination", [](auto& p) { return std::to_string(p.m_byDestinationKind); }},
        {"paramset", [](auto& p) { return std::to_string(p.m_auiValues[0]); }},
        {"ratea", [](auto& p) { return std::to_string(p.m_auiValues[1]); }},
        {"rateb", [](auto& p) { return std::to_string(p.m_auiValues[2]); }},
        {"extra", [](auto& p) { return std::to_string(p.m_auiValues[0]); }},
        {"b0", [](auto& p) { return std::to_string(p.m_abyType36Bytes[0]); }},
        {"b1", [](auto& p) { return std::to_string(p.m_abyType36Bytes[1]); }},
        {"b2", [](auto& p) { return std::to_string(p.m_abyType36Bytes[2]); }},
        {"b3", [](auto& p) { return std::to_string(p.m_abyType36Bytes[3]); }},
        {"mediatype", [](auto& p) { return std::to_string(p.m_byMediaType); }},
        {"missing", [](auto& p) { return std::to_string(p.m_auiValues[0]); }},
        {"session", [](auto& p) { return std::to_string(p.m_byStreamSession); }},
        {"frames", [](auto& p) { return std::to_string(p.m_auiValues[0]); }},
        {"framesize", [](auto& p) { return std::to_string(p.m_auiValues[1]); }},
        {"valuea", [](auto& p) { return std::to_string(p.m_uiChannelIndex); }},
        {"valueb", [](auto& p) { return std::to_string(p.m_auiValues[0]); }},
        {"plen", [](auto& p) { return std::to_string(p.m_iPayloadLength); }},
        {"ids", [](auto& p) { return JoinIdentifiers(p.m_IdentifierList); }},
        {"payload",
         [](auto& p) { return p.m_iPayloadLength > 0 ? ToHex(p.m_pPayloadPtr, p.m_iPayloadLength) : "-"; }},
        {"list32",
         [](auto& p)
         {
             // The items are read through the getter and not from the pointer, so the getter is
             // checked along with the parser.
             std::vector<uint32_t> Items;
             for (int32_t i = 0; i < p.m_iNumberListCount; ++i)
             {
                 Items.push_back(p.GetNumberList32Item(i));
             }
             return JoinIdentifiers(Items);
         }},
        {"list64",
         [](auto& p)
         {
             // JoinIdentifiers takes 32-bit numbers and would cut these, so the text is put
             // together here in the same form.
             std::string Text;
             for (int32_t i = 0; i < p.m_iNumberListCount; ++i)
             {
                 Text += (i ? "," : "") + std::to_string(p.GetNumberList64Item(i));
             }
             return Text;
         }},
    };
    auto Found = s_Fields.find(Name);
    // An unknown name gives a text that no script value equals. The comparison then fails and
    // shows the name.
    return Found == s_Fields.end() ? "<no member for " + Name + ">" : Found->second(P);
}

double DoubleFieldOf(const SBinaryPacketFields& P, const std::string& Name)
{
    if (Name == "lat")
    {
        return P.m_dLatitude;
    }
    if (Name == "lon")
    {
        return P.m_dLongitude;
    }
    if (Name == "alt")
    {
        return P.m_dAltitude;
    }
    if (Name == "voltage")
    {
        return P.m_dVoltage;
    }
    // "charge" has no test of its own: a name not matched above ends here. Callers ask
    // IsDoubleField first.
    return P.m_dChargePart;
}

// This list and DoubleFieldOf have to change together. A name added just here would be compared
// with the charge value.
bool IsDoubleField(const std::string& Name)
{
    return Name == "lat" || Name == "lon" || Name == "alt" || Name == "voltage" || Name == "charge";
}

// One line of the script's case list: a name, the result expected from Parse (0 for a valid
// packet), the packet bytes, and the members to compare as pairs of name and text.
struct SScriptCase
{
    std::string m_Name;
    int m_iExpected;
    std::vector<uint8_t> m_Bytes;
    std::vector<std::pair<std::string, std::string>> m_Fields;
};

std::vector<SScriptCase> LoadScriptCases()
{
    std::vector<SScriptCase> Cases;
    for (const std::string& Line : RunScript("cases"))
    {
        std::vector<std::string> Words = Split(Line);
        // The first three words are read by index below, so a shorter line is reported as a
        // failure and skipped.
        if (Words.size() < 3)
        {
            ADD_FAILURE() << "bad line from the script: " << Line;
            continue;
        }
        // The fourth member starts empty and is filled from the words that follow. An empty packet
        // still has its place in the line as "-".
        SScriptCase Case{Words[0], std::stoi(Words[1]), FromHex(Words[2]), {}};
        for (size_t i = 3; i < Words.size(); ++i)
        {
            // The word is split at its first equals sign. Without one, find gives npos and npos +
            // 1 wraps to 0, so name and value both become the whole word and the comparison fails
            // visibly.
            size_t uEquals = Words[i].find('=');
            Case.m_Fields.emplace_back(Words[i].substr(0, uEquals), Words[i].substr(uEquals + 1));
        }
        Cases.push_back(std::move(Case));
    }
    return Cases;
}

TEST(BinaryPacketFieldsTest, ScriptPacketsParseWithTheDocumentedResults)
{
    std::vector<SScriptCase> Cases = LoadScriptCases();
    // If the script cannot run, the list is empty and the loop would pass without checking
    // anything. The lower bound prevents that.
    ASSERT_GT(Cases.size(), 150u);
    for (const SScriptCase& Case : Cases)
    {
        SCOPED_TRACE(Case.m_Name);
        // A copy of exactly the case's length, so that the sanitizer sees any read past it.
        std::unique_ptr<uint8_t[]> pBytes(new uint8_t[Case.m_Bytes.size() + 1]);
        // An empty vector may give a null pointer, which memcpy must not get even for a length of
        // 0.
        if (!Case.m_Bytes.empty())
        {
            std::memcpy(pBytes.get(), Case.m_Bytes.data(), Case.m_Bytes.size());
        }
        SBinaryPacketFields Packet;
        int iResult = Packet.Parse(pBytes.get(), static_cast<int32_t>(Case.m_Bytes.size()));
        EXPECT_EQ(iResult, Case.m_iExpected);
        // The valid flag and the return value have to agree, for refused packets too.
        EXPECT_EQ(Packet.m_bValid, iResult == 0);
        for (const auto& [Name, Value] : Case.m_Fields)
        {
            if (IsDoubleField(Name))
            {
                // These values are the result of scaling, so they are compared as numbers with a
                // small tolerance and not as text.
                EXPECT_DOUBLE_EQ(DoubleFieldOf(Packet, Name), std::stod(Value)) << Name;
            }
            else
            {
                EXPECT_EQ(FieldOf(Packet, Name), Value) << Name;
            }
        }
    }
}

// A parsed packet laid out again from its members gives the script's bytes back, and the script
// decodes our bytes with the same fields: reader and writer agree with the layouts for every type.
TEST(BinaryPacketFieldsTest, EveryTypeRebuildsToTheScriptBytesAndDecodesInTheScript)
{
    std::vector<SScriptCase> Cases = LoadScriptCases();
    std::string Input;
    // The pointers stay usable because Cases is not changed after this point.
    std::vector<const SScriptCase*> Valid;
    for (const SScriptCase& Case : Cases)
    {
        // Refused packets cannot be rebuilt. Cases without fields are left out as well, because
        // the first field is needed below as the packet type.
        if (Case.m_iExpected != 0 || Case.m_Fields.empty())
        {
            continue;
        }
        SCOPED_TRACE(Case.m_Name);
        SBinaryPacketFields Packet;
        ASSERT_EQ(Packet.Parse(Case.m_Bytes.data(), static_cast<int32_t>(Case.m_Bytes.size())), 0);
        ASSERT_TRUE(Packet.CreatePacketFromInfo());
        // The parsed packet pointed into the case's bytes. After the rebuild it has to start in
        // its own memory block.
        ASSERT_EQ(Packet.m_pPacketStart, Packet.m_MemBlock.GetData());
        std::vector<uint8_t> Expected = Case.m_Bytes;
        if (Packet.m_bptPacketType == ebptLocation)
        {
            // Byte 5 is the first one after the three magic bytes, the type and the version, and
            // holds the low byte of the flags.
            Expected[5] |= LOCATION_FLAG_FROM_PACKET; // the parser marks locations read from packets
        }
        EXPECT_EQ(ToHex(Packet.m_pPacketStart, Packet.m_iPacketLength),
                  ToHex(Expected.data(), int32_t(Expected.size())));
        // One packet per line, in the same order as Valid, since the answers are matched to the
        // cases by position.
        Input += ToHex(Packet.m_pPacketStart, Packet.m_iPacketLength) + "\n";
        Valid.push_back(&Case);
    }
    std::vector<std::string> Decoded = RunScript("decode", Input);
    // The sizes have to be equal before the loop uses one index for both lists.
    ASSERT_EQ(Decoded.size(), Valid.size());
    for (size_t i = 0; i < Valid.size(); ++i)
    {
        SCOPED_TRACE(Valid[i]->m_Name);
        EXPECT_EQ(Decoded[i].find("error="), std::string::npos) << Decoded[i];
        // The space after the number matters: without it "type=3" would also be found in
        // "type=35". The first field of a case has to be its type.
        EXPECT_NE(Decoded[i].find("type=" + Valid[i]->m_Fields.front().second + " "), std::string::npos);
    }
}

// The typed builders as the script decodes them.
TEST(BinaryPacketFieldsTest, TypedBuildersDecodeInTheScript)
{
    // The descriptors keep pointers to these arrays, so both have to outlive the calls that build
    // the packets.
    const uint8_t abyPayload[] = {0xde, 0xad, 0xbe, 0xef};
    const uint32_t auiRequesters[] = {7, 8};
    // Each entry pairs a builder call with the full line the script must print for its bytes. The
    // signal quality shows a value being cut: 0x1C8 goes in and 200 comes out, because just the
    // low byte 0xC8 travels.
    std::vector<std::pair<std::function<bool(SBinaryPacketFields&)>, std::string>> Cases = {
        {[&](SBinaryPacketFields& p)
         {
             // Media type 7 becomes packet type 21. The two numberings differ, and the builder
             // translates between them.
             SMediaPacketDescriptor d;
             d.m_uiDeviceId = 77;
             d.m_iMediaType = 7;
             d.m_iChannelIndex = 1;
             d.m_uiSequenceNumber = 9;
             d.m_uiFlags = 3;
             d.m_ui64Timestamp = 123456789012345;
             d.m_pPayload = abyPayload;
             d.m_uiPayloadLength = 4;
             return p.CreateMediaPacket(d);
         },
         "type=21 device=77 channel=1 sequence=9 flags=3 plen=4 timestamp=123456789012345 payload=deadbeef"},
        {[&](SBinaryPacketFields& p)
         {
             // The channel is left unset and comes out as 4294967295, which is -1 in 32 unsigned
             // bits. The length of 2 sends just the first half of the payload.
             SPlaybackPacketDescriptor d;
             d.m_iMediaType = 4;
             d.m_uiDeviceId = 5;
             d.m_uiIdentifierCount = 2;
             d.m_puiIdentifiers = auiRequesters;
             d.m_uiPlaybackValue1 = 1;
             d.m_uiPlaybackValue2 = 2;
             d.m_uiPlaybackValue3 = 3;
             d.m_uiPlaybackValue4 = 4;
             d.m_pPayload = abyPayload;
             d.m_uiPayloadLength = 2;
             return p.CreateIdListMediaPacket(d);
         },
         "type=7 ids=7,8 v3=3 v1=1 v2=2 v4=4 device=5 channel=4294967295 sequence=0 flags=0 plen=2 "
         "timestamp=0 payload=dead"},
        {[&](SBinaryPacketFields& p)
         {
             // Flags 0x14 select the extended type 35. A latitude of 90 is the full scale
             // 2147483647, a longitude of -45 is a quarter of the negative scale, since longitude
             // runs to 180, and the altitude counts tenths, so 12.34 becomes 123.
             SLocationInfo l;
             l.m_uiDeviceId = 3;
             l.m_uiFlags = 0x14;
             l.m_dLatitude = 90;
             l.m_dLongitude = -45;
             l.m_dAltitude = 12.34;
             l.m_ui64Time = 99;
             l.m_uiSatellitesCount = 6;
             l.m_uiExtraValue = 1234;
             return p.CreateLocationPacket(l);
         },
         "type=35 extra=1234 timestamp=99 satellites=6 flags=20 device=3 lat=2147483647 lon=-536870911 "
         "alt=123 "
         "payload=-"},
        {[&](SBinaryPacketFields& p)
         {
             // The identifier count is 1 although the array holds two, so just the 7 may appear.
             // The latitude -45 is half of the 90 degree scale here.
             SPlaybackLocationInfo l;
             l.m_uiDeviceId = 3;
             l.m_uiFlags = 1;
             l.m_dLatitude = -45;
             l.m_uiIdentifierCount = 1;
             l.m_puiIdentifiers = auiRequesters;
             l.m_uiChannelValue = 2;
             l.m_uiPlaybackValue = 17;
             l.m_byDestinationKind = 2;
             l.m_ui64Time = 5;
             return p.CreateLocationPacketWithIdList(l);
         },
         "type=32 ids=7 timestamp=5 flags=1 device=3 lat=-1073741823 lon=0 alt=0 playback=17 channel=2 "
         "destination=2 payload=-"},
        {[](SBinaryPacketFields& p) { return p.CreateSignalQualityPacket(9, 0x1C8); },
         "type=20 device=9 signal=200 payload=-"},
        {[](SBinaryPacketFields& p) { return p.CreateSatellitesCountPacket(9, 11); },
         "type=27 device=9 satellites=11 payload=-"},
        {[](SBinaryPacketFields& p)
         {
             // Voltage travels in hundredths and charge in ten-thousandths: 3.999 is cut to 399
             // and 0.5 becomes 5000.
             SBatteryStatus s;
             s.m_uiDeviceId = 4;
             s.m_uiFlags = 1;
             s.m_uiMinutes = 90;
             s.m_dVoltage = 3.999;
             s.m_dChargePart = 0.5;
             return p.CreateBatteryStatusPacket(s);
         },
         "type=28 device=4 flags=1 voltage=399 charge=5000 minutes=90 payload=-"},
        {[](SBinaryPacketFields& p)
         {
             // Channel -1 is written as one signed byte, which the script prints unsigned as 255.
             SMediaResendRequest r;
             r.m_uiDeviceId = 4;
             r.m_iMediaType = 1;
             r.m_iChannelIndex = -1;
             r.m_uiFirstMissingSequence = 100;
             r.m_uiMissingCount = 3;
             return p.CreateResendRequestPacket(r);
         },
         "type=41 device=4 channel=255 mediatype=1 sequence=100 missing=3 payload=-"},
        {[](SBinaryPacketFields& p) { return p.CreateConnectionTokenPacket(0xCAFEBABE); },
         "type=10 token=3405691582 payload=-"},
        {[&](SBinaryPacketFields& p) { return p.CreateRawMessagePacket(abyPayload, 3); },
         "type=13 plen=3 payload=deadbe"},
        {[&](SBinaryPacketFields& p) { return p.CreateMessageFragmentPacket(abyPayload, 1, 0x25, 7, 6); },
         "type=18 flags=37 sequence=7 ack=6 plen=1 payload=de"},
    };
    std::string Input;
    for (auto& Case : Cases)
    {
        // A new packet per builder keeps members set by one builder from leaking into the bytes of
        // the next.
        SBinaryPacketFields Packet;
        ASSERT_TRUE(Case.first(Packet)) << Case.second;
        EXPECT_TRUE(Packet.m_bValid);
        Input += ToHex(Packet.m_pPacketStart, Packet.m_iPacketLength) + "\n";
    }
    std::vector<std::string> Decoded = RunScript("decode", Input);
    ASSERT_EQ(Decoded.size(), Cases.size());
    for (size_t i = 0; i < Cases.size(); ++i)
    {
        // The whole line is compared, so a field that is missing, added or out of order fails as
        // well.
        EXPECT_EQ(Decoded[i], Cases[i].second);
    }
}

TEST(BinaryPacketFieldsTest, FixedPointEncodingsTruncateTowardZero)
{
    SBinaryPacketFields Packet;
    SLocationInfo Location;
    Location.m_dLatitude = -45;
    Location.m_dLongitude = 180;
    Location.m_dAltitude = -12.34;
    ASSERT_TRUE(Packet.CreateLocationPacket(Location));
    // Latitude starts at byte 13, longitude at 17 and altitude at 21. Half of 2147483647 is
    // 1073741823.5, and cutting toward zero gives -1073741823 where rounding down would give
    // -1073741824.
    EXPECT_EQ(static_cast<int32_t>(ReadUInt32LE(Packet.m_pPacketStart + 13)), -1073741823);
    EXPECT_EQ(static_cast<int32_t>(ReadUInt32LE(Packet.m_pPacketStart + 17)), 2147483647);
    // The altitude is -123.4 tenths, and the fraction is dropped toward zero here too.
    EXPECT_EQ(static_cast<int32_t>(ReadUInt32LE(Packet.m_pPacketStart + 21)), -123);

    // Out-of-range values saturate instead of wrapping.
    Location.m_dLatitude = 1e30;
    Location.m_dAltitude = -1e30;
    ASSERT_TRUE(Packet.CreateLocationPacket(Location));
    EXPECT_EQ(static_cast<int32_t>(ReadUInt32LE(Packet.m_pPacketStart + 13)), 2147483647);
    // The lowest 32-bit value is written as a difference because 2147483648 itself does not fit in
    // an int.
    EXPECT_EQ(static_cast<int32_t>(ReadUInt32LE(Packet.m_pPacketStart + 21)), -2147483647 - 1);

    SBatteryStatus Status;
    Status.m_dVoltage = 3.999;
    // A negative charge part cannot be carried and is expected to read back as 0.
    Status.m_dChargePart = -0.5;
    ASSERT_TRUE(Packet.CreateBatteryStatusPacket(Status));
    SBinaryPacketFields Parsed;
    ASSERT_EQ(Parsed.Parse(Packet.m_pPacketStart, Packet.m_iPacketLength), 0);
    SBatteryStatus ReadBack;
    ASSERT_TRUE(Parsed.GetBatteryStatus(ReadBack));
    // The voltage was stored as 399 hundredths, so the third decimal is lost on the way.
    EXPECT_DOUBLE_EQ(ReadBack.m_dVoltage, 3.99);
    EXPECT_DOUBLE_EQ(ReadBack.m_dChargePart, 0);
}

TEST(BinaryPacketFieldsTest, LocationTypeFollowsTheFlagsAndReadBackIsMarked)
{
    // Bit 0x10 selects the extended type with or without 0x04. Otherwise 0x02 or 0x04 selects the
    // type with a time, and 0x01 alone keeps the plain one.
    struct
    {
        uint32_t m_uiFlags;
        EBinaryPacketType m_Expected;
    } Cases[] = {{0x00, ebptLocation},         {0x01, ebptLocation},         {0x02, ebptLocationWithTime},
                 {0x04, ebptLocationWithTime}, {0x14, ebptLocationExtended}, {0x10, ebptLocationExtended}};
    for (const auto& Case : Cases)
    {
        SBinaryPacketFields Packet;
        SLocationInfo Location;
        Location.m_uiFlags = Case.m_uiFlags;
        Location.m_uiDeviceId = 12;
        ASSERT_TRUE(Packet.CreateLocationPacket(Location));
        EXPECT_EQ(Packet.m_bptPacketType, Case.m_Expected) << Case.m_uiFlags;
        SBinaryPacketFields Parsed;
        ASSERT_EQ(Parsed.Parse(Packet.m_pPacketStart, Packet.m_iPacketLength), 0);
        SLocationInfo ReadBack;
        // The odd starting values show that the extractor writes these members itself and does not
        // leave what the caller had.
        ReadBack.m_iExtraIndex = 5;
        ReadBack.m_uiReserved = 5;
        ASSERT_TRUE(Parsed.GetLocationInfo(ReadBack));
        // Just the plain type gets the mark on reading. The flags of the other two types have to
        // come back exactly as they were set.
        uint32_t uiMark = Case.m_Expected == ebptLocation ? LOCATION_FLAG_FROM_PACKET : 0;
        EXPECT_EQ(ReadBack.m_uiFlags, Case.m_uiFlags | uiMark);
        EXPECT_EQ(ReadBack.m_uiDeviceId, 12u);
        // The reset value of this member is -1, not 0.
        EXPECT_EQ(ReadBack.m_iExtraIndex, -1);
        EXPECT_EQ(ReadBack.m_uiReserved, 0u);
    }
}

TEST(BinaryPacketFieldsTest, BuildersRefuseWhatTheyCannotCarry)
{
    SBinaryPacketFields Packet;
    SMediaPacketDescriptor Mixed;
    Mixed.m_iMediaType = 5;
    // The type is set beforehand, so that ebptNone afterwards proves that the refused call cleared
    // it.
    Packet.m_bptPacketType = ebptAudio;
    EXPECT_FALSE(Packet.CreateMediaPacket(Mixed));
    EXPECT_EQ(Packet.m_bptPacketType, ebptNone);

    SPlaybackPacketDescriptor Live;
    // Media type 1 is accepted by CreateMediaPacket, but it has no packet with an identifier list.
    Live.m_iMediaType = 1;
    EXPECT_FALSE(Packet.CreateIdListMediaPacket(Live));
    EXPECT_EQ(Packet.m_bptPacketType, ebptNone);

    // A list longer than any receiver accepts is not sent.
    std::vector<uint32_t> Many(MAX_PACKET_IDENTIFIERS + 1, 1);
    SPlaybackPacketDescriptor TooMany;
    TooMany.m_iMediaType = 3;
    TooMany.m_uiIdentifierCount = static_cast<uint32_t>(Many.size());
    TooMany.m_puiIdentifiers = Many.data();
    EXPECT_FALSE(Packet.CreateIdListMediaPacket(TooMany));

    // Payload lengths that do not fit their 16-bit or 8-bit field are refused, never cut.
    std::vector<uint8_t> Big(70000, 'x');
    // 65536 needs 17 bits and would be written as 0 in a 16-bit field; 65535 is the largest length
    // that fits.
    EXPECT_FALSE(Packet.CreateRawMessagePacket(Big.data(), 65536));
    EXPECT_FALSE(Packet.m_bValid);
    EXPECT_TRUE(Packet.CreateRawMessagePacket(Big.data(), 65535));
    // This type has an 8-bit payload length, so 256 is refused and 255 passes. The members are set
    // directly and the packet is laid out from them.
    Packet.m_bptPacketType = ebptDeviceReport36;
    Packet.m_pPayloadPtr = Big.data();
    Packet.m_iPayloadLength = 256;
    EXPECT_FALSE(Packet.CreatePacketFromInfo());
    Packet.m_iPayloadLength = 255;
    EXPECT_TRUE(Packet.CreatePacketFromInfo());
}

TEST(BinaryPacketFieldsTest, ExtractorsAnswerOnlyForTheirTypes)
{
    SBinaryPacketFields Packet;
    ASSERT_TRUE(Packet.CreateSatellitesCountPacket(1, 2));
    SMediaPacketDescriptor Media;
    // The 9 is there to be overwritten: an extractor that refuses still resets the caller's
    // structure, so the media type reads 0 afterwards.
    Media.m_iMediaType = 9;
    EXPECT_FALSE(Packet.GetMediaPacketInfo(Media));
    EXPECT_EQ(Media.m_iMediaType, 0);
    SPlaybackPacketDescriptor Playback;
    Playback.m_iMediaType = 9;
    EXPECT_FALSE(Packet.GetIdListMediaInfo(Playback));
    EXPECT_EQ(Playback.m_iMediaType, 0);
    SBatteryStatus Battery;
    EXPECT_FALSE(Packet.GetBatteryStatus(Battery));
    SDevicePacketType36Info Info36;
    EXPECT_FALSE(Packet.GetType36Info(Info36));
    SMediaResendRequest Resend;
    EXPECT_FALSE(Packet.GetResendRequest(Resend));
    SDevicePacketType51Info Info51;
    EXPECT_FALSE(Packet.GetType51Info(Info51));
    SPlaybackLocationInfo Location;
    EXPECT_FALSE(Packet.GetLocationWithIdList(Location));

    // Every media packet type maps back to its media type.
    const std::pair<int32_t, EBinaryPacketType> Media2Type[] = {
        {1, ebptVideo},        {2, ebptAudio},       {6, ebptVideoOut},
        {7, ebptAudioOut},     {9, ebptEcgStream},   {10, ebptDiagnosticStream},
        {12, ebptTemperature}, {13, ebptSerialPort}, {14, ebptSerialPortOut},
        {15, ebptEthernet}};
    for (const auto& [iMediaType, eType] : Media2Type)
    {
        // The packet is not parsed in between. The extractor reads the members the builder has
        // set, which makes this a check of the two type mappings against each other.
        SMediaPacketDescriptor In;
        In.m_iMediaType = iMediaType;
        ASSERT_TRUE(Packet.CreateMediaPacket(In));
        EXPECT_EQ(Packet.m_bptPacketType, eType);
        SMediaPacketDescriptor Out;
        ASSERT_TRUE(Packet.GetMediaPacketInfo(Out));
        EXPECT_EQ(Out.m_iMediaType, iMediaType);
    }

    // Resend requests carry the channel and media type as signed bytes.
    SMediaResendRequest Request;
    // -2 is the byte 0xFE on the wire. Read back without its sign it would become 254.
    Request.m_iChannelIndex = -2;
    Request.m_iMediaType = 2;
    ASSERT_TRUE(Packet.CreateResendRequestPacket(Request));
    SBinaryPacketFields Parsed;
    ASSERT_EQ(Parsed.Parse(Packet.m_pPacketStart, Packet.m_iPacketLength), 0);
    ASSERT_TRUE(Parsed.GetResendRequest(Resend));
    EXPECT_EQ(Resend.m_iChannelIndex, -2);
    EXPECT_EQ(Resend.m_iMediaType, 2);
}

TEST(BinaryPacketFieldsTest, PayloadKeptOutsideTravelsAsTrailingBuffer)
{
    const uint8_t abyPayload[100] = {1, 2, 3};
    SBinaryPacketFields Packet;
    // This has to be set before the packet is built, because the builder decides by it whether the
    // payload is copied behind the header.
    Packet.m_bPayloadInline = false;
    SMediaPacketDescriptor Descriptor;
    Descriptor.m_iMediaType = 1;
    Descriptor.m_pPayload = abyPayload;
    Descriptor.m_uiPayloadLength = sizeof(abyPayload);
    ASSERT_TRUE(Packet.CreateMediaPacket(Descriptor));
    // The header alone is 33 bytes: 5 common ones, five 32-bit fields and a 64-bit time stamp.
    EXPECT_EQ(Packet.m_iPacketLength, 33);
    // The length at byte 21 still declares the 100 bytes that are sent separately, so the receiver
    // sees one ordinary packet.
    EXPECT_EQ(ReadUInt32LE(Packet.m_pPacketStart + 21), sizeof(abyPayload));
    const uint8_t* pBuffer = nullptr;
    int32_t iLength = 0;
    // The payload is buffer 1. Index 0 is refused here, and so is any search beyond the payload
    // with index 2.
    EXPECT_FALSE(Packet.GetTrailingBuffer(0, &pBuffer, &iLength));
    ASSERT_TRUE(Packet.GetTrailingBuffer(1, &pBuffer, &iLength));
    // The caller's own pointer comes back, not a copy, so the payload has to stay alive until it
    // has been sent.
    EXPECT_EQ(pBuffer, abyPayload);
    EXPECT_EQ(iLength, 100);
    EXPECT_FALSE(Packet.GetTrailingBuffer(2, &pBuffer, &iLength));

    Packet.m_bPayloadInline = true;
    ASSERT_TRUE(Packet.CreateMediaPacket(Descriptor));
    // Now the payload lies behind the header, 33 + 100 bytes, and there is no separate buffer left
    // to hand out.
    EXPECT_EQ(Packet.m_iPacketLength, 133);
    EXPECT_FALSE(Packet.GetTrailingBuffer(1, &pBuffer, &iLength));
}

TEST(BinaryPacketFieldsTest, EnsureOwnBufferMovesPointersIntoTheCopyOnce)
{
    // A multi-ack and a media packet: the number list and the payload both point into the bytes.
    std::vector<uint8_t> MultiAck = {'T', 'V', 'X', 53, 2, 9, 2, 0, 1, 0, 0, 0, 2, 0, 0, 0};
    SBinaryPacketFields Packet;
    ASSERT_EQ(Packet.Parse(MultiAck.data(), static_cast<int32_t>(MultiAck.size())), 0);
    // Parsing copies nothing: the list pointer leads to byte 8 of the input, where the numbers 1
    // and 2 start in little-endian order.
    EXPECT_EQ(Packet.m_pNumberList32, MultiAck.data() + 8);
    ASSERT_TRUE(Packet.EnsureOwnBuffer());
    EXPECT_EQ(Packet.m_pPacketStart, Packet.m_MemBlock.GetData());
    EXPECT_EQ(Packet.m_pNumberList32, Packet.m_MemBlock.GetData() + 8);
    // With the source overwritten, the right numbers can come just from the packet's own copy.
    std::fill(MultiAck.begin(), MultiAck.end(), 0xEE);
    EXPECT_EQ(Packet.GetNumberList32Item(0), 1u);
    EXPECT_EQ(Packet.GetNumberList32Item(1), 2u);
    // The list has two items, and an index past its end gives 0 instead of reading on.
    EXPECT_EQ(Packet.GetNumberList32Item(2), 0u);

    SMediaPacketDescriptor Descriptor;
    Descriptor.m_iMediaType = 2;
    const uint8_t abyPayload[] = {5, 6, 7};
    Descriptor.m_pPayload = abyPayload;
    Descriptor.m_uiPayloadLength = 3;
    SBinaryPacketFields Built;
    ASSERT_TRUE(Built.CreateMediaPacket(Descriptor));
    // The bytes are copied out to stand for a receive buffer that is separate from the packet that
    // built them.
    std::vector<uint8_t> Received(Built.m_pPacketStart, Built.m_pPacketStart + Built.m_iPacketLength);
    SBinaryPacketFields Parsed;
    ASSERT_EQ(Parsed.Parse(Received.data(), static_cast<int32_t>(Received.size())), 0);
    ASSERT_TRUE(Parsed.EnsureOwnBuffer());
    const uint8_t* pCopy = Parsed.m_pPacketStart;
    // The payload pointer has moved to the same offset in the copy, right behind the 33-byte
    // header.
    EXPECT_EQ(Parsed.m_pPayloadPtr, pCopy + 33);
    // A second call succeeds and keeps the buffer, so pointers taken after the first call stay
    // valid.
    EXPECT_TRUE(Parsed.EnsureOwnBuffer());
    EXPECT_EQ(Parsed.m_pPacketStart, pCopy);
    EXPECT_EQ(std::memcmp(Parsed.m_pPayloadPtr, abyPayload, 3), 0);

    // A built packet's payload pointer points at the caller's data and stays there.
    ASSERT_TRUE(Built.EnsureOwnBuffer());
    EXPECT_EQ(Built.m_pPayloadPtr, abyPayload);
}

TEST(BinaryPacketFieldsTest, UpdatedHeaderIsWrittenIntoOwnBytes)
{
    const uint8_t abyPayload[] = {'h', 'i'};
    SBinaryPacketFields Built;
    ASSERT_TRUE(Built.CreateMessageFragmentPacket(abyPayload, 2, FRAGMENT_FLAG_SERIAL_VALID, 1, 0));
    std::vector<uint8_t> Received(Built.m_pPacketStart, Built.m_pPacketStart + Built.m_iPacketLength);
    // This second copy is the reference for checking that the receive buffer was left alone.
    const std::vector<uint8_t> Original = Received;
    SBinaryPacketFields Packet;
    ASSERT_EQ(Packet.Parse(Received.data(), static_cast<int32_t>(Received.size())), 0);
    // Changing members has no effect on the bytes until UpdatePacketHeader writes them.
    Packet.m_uiAckSerialNumber = 42;
    Packet.m_uiFlags |= FRAGMENT_FLAG_ACK_VALID;
    ASSERT_TRUE(Packet.UpdatePacketHeader(false));
    EXPECT_EQ(Received, Original); // the receive buffer is not written
    SBinaryPacketFields Reparsed;
    ASSERT_EQ(Reparsed.Parse(Packet.m_pPacketStart, Packet.m_iPacketLength), 0);
    EXPECT_EQ(Reparsed.m_uiAckSerialNumber, 42u);
    EXPECT_EQ(Reparsed.m_uiFlags, FRAGMENT_FLAG_SERIAL_VALID | FRAGMENT_FLAG_ACK_VALID);
    // The header was rewritten in front of the payload, which has to come through unchanged.
    EXPECT_EQ(std::memcmp(Reparsed.m_pPayloadPtr, "hi", 2), 0);
}

// Stores the arguments of the latest call and counts the calls, so a test can tell a single report
// from a repeated one. It does not own the block it is given.
class CRecordingHandler : public IDataTransportHandler
{
public:
    bool HandleDataTransport(const void* pBlock, int iLength, int iResult) override
    {
        ++m_iCalls;
        m_pBlock = pBlock;
        m_iLength = iLength;
        m_iResult = iResult;
        return true;
    }
    int m_iCalls = 0;
    const void* m_pBlock = nullptr;
    int m_iLength = 0;
    int m_iResult = 0;
};

TEST(BinaryPacketFieldsTest, LastCompletedSendReachesTheHandlerOnce)
{
    SBinaryPacketFields Packet;
    CRecordingHandler Handler;
    Packet.m_pCompletionHandler = &Handler;
    // The state is set by hand to look as if two sends had been started for a packet from a pool.
    Packet.m_ppsPoolStatus = eppsSendReserved;
    Packet.m_bInTransit = true;
    Packet.m_iPendingSends = 2;
    int iMarker = 0;
    // The first report lowers the count and returns false. Its error -800 does not reach the
    // handler, because another send is still under way.
    EXPECT_FALSE(Packet.HandleDataTransport(&iMarker, 10, -800));
    EXPECT_EQ(Handler.m_iCalls, 0);
    EXPECT_TRUE(Packet.m_bInTransit);
    EXPECT_TRUE(Packet.HandleDataTransport(&iMarker, 12, 0));
    EXPECT_EQ(Handler.m_iCalls, 1);
    EXPECT_EQ(Handler.m_pBlock, &iMarker);
    EXPECT_EQ(Handler.m_iLength, 12);
    // The handler gets the block, length and result of the last report, so the 0 arrives here and
    // not the earlier -800.
    EXPECT_EQ(Handler.m_iResult, 0);
    EXPECT_FALSE(Packet.m_bInTransit);
    // The pool status goes back to reserved together with the last report and not before.
    EXPECT_EQ(Packet.m_ppsPoolStatus, eppsReserved);
    EXPECT_EQ(Packet.m_iLastSendResult, 0);
    // A report beyond the sends started changes nothing.
    EXPECT_FALSE(Packet.HandleDataTransport(&iMarker, 12, 0));
    EXPECT_EQ(Handler.m_iCalls, 1);
    // A packet outside a pool ignores a return.
    Packet.m_ppsPoolStatus = eppsSendOnce;
    // One send is pending again, so the next report is a last one and returns true, but the status
    // eppsSendOnce has to stay.
    Packet.m_iPendingSends = 1;
    EXPECT_TRUE(Packet.HandleDataTransport(&iMarker, 12, 0));
    EXPECT_EQ(Packet.m_ppsPoolStatus, eppsSendOnce);
}

TEST(BinaryPacketFieldsTest, SendsCompletedTogetherCountAsThatManyReports)
{
    // One call reports several sends at once. The result says whether the last pending send was
    // among them.
    struct SCase
    {
        int32_t iPending;
        int32_t iSends;
        bool bLast;
        int32_t iPendingAfter;
    };
    // Fewer, exactly, and more reports than pending sends; none; a packet with nothing pending.
    const SCase aCases[] = {
        {5, 3, false, 2}, {5, 5, true, 0}, {2, 7, true, 0}, {3, 0, false, 3}, {0, 4, false, 0}};
    for (const SCase& Case : aCases)
    {
        SCOPED_TRACE(testing::Message() << Case.iPending << " pending, " << Case.iSends << " reported");
        SBinaryPacketFields Packet;
        CRecordingHandler Handler;
        Packet.m_pCompletionHandler = &Handler;
        Packet.m_ppsPoolStatus = eppsSendReserved;
        // The flag follows from the count, as it does after the call: in transit while at least
        // one send is pending.
        Packet.m_bInTransit = Case.iPending > 0;
        Packet.m_iPendingSends = Case.iPending;
        int iMarker = 0;
        // More reports than pending sends stop at zero: with 2 pending and 7 reported the count
        // ends at 0, not -5, and the handler is called once. With nothing pending, four reports
        // give false and no call.
        EXPECT_EQ(Packet.HandleDataTransports(&iMarker, 12, 0, Case.iSends), Case.bLast);
        EXPECT_EQ(Packet.m_iPendingSends, Case.iPendingAfter);
        EXPECT_EQ(Handler.m_iCalls, Case.bLast ? 1 : 0);
        EXPECT_EQ(Packet.m_bInTransit, Case.iPendingAfter > 0);
        // The packet goes back to its reserved state just when the last send is done; otherwise it
        // stays marked as sending.
        EXPECT_EQ(Packet.m_ppsPoolStatus, Case.bLast ? eppsReserved : eppsSendReserved);
    }
}

// The media header laid out by hand from the wire layout: magic, type, version, device, channel,
// sequence, flags, payload length, time stamp, then the inline payload.
std::vector<uint8_t> MediaBytes(uint8_t byType, const std::vector<uint8_t>& Payload, uint32_t uiDeclared,
                                bool bInline)
{
    std::vector<uint8_t> Bytes = {'T', 'V', 'X', byType, 2};
    // Writes the low byte first: 0x11223344 in four bytes becomes 44 33 22 11.
    auto Put = [&](uint64_t uiValue, int iWidth)
    {
        for (int i = 0; i < iWidth; ++i)
        {
            Bytes.push_back(static_cast<uint8_t>(uiValue >> (8 * i)));
        }
    };
    // These fixed values have to match the members that the test of all media types sets and reads
    // back. The channel with all bits set and the sequence with its top bit set would show a
    // mistake in sign or width.
    Put(0x11223344, 4);
    Put(0xFFFFFFFF, 4);
    Put(0x80000001, 4);
    Put(0x5A, 4);
    // The declared length is passed separately from the payload, so that a test can declare more
    // bytes than there are.
    Put(uiDeclared, 4);
    Put(0x0102030405060708ull, 8);
    // Without the inline payload the result is the bare 33-byte header, which still declares the
    // payload's length.
    if (bInline)
    {
        Bytes.insert(Bytes.end(), Payload.begin(), Payload.end());
    }
    return Bytes;
}

// Every media type, built and parsed at payload lengths round the ends of a pool entry's buffer,
// inline and kept outside, against the layout written out by hand; and the parse's answers to
// packets cut short, too long and declaring more than the bytes hold.
TEST(BinaryPacketFieldsTest, EveryMediaTypeBuildsAndParsesItsFixedHeader)
{
    const uint8_t abyMediaTypes[] = {1, 2, 21, 39, 42, 50, 52, 63, 64, 68};
    for (uint8_t byType : abyMediaTypes)
    {
        // With the 33-byte header, 1567 bytes of payload make a packet of 1600 bytes and 1568 make
        // one of 1601.
        for (size_t uLength : {size_t{0}, size_t{1}, size_t{1400}, size_t{1567}, size_t{1568}, size_t{4000}})
        {
            for (bool bInline : {true, false})
            {
                SCOPED_TRACE(testing::Message() << "type " << int(byType) << ", payload " << uLength
                                                << (bInline ? ", inline" : ", outside"));
                std::vector<uint8_t> Payload(uLength);
                for (size_t i = 0; i < uLength; ++i)
                {
                    // The pattern depends on the position and the type, so shifted bytes or those
                    // of another packet do not match.
                    Payload[i] = static_cast<uint8_t>(i * 7 + byType);
                }
                SBinaryPacketFields Packet;
                Packet.m_bptPacketType = static_cast<EBinaryPacketType>(byType);
                Packet.m_uiDeviceId = 0x11223344;
                Packet.m_uiChannelIndex = 0xFFFFFFFF;
                Packet.m_uiSequenceNumber = 0x80000001;
                Packet.m_uiFlags = 0x5A;
                Packet.m_ui64Timestamp = 0x0102030405060708ull;
                // An empty payload is given as a null pointer, which the builder has to accept
                // when the length is 0.
                Packet.m_pPayloadPtr = Payload.empty() ? nullptr : Payload.data();
                Packet.m_iPayloadLength = static_cast<int32_t>(uLength);
                Packet.m_bPayloadInline = bInline;
                ASSERT_TRUE(Packet.CreatePacketFromInfo());
                EXPECT_TRUE(Packet.m_bValid);
                const std::vector<uint8_t> Expected =
                    MediaBytes(byType, Payload, static_cast<uint32_t>(uLength), bInline);
                ASSERT_EQ(Packet.m_iPacketLength, static_cast<int32_t>(Expected.size()));
                EXPECT_EQ(Packet.m_pPacketStart, Packet.m_MemBlock.GetData());
                EXPECT_EQ(ToHex(Packet.m_pPacketStart, Packet.m_iPacketLength),
                          ToHex(Expected.data(), static_cast<int32_t>(Expected.size())));
                // The bytes of an outside payload are not behind the header, so the parsing checks
                // below are made for the inline form.
                if (!bInline)
                {
                    continue;
                }
                // Exactly the packet's bytes, so that the sanitizer sees any read past them.
                std::unique_ptr<uint8_t[]> pBytes(new uint8_t[Expected.size() + 1]);
                std::memcpy(pBytes.get(), Expected.data(), Expected.size());
                SBinaryPacketFields Parsed;
                ASSERT_EQ(Parsed.Parse(pBytes.get(), static_cast<int32_t>(Expected.size())), eppValid);
                EXPECT_TRUE(Parsed.m_bValid);
                EXPECT_EQ(Parsed.m_bptPacketType, byType);
                EXPECT_EQ(Parsed.m_uiDeviceId, 0x11223344u);
                EXPECT_EQ(Parsed.m_uiChannelIndex, 0xFFFFFFFFu);
                EXPECT_EQ(Parsed.m_uiSequenceNumber, 0x80000001u);
                EXPECT_EQ(Parsed.m_uiFlags, 0x5Au);
                EXPECT_EQ(Parsed.m_ui64Timestamp, 0x0102030405060708ull);
                // The payload pointer leads into the caller's buffer, which must therefore outlive
                // the parsed packet or be copied with EnsureOwnBuffer.
                EXPECT_EQ(Parsed.m_pPayloadPtr, pBytes.get() + 33);
                EXPECT_EQ(Parsed.m_iPayloadLength, static_cast<int32_t>(uLength));
                EXPECT_EQ(Parsed.GetHeaderLength(), 33);
                // One byte less hits the header itself when the payload is empty, 32 of 33 bytes.
                // With a payload the header is still whole and the lengths disagree.
                EXPECT_EQ(Parsed.Parse(pBytes.get(), static_cast<int32_t>(Expected.size()) - 1),
                          uLength == 0 ? eppShorterThanHeader : eppPayloadLengthMismatch);
                // The object was valid from the parse before, so a failed parse has to take that
                // back.
                EXPECT_FALSE(Parsed.m_bValid);
                // One extra byte is refused as well: the declared length has to match the rest of
                // the packet exactly.
                std::vector<uint8_t> Longer = Expected;
                Longer.push_back(0);
                EXPECT_EQ(Parsed.Parse(Longer.data(), static_cast<int32_t>(Longer.size())),
                          eppPayloadLengthMismatch);
                // As a signed number this length would be -1, and adding it to the header length
                // would give a small total. It has to be refused as a mismatch.
                std::vector<uint8_t> Huge = MediaBytes(byType, Payload, 0xFFFFFFFF, true);
                EXPECT_EQ(Parsed.Parse(Huge.data(), static_cast<int32_t>(Huge.size())),
                          eppPayloadLengthMismatch);
                EXPECT_EQ(Parsed.Parse(pBytes.get(), 32), eppShorterThanHeader);
            }
        }
    }
}

// A media packet rebuilt from its own bytes (payload already in place after EnsureOwnBuffer)
// keeps its payload; one whose inline payload has no bytes, or whose length is negative, is not
// built and stays invalid.
TEST(BinaryPacketFieldsTest, MediaPacketsRebuildInPlaceAndRefuseAMissingPayload)
{
    std::vector<uint8_t> Payload(300);
    for (size_t i = 0; i < Payload.size(); ++i)
    {
        Payload[i] = static_cast<uint8_t>(i);
    }
    const std::vector<uint8_t> Bytes = MediaBytes(ebptVideo, Payload, 300, true);
    SBinaryPacketFields Packet;
    ASSERT_EQ(Packet.Parse(Bytes.data(), static_cast<int32_t>(Bytes.size())), eppValid);
    // This moves the payload to its final place in the packet's own block. The rebuild below then
    // has its source and target at the same address and must not damage the bytes.
    ASSERT_TRUE(Packet.EnsureOwnBuffer());
    ASSERT_EQ(Packet.m_pPayloadPtr, Packet.m_MemBlock.GetData() + 33);
    Packet.m_uiSequenceNumber = 7;
    ASSERT_TRUE(Packet.CreatePacketFromInfo());
    std::vector<uint8_t> Expected = Bytes;
    // The sequence number starts at byte 13, after the common header, device and channel. It was
    // 0x80000001 and becomes 7, so the other three bytes turn to 0.
    Expected[13] = 7;
    Expected[14] = Expected[15] = Expected[16] = 0;
    EXPECT_EQ(ToHex(Packet.m_pPacketStart, Packet.m_iPacketLength),
              ToHex(Expected.data(), static_cast<int32_t>(Expected.size())));

    SBinaryPacketFields Missing;
    Missing.m_bptPacketType = ebptAudio;
    // Ten bytes are announced but no payload pointer is set, so an inline build has nothing to
    // copy.
    Missing.m_iPayloadLength = 10;
    EXPECT_FALSE(Missing.CreatePacketFromInfo());
    EXPECT_FALSE(Missing.m_bValid);
    Missing.m_bPayloadInline = false; // kept outside, the payload is not read here
    EXPECT_TRUE(Missing.CreatePacketFromInfo());
    EXPECT_EQ(Missing.m_iPacketLength, 33);
    // A negative length is refused even when the payload is kept outside, and the valid flag from
    // the build before is cleared.
    Missing.m_iPayloadLength = -1;
    EXPECT_FALSE(Missing.CreatePacketFromInfo());
    EXPECT_FALSE(Missing.m_bValid);
}

TEST(BinaryPacketFieldsTest, ResetAndHeaderLengths)
{
    SBinaryPacketFields Packet;
    EXPECT_EQ(Packet.m_byVersion, 2);
    EXPECT_TRUE(Packet.m_bPayloadInline);
    Packet.m_bptPacketType = ebptPlaybackVideo;
    Packet.m_IdentifierList = {1, 2, 3};
    // The fixed part is 53 bytes, and three identifiers of four bytes add 12.
    EXPECT_EQ(Packet.GetHeaderLength(), 53 + 12);
    Packet.m_bptPacketType = ebptRequest55;
    Packet.m_iNumberListCount = 2;
    // The three identifiers set above still count, 12 bytes, and two numbers of eight bytes add 16
    // to the fixed 19.
    EXPECT_EQ(Packet.GetHeaderLength(), 19 + 12 + 16);
    Packet.m_bptPacketType = static_cast<EBinaryPacketType>(57);
    // For a type without a known layout the lists are ignored and just the five common bytes
    // remain.
    EXPECT_EQ(Packet.GetHeaderLength(), 5);
    ASSERT_TRUE(Packet.CreatePacketFromInfo()); // an unknown type writes the bare header
    EXPECT_EQ(Packet.m_iPacketLength, 5);

    // The members are moved away from their starting values first, so that the checks below show
    // what the reset does.
    Packet.m_bValid = true;
    Packet.m_bNotifyAfterTransport = true;
    Packet.m_bPayloadInline = false;
    Packet.m_iPayloadLength = 7;
    CRecordingHandler Handler;
    Packet.m_pCompletionHandler = &Handler;
    Packet.ResetPayloadState();
    EXPECT_FALSE(Packet.m_bValid);
    EXPECT_FALSE(Packet.m_bNotifyAfterTransport);
    EXPECT_TRUE(Packet.m_bPayloadInline);
    EXPECT_EQ(Packet.m_iPayloadLength, 0);
    // The reset also drops the completion handler, so a handler has to be set after it, not
    // before.
    EXPECT_EQ(Packet.m_pCompletionHandler, nullptr);
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx

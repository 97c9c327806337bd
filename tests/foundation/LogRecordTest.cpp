// Structured log records: their XML form, their delivery to loggers and the text form of loggers that
// take only text.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/LogRecord.h"
#include "foundation/Logger.h"
#include "foundation/XmlElement.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

// A missing attribute fails the calling test by its name but lets it go on with an empty value.
// The check is an EXPECT because a fatal gtest assertion returns without a value and so does not
// compile in a function that returns one.
std::wstring Attribute(const XmlElement& Element, const wchar_t* wszName)
{
    std::wstring wsValue;
    EXPECT_TRUE(Element.GetAttribute(wszName, wsValue)) << wszName;
    return wsValue;
}

// A logger held by an engine object: keeps the records' texts, or only the plain texts when it does not
// take records itself.
class CRecordingLogger final : public ILogger
{
public:
    CRecordingLogger(int iLevel, bool bTakesRecords)
        : m_iLevel(iLevel)
        , m_bTakesRecords(bTakesRecords)
    {
    }
    // The tests keep this logger on the stack, so the references are not counted and no Release
    // can delete it.
    int32_t AddRef() override { return 1; }
    int32_t Release() override { return 1; }
    int GetLevel() override { return m_iLevel; }
    void Log(int iLevel, const char* szMessage) override { m_Texts.push_back({iLevel, szMessage}); }
    // Drops its text, so a record that arrived this way would leave m_Texts empty and fail the
    // size check in the text logger test.
    void LogFormat(int, const char*, va_list) override {}
    void LogRecord(int iLevel, const SLogRecord& Record) override
    {
        if (!m_bTakesRecords)
        {
            // The base class turns the record into text, which comes back through Log and lands in
            // m_Texts.
            ILogger::LogRecord(iLevel, Record);
            return;
        }
        std::string sText;
        // The text is made during the call, so what is kept does not depend on how long the record
        // lives.
        Record.m_Document.ToUtf8Text(sText);
        m_Records.push_back({iLevel, sText});
    }

    // Only reported through GetLevel. Log and LogRecord here keep whatever reaches them, so a
    // message that is absent was dropped before the logger was called.
    int m_iLevel;
    bool m_bTakesRecords;
    std::vector<std::pair<int, std::string>> m_Texts;
    std::vector<std::pair<int, std::string>> m_Records;
};

TEST(LogRecordTest, RecordHoldsTextAndParametersInOrder)
{
    SLogRecord Record(L"Connection opened");
    Record.AddIntParameter(L"Port", 80);
    Record.AddBoolParameter(L"Secure", false);
    std::wstring wsName;
    ASSERT_TRUE(Record.m_Root.GetName(wsName));
    EXPECT_EQ(wsName, L"tvx:Message");
    EXPECT_EQ(Attribute(Record.m_Root, L"tvx:Text"), L"Connection opened");
    const XmlElement First = Record.m_Root.GetFirstChild();
    ASSERT_TRUE(First.GetName(wsName));
    EXPECT_EQ(wsName, L"tvx:Parameter");
    EXPECT_EQ(Attribute(First, L"tvx:Name"), L"Port");
    EXPECT_EQ(Attribute(First, L"tvx:Value"), L"80");
    const XmlElement Second = First.GetNextSibling();
    EXPECT_EQ(Attribute(Second, L"tvx:Name"), L"Secure");
    EXPECT_EQ(Attribute(Second, L"tvx:Value"), L"False");
    // Asking for the sibling after the last parameter gives an invalid element, which is also what
    // ends the loop in ParameterForms.
    EXPECT_FALSE(Second.GetNextSibling().IsValid());
}

TEST(LogRecordTest, ParameterForms)
{
    SLogRecord Record(std::wstring(L"m"));
    Record.AddStringParameter(L"S", L"wide \xE9");
    Record.AddTextParameter(L"T", L"text");
    // The bytes C3 A9 are the UTF-8 form of U+00E9, so the value must come out as one wide
    // character, and the three bytes E2 82 AC below as U+20AC.
    Record.AddUtf8StringParameter(L"U", std::string("caf\xC3\xA9"));
    Record.AddUtf8TextParameter(L"V", "\xE2\x82\xAC");
    Record.AddBoolParameter(L"B", true);
    Record.AddIntParameter(L"I", -5);
    // This number does not fit in 32 bits, so a value narrowed on the way would show up as a
    // different one.
    Record.AddInt64Parameter(L"L", -9000000000LL);
    Record.AddPointerParameter(L"P", reinterpret_cast<const void*>(uintptr_t(0xABC)));
    Record.AddPointerParameter(L"N", nullptr);
    std::vector<std::wstring> Values;
    for (XmlElement Parameter = Record.m_Root.GetFirstChild(); Parameter.IsValid();
         Parameter = Parameter.GetNextSibling())
        Values.push_back(Attribute(Parameter, L"tvx:Value"));
    // Pointers are written with two hexadecimal digits per byte. With 8-byte pointers that is 16
    // digits: 13 zeros before ABC, and 16 zeros for null.
    const std::wstring wsZeros(sizeof(void*) * 2 - 3, L'0');
    EXPECT_EQ(Values, (std::vector<std::wstring>{L"wide \xE9", L"text", L"caf\xE9", L"\x20AC", L"True", L"-5",
                                                 L"-9000000000", L"0x" + wsZeros + L"ABC",
                                                 L"0x" + std::wstring(sizeof(void*) * 2, L'0')}));
    // Entry 7 is the pointer 0xABC: "0x" and 16 digits make 18 characters with 8-byte pointers.
    EXPECT_LE(Values[7].size(), 20u);
}

TEST(LogRecordTest, RecordsReachLoggersThatTakeThem)
{
    CRecordingLogger Logger(ellWarning, true);
    SLogRecord Record(L"Queue full");
    Record.AddIntParameter(L"Length", 3);
    Record.Send(&Logger, ellError);
    Record.Send(nullptr, ellError); // no logger: nothing happens
    ASSERT_EQ(Logger.m_Records.size(), 1u);
    EXPECT_EQ(Logger.m_Records[0].first, ellError);
    // The whole text is compared, so the order of the attributes and the place of the namespace
    // declaration count too.
    EXPECT_EQ(Logger.m_Records[0].second, "<tvx:Message tvx:Text=\"Queue full\" "
                                          "xmlns:tvx=\"urn:talvex:tvx\"><tvx:Parameter tvx:Name=\"Length\" "
                                          "tvx:Value=\"3\"/></tvx:Message>");

    // Send tests no level; the IfEnabled form does.
    LogMessageText(&Logger, ellDebug, L"always");
    // The logger's lowest level is ellWarning: ellInformation is below it and is dropped, while
    // ellWarning itself passes in the next call.
    LogMessageTextIfEnabled(&Logger, ellInformation, L"dropped");
    LogMessageTextIfEnabled(&Logger, ellWarning, L"kept");
    LogMessageTextIfEnabled(nullptr, ellError, L"nowhere");
    LogMessageText(nullptr, ellError, L"nowhere");
    // The three are "Queue full", "always" and "kept"; the calls without a logger add nothing.
    ASSERT_EQ(Logger.m_Records.size(), 3u);
    EXPECT_NE(Logger.m_Records[1].second.find("tvx:Text=\"always\""), std::string::npos);
    EXPECT_EQ(Logger.m_Records[1].first, ellDebug);
    EXPECT_NE(Logger.m_Records[2].second.find("tvx:Text=\"kept\""), std::string::npos);
}

TEST(LogRecordTest, TextLoggersGetOneLineWithSecretsMasked)
{
    // Refusing records sends them through ILogger::LogRecord, the path on which the masking is
    // checked.
    CRecordingLogger Logger(ellDebug, false);
    SLogRecord Record(L"Login <failed>");
    Record.AddStringParameter(L"User", L"bob");
    Record.AddStringParameter(L"Password", L"hunter2");
    Record.AddStringParameter(L"AccessToken", L"tok-123");
    // "key" is masked in lower case and as a whole name, while "KeyFrames" below keeps its value,
    // so merely beginning with that word must not be enough.
    Record.AddStringParameter(L"key", L"k-1");
    Record.AddStringParameter(L"KeyFrames", L"12");
    Record.AddStringParameter(L"SMSCommandAuthCode", L"4321");
    Record.AddStringParameter(L"Pin", L"0000");
    Record.AddStringParameter(L"PassPhrase", L"open sesame");
    Record.Send(&Logger, ellWarning);
    ASSERT_EQ(Logger.m_Texts.size(), 1u);
    const std::string& sLine = Logger.m_Texts[0].second;
    EXPECT_EQ(sLine, "<tvx:Message tvx:Text=\"Login &lt;failed&gt;\" xmlns:tvx=\"urn:talvex:tvx\">"
                     "<tvx:Parameter tvx:Name=\"User\" tvx:Value=\"bob\"/>"
                     "<tvx:Parameter tvx:Name=\"Password\" tvx:Value=\"***\"/>"
                     "<tvx:Parameter tvx:Name=\"AccessToken\" tvx:Value=\"***\"/>"
                     "<tvx:Parameter tvx:Name=\"key\" tvx:Value=\"***\"/>"
                     "<tvx:Parameter tvx:Name=\"KeyFrames\" tvx:Value=\"12\"/>"
                     "<tvx:Parameter tvx:Name=\"SMSCommandAuthCode\" tvx:Value=\"***\"/>"
                     "<tvx:Parameter tvx:Name=\"Pin\" tvx:Value=\"***\"/>"
                     "<tvx:Parameter tvx:Name=\"PassPhrase\" tvx:Value=\"***\"/></tvx:Message>");
    // The record itself is left as it was.
    EXPECT_EQ(Attribute(Record.m_Root.GetFirstChild().GetNextSibling(), L"tvx:Value"), L"hunter2");
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx

// Structured log records: a small XML document "tvx:Message" whose attribute "tvx:Text" carries the
// message and whose "tvx:Parameter" children (attributes "tvx:Name" and "tvx:Value") carry named values
// in the order they were added.
//
// Contract: engine objects that hold a logger test IsLogLevelEnabled first and build a record only when
// it is true; SLogRecord::Send then hands the record to ILogger::LogRecord without testing the level
// again, and does nothing without a logger. A logger that does not take records itself receives them as
// one line of XML text through ILogger::Log (FormatLogRecordText), with the values of secrets masked
// (IsSecretXmlName: parameters named like a password, PIN, key or token, and attributes so named).
//
// Threads: a record is built on the caller's stack and never shared; loggers take it on whatever thread
// logs.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/Logger.h"
#include "foundation/XmlDocument.h"
#include "foundation/XmlElement.h"

namespace tvx
{

class ILogger;

struct SLogRecord
{
    explicit SLogRecord(const wchar_t* wszText);
    explicit SLogRecord(const std::wstring& wsText);
    ~SLogRecord() = default;
    SLogRecord(const SLogRecord&) = delete;
    SLogRecord& operator=(const SLogRecord&) = delete;

    void AddStringParameter(const wchar_t* wszName, const std::wstring& wsValue);
    void AddTextParameter(const wchar_t* wszName, const wchar_t* wszValue);
    void AddUtf8StringParameter(const wchar_t* wszName, const std::string& sValue);
    void AddUtf8TextParameter(const wchar_t* wszName, const char* szValue);
    void AddBoolParameter(const wchar_t* wszName, bool bValue);
    void AddIntParameter(const wchar_t* wszName, int32_t iValue);
    void AddInt64Parameter(const wchar_t* wszName, int64_t iValue);
    // "0x" and the address in upper-case hex digits, at most 20 characters.
    void AddPointerParameter(const wchar_t* wszName, const void* pAddress);

    // ILogger::LogRecord when the logger is not null; no level test.
    void Send(ILogger* pLogger, int iLevel) const;

    XmlDocument m_Document;
    XmlElement m_Root;
};

// Builds a record with the text and sends it (no level test).
void LogMessageText(ILogger* pLogger, int iLevel, const wchar_t* wszText);
// LogMessageText only when IsLogLevelEnabled holds.
void LogMessageTextIfEnabled(ILogger* pLogger, int iLevel, const wchar_t* wszText);

// The guarded form of a record with parameters: only when IsLogLevelEnabled holds is the record built,
// filled by Fill (called with the SLogRecord) and sent.
template <typename TText, typename FFill>
void LogRecordIfEnabled(ILogger* pLogger, int iLevel, const TText& Text, FFill&& Fill)
{
    if (!IsLogLevelEnabled(pLogger, iLevel))
    {
        return;
    }
    SLogRecord Record(Text);
    Fill(Record);
    Record.Send(pLogger, iLevel);
}

// The record as one line of UTF-8 XML with the values of secrets masked, for loggers that record
// text; never the record's text in clear.
std::string FormatLogRecordText(const SLogRecord& Record);

} // namespace tvx

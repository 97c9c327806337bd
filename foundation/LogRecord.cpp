/*
 * Builds a log message as a small XML tree and hands it to a logger, either as the record itself
 * or as one line of masked text. The typed add methods turn their values into text and pass it to
 * the string or text form, which appends one child to the root. The constructor must therefore
 * have made the root first. Sending leaves the record unchanged.
 */
#include "foundation/LogRecord.h"

#include <cinttypes>
#include <cstdio>

#include "foundation/Logger.h"
#include "foundation/TextUtilities.h"
#include "foundation/XmlValueTree.h"

namespace tvx
{

namespace
{

const wchar_t ROOT_NAME[] = L"tvx:Message";
const wchar_t TEXT_NAME[] = L"tvx:Text";
const wchar_t PARAMETER_NAME[] = L"tvx:Parameter";
const wchar_t PARAMETER_NAME_ATTRIBUTE[] = L"tvx:Name";
const wchar_t PARAMETER_VALUE_ATTRIBUTE[] = L"tvx:Value";

} // namespace

SLogRecord::SLogRecord(const wchar_t* wszText)
{
    m_Root = m_Document.CreateRoot(ROOT_NAME, TVX_NAMESPACE_URI);
    m_Root.SetAttributeFromCString(TEXT_NAME, nullptr, wszText);
}

SLogRecord::SLogRecord(const std::wstring& wsText)
    : SLogRecord(wsText.c_str())
{
}

void SLogRecord::AddStringParameter(const wchar_t* wszName, const std::wstring& wsValue)
{
    // Each call appends a new child, so a name added twice appears twice rather than replacing the
    // earlier value.
    const XmlElement Parameter = m_Root.AddChild(PARAMETER_NAME, TVX_NAMESPACE_URI);
    Parameter.SetAttributeFromCString(PARAMETER_NAME_ATTRIBUTE, nullptr, wszName);
    Parameter.SetAttribute(PARAMETER_VALUE_ATTRIBUTE, nullptr, wsValue);
}

void SLogRecord::AddTextParameter(const wchar_t* wszName, const wchar_t* wszValue)
{
    const XmlElement Parameter = m_Root.AddChild(PARAMETER_NAME, TVX_NAMESPACE_URI);
    Parameter.SetAttributeFromCString(PARAMETER_NAME_ATTRIBUTE, nullptr, wszName);
    Parameter.SetAttributeFromCString(PARAMETER_VALUE_ATTRIBUTE, nullptr, wszValue);
}

void SLogRecord::AddUtf8StringParameter(const wchar_t* wszName, const std::string& sValue)
{
    AddStringParameter(wszName, Utf8ToWide(sValue));
}

void SLogRecord::AddUtf8TextParameter(const wchar_t* wszName, const char* szValue)
{
    // A null pointer must be caught here, since constructing a std::string from null is undefined;
    // it is recorded as an empty value.
    AddStringParameter(wszName, szValue == nullptr ? std::wstring() : Utf8ToWide(std::string(szValue)));
}

void SLogRecord::AddBoolParameter(const wchar_t* wszName, bool bValue)
{
    AddTextParameter(wszName, BoolToStringW(bValue));
}

void SLogRecord::AddIntParameter(const wchar_t* wszName, int32_t iValue)
{
    AddStringParameter(wszName, IntToStringW(iValue));
}

void SLogRecord::AddInt64Parameter(const wchar_t* wszName, int64_t iValue)
{
    AddStringParameter(wszName, Int64ToStringW(iValue));
}

void SLogRecord::AddPointerParameter(const wchar_t* wszName, const void* pAddress)
{
    // The address as the original's "0x%p" showed it: zero-padded upper-case digits of the pointer width.
    wchar_t wszValue[20];
    const uintptr_t uiAddress = reinterpret_cast<uintptr_t>(pAddress);
    // Two hex digits per byte: 16 for a 64-bit pointer, so prefix, digits and terminator take 19
    // of the 20 places.
    const int iDigits = static_cast<int>(sizeof(uintptr_t) * 2);
    wszValue[0] = L'0';
    wszValue[1] = L'x';
    for (int i = 0; i < iDigits; ++i)
    {
        // Highest digit first: with 16 digits the shift runs from 60 down to 0. A nibble of 11
        // becomes 'A' + 1, which is 'B'.
        const unsigned uiNibble = static_cast<unsigned>((uiAddress >> (4 * (iDigits - 1 - i))) & 0xF);
        wszValue[2 + i] = static_cast<wchar_t>(uiNibble < 10 ? L'0' + uiNibble : L'A' + uiNibble - 10);
    }
    wszValue[2 + iDigits] = 0;
    AddTextParameter(wszName, wszValue);
}

void SLogRecord::Send(ILogger* pLogger, int iLevel) const
{
    if (pLogger != nullptr)
        pLogger->LogRecord(iLevel, *this);
}

void LogMessageText(ILogger* pLogger, int iLevel, const wchar_t* wszText)
{
    const SLogRecord Record(wszText);
    Record.Send(pLogger, iLevel);
}

void LogMessageTextIfEnabled(ILogger* pLogger, int iLevel, const wchar_t* wszText)
{
    // Tested before the record is built, so a disabled level costs no XML tree.
    if (IsLogLevelEnabled(pLogger, iLevel))
        LogMessageText(pLogger, iLevel, wszText);
}

std::string FormatLogRecordText(const SLogRecord& Record)
{
    // Masked while it is written, straight from the tree: the record itself stays as it was, and no
    // path leads to its text in clear.
    std::string sText;
    const CXMLValueTree* pTree = Record.m_Document.GetTree();
    // On failure the assignment replaces whatever was already written to sText, so a partial line
    // is never returned.
    if (pTree == nullptr || !pTree->ToLoggableUtf8(sText))
        sText = "(record not shown)";
    return sText;
}

void LogRecordAsText(ILogger* pLogger, int iLevel, const SLogRecord& Record)
{
    // Checked first because formatting walks the whole tree, which would be wasted without a
    // logger.
    if (pLogger == nullptr)
        return;
    const std::string sText = FormatLogRecordText(Record);
    pLogger->Log(iLevel, sText.c_str());
}

} // namespace tvx

// Looking up what a recording logger kept by a record's text. A log record writes its text in
// double quotes, so a text is matched only as a whole ("Connection" does not match "Connection
// Ending"). Safe from any thread, like the logger's Messages.
#pragma once

#include <string>

#include "tests/foundation/RecordingLogger.h"

namespace tvx::test
{

// Whether a kept message is the record of that text, also holds szAlso (when given) and was
// written at iLevel (when not negative).
inline bool IsLoggedRecord(const CRecordingLogger::SMessage& Message, const std::string& Text,
                           const char* szAlso = nullptr, int iLevel = -1)
{
    return Message.m_sText.find("\"" + Text + "\"") != std::string::npos &&
           (szAlso == nullptr || Message.m_sText.find(szAlso) != std::string::npos) &&
           (iLevel < 0 || Message.m_iLevel == iLevel);
}

// How many records of that text the logger kept (see IsLoggedRecord).
inline int CountLogged(CRecordingLogger& Logger, const std::string& Text, const char* szAlso = nullptr,
                       int iLevel = -1)
{
    int iCount = 0;
    for (const auto& Message : Logger.Messages())
    {
        if (IsLoggedRecord(Message, Text, szAlso, iLevel))
        {
            ++iCount;
        }
    }
    return iCount;
}

// The whole text of the last record of that text, empty when there is none.
inline std::string LastLogged(CRecordingLogger& Logger, const std::string& Text)
{
    std::string Found;
    for (const auto& Message : Logger.Messages())
    {
        if (IsLoggedRecord(Message, Text))
        {
            Found = Message.m_sText;
        }
    }
    return Found;
}

} // namespace tvx::test

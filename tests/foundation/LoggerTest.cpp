/*
 * Checks the functions that log through an ILogger pointer: what they do without a logger, which
 * levels and texts they let through, and how the process-wide logger is held. The tests that need
 * a logger create their own recording one and compare what its Messages returns. The process-wide
 * logger is shared by the tests, so the one that sets it must also clear it, because another
 * expects it to be null.
 */
#include <gtest/gtest.h>
#include <string>

#include "RecordingLogger.h"
#include "foundation/Logger.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

TEST(Logger, WithoutALoggerNothingIsEnabled)
{
    for (int iLevel = ellDebug; iLevel <= ellError; ++iLevel)
    {
        EXPECT_FALSE(IsLogLevelEnabled(nullptr, iLevel));
    }
    LogText(nullptr, ellError, "dropped");
    LogFormatted(nullptr, ellError, "dropped %d", 1);
    EXPECT_EQ(GetProcessLogger(), nullptr);
}

TEST(Logger, LevelsBelowTheLoggersLowestAreDropped)
{
    CStickyPtr<CRecordingLoggerObject> pLogger(new CRecordingLoggerObject(ellWarning));
    EXPECT_FALSE(IsLogLevelEnabled(pLogger.Get(), ellDebug));
    EXPECT_FALSE(IsLogLevelEnabled(pLogger.Get(), ellInformation));
    EXPECT_TRUE(IsLogLevelEnabled(pLogger.Get(), ellWarning));
    EXPECT_TRUE(IsLogLevelEnabled(pLogger.Get(), ellError));
    for (int iLevel = ellDebug; iLevel <= ellError; ++iLevel)
    {
        LogText(pLogger.Get(), iLevel, "text");
        LogFormatted(pLogger.Get(), iLevel, "formatted %d", iLevel);
    }
    const auto Messages = pLogger->Messages();
    // Two of the four levels pass, with two calls each: the plain text at index 0, "formatted 2"
    // at 1, then the same pair for ellError at 2 and 3.
    ASSERT_EQ(Messages.size(), 4u);
    EXPECT_EQ(Messages[0].m_iLevel, ellWarning);
    EXPECT_EQ(Messages[1].m_sText, "formatted 2");
    EXPECT_EQ(Messages[3].m_iLevel, ellError);
    EXPECT_EQ(Messages[3].m_sText, "formatted 3");
}

TEST(Logger, FormattedTextsThatDoNotFitOrAreEmptyAreDropped)
{
    CStickyPtr<CRecordingLoggerObject> pLogger(new CRecordingLoggerObject(ellDebug));
    // The limit lies between 4095 characters, which are kept whole, and 4096, which are dropped
    // and not cut short. With the empty text dropped as well, five calls leave two messages.
    const std::string Long(5000, 'x');
    LogFormatted(pLogger.Get(), ellError, "%s", Long.c_str());
    LogFormatted(pLogger.Get(), ellError, "%s", Long.substr(0, 4096).c_str());
    LogFormatted(pLogger.Get(), ellError, "%s", "");
    const std::string Fits(4095, 'y');
    LogFormatted(pLogger.Get(), ellError, "%s", Fits.c_str());
    // Wide arguments become UTF-8 whatever the process locale is.
    LogFormatted(pLogger.Get(), ellError, "%ls", L"Gr\u00FC\u00DFe");
    const auto Messages = pLogger->Messages();
    ASSERT_EQ(Messages.size(), 2u);
    EXPECT_EQ(Messages[0].m_sText, Fits);
    // The literal is split before the "e" because that letter is a hexadecimal digit and would be
    // read as part of the \x9F escape.
    EXPECT_EQ(Messages[1].m_sText, "Gr\xC3\xBC\xC3\x9F"
                                   "e");
}

TEST(Logger, TheProcessLoggerHoldsAReference)
{
    CStickyPtr<CRecordingLoggerObject> pLogger(new CRecordingLoggerObject(ellDebug));
    SetProcessLogger(pLogger.Get());
    EXPECT_EQ(GetProcessLogger(), pLogger.Get());
    // Our holder plus the process-wide one.
    EXPECT_EQ(pLogger->AddRef(), 3);
    // Takes back the reference added only to read the count. Without this the second reading would
    // be 3 and not 2.
    pLogger->Release();
    SetProcessLogger(nullptr);
    EXPECT_EQ(GetProcessLogger(), nullptr);
    EXPECT_EQ(pLogger->AddRef(), 2);
    pLogger->Release();
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx

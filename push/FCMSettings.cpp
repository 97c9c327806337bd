/*
 * Reads push settings from a text file and keeps them for the process. LoadFile checks the open
 * file, passes its text to Parse, and calls Set only when both succeed, so the stored values
 * change as a whole or not at all. Readers call Get and work on their own copy, which later
 * changes do not reach.
 */
#include "push/FCMSettings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

namespace tvx
{

namespace
{

// A settings file is a few lines; anything larger is not one.
constexpr off_t MAX_SETTINGS_FILE_SIZE = 1 << 20;
// Pings at most every 10 ms and at least once a day.
constexpr int64_t MIN_PING_PERIOD_MS = 10;
// One day: 24 * 60 * 60 * 1000 milliseconds.
constexpr int64_t MAX_PING_PERIOD_MS = 86400000;

// Accepts decimal digits only, so signs and blanks are refused. iValue is written only on success.
bool ParseInt64(const std::string& Text, int64_t iLowest, int64_t iHighest, int64_t& iValue)
{
    if (Text.empty())
    {
        return false;
    }
    int64_t iResult = 0;
    for (const char c : Text)
    {
        // The limit is tested before multiplying, so iResult cannot overflow even when iHighest is
        // INT64_MAX. With iHighest 65535 and the text "65536", iResult is 6553 at the last digit
        // and (65535 - 6) / 10 is 6552, so it is refused; for "65535" the bound is 6553 and it
        // passes.
        if (c < '0' || c > '9' || iResult > (iHighest - (c - '0')) / 10)
        {
            return false;
        }
        iResult = iResult * 10 + (c - '0');
    }
    if (iResult < iLowest)
    {
        return false;
    }
    iValue = iResult;
    return true;
}

} // namespace

CFCMSettings& CFCMSettings::GetInstance()
{
    // Built on the first call; C++ guarantees that this happens once even when several threads
    // arrive together.
    static CFCMSettings Instance;
    return Instance;
}

bool CFCMSettings::Parse(const std::string& Text, SFCMSettingsValues& Values, std::string& Error)
{
    // Starts from the defaults, so a setting missing from the text returns to its default and does
    // not keep its current value. A repeated setting takes the last value, while application lines
    // add up.
    SFCMSettingsValues Parsed;
    std::istringstream Lines(Text);
    std::string Line;
    int iLine = 0;
    while (std::getline(Lines, Line))
    {
        ++iLine;
        // getline removes only the line feed, so a file with CRLF line ends still has the carriage
        // return here.
        if (!Line.empty() && Line.back() == '\r')
        {
            Line.pop_back();
        }
        std::istringstream Words(Line);
        std::string Name;
        // Reading a word skips leading blanks, so blank lines and indented comments are passed
        // over. A '#' after a value is an ordinary word: "port 5235 # test" has three values and
        // is refused.
        if (!(Words >> Name) || Name[0] == '#')
        {
            continue;
        }
        std::vector<std::string> Arguments;
        for (std::string Word; Words >> Word;)
        {
            Arguments.push_back(Word);
        }
        const std::string Where = "line " + std::to_string(iLine) + ": ";
        // An unknown name also expects one value, so with two it fails on the count before it is
        // reported as unknown.
        const size_t uExpected = Name == "application" ? 3 : 1;
        if (Arguments.size() != uExpected)
        {
            // The message gives the setting's name and the counts but not the values, as an
            // application line contains a server key.
            Error = Where + "\"" + Name + "\" takes " + std::to_string(uExpected) + " value(s)";
            return false;
        }
        if (Name == "host")
        {
            Parsed.m_Host = Arguments[0];
        }
        else if (Name == "port")
        {
            int64_t iPort = 0;
            if (!ParseInt64(Arguments[0], 1, 65535, iPort))
            {
                Error = Where + "bad port";
                return false;
            }
            Parsed.m_iPort = static_cast<int>(iPort);
        }
        else if (Name == "domain")
        {
            Parsed.m_Domain = Arguments[0];
        }
        else if (Name == "roots")
        {
            Parsed.m_RootsFile = Arguments[0];
        }
        else if (Name == "devices-file")
        {
            Parsed.m_DevicesFile = Arguments[0];
        }
        else if (Name == "ping-period-ms")
        {
            if (!ParseInt64(Arguments[0], MIN_PING_PERIOD_MS, MAX_PING_PERIOD_MS,
                            Parsed.m_iPingPeriodMilliseconds))
            {
                Error = Where + "bad ping period";
                return false;
            }
        }
        else if (Name == "application")
        {
            SFCMApplicationParameters Application;
            if (!ParseInt64(Arguments[0], 1, INT64_MAX, Application.m_i64SenderID))
            {
                Error = Where + "bad sender id";
                return false;
            }
            Application.m_ApplicationName = Arguments[1];
            Application.m_ServerKey = Arguments[2];
            Parsed.m_Applications.push_back(std::move(Application));
        }
        else
        {
            Error = Where + "unknown setting \"" + Name + "\"";
            return false;
        }
    }
    // Reached only when every line was accepted; each error return above leaves Values untouched.
    Values = std::move(Parsed);
    return true;
}

bool CFCMSettings::LoadFile(const std::string& Path, std::string& Error)
{
    const int iFile = open(Path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (iFile < 0)
    {
        Error = Path + ": " + std::strerror(errno);
        return false;
    }
    struct stat Status = {};
    std::string Text;
    // The checks use the open descriptor, not the path, so they apply to the same file that is
    // then read, even if the path is replaced meanwhile.
    bool bGood = fstat(iFile, &Status) == 0;
    if (!bGood || !S_ISREG(Status.st_mode))
    {
        Error = Path + ": not a regular file";
        bGood = false;
    }
    else if ((Status.st_mode & (S_IRWXG | S_IRWXO)) != 0)
    {
        Error = Path + ": holds server keys and must be readable by its owner only (mode 0600)";
        bGood = false;
    }
    else if (Status.st_size > MAX_SETTINGS_FILE_SIZE)
    {
        Error = Path + ": too large for a settings file";
        bGood = false;
    }
    else
    {
        Text.resize(static_cast<size_t>(Status.st_size));
        size_t uRead = 0;
        // read may return less than asked, so the loop goes on from uRead; the resize after it
        // cuts off the part that was not filled.
        while (uRead < Text.size())
        {
            const ssize_t iCount = read(iFile, Text.data() + uRead, Text.size() - uRead);
            if (iCount <= 0)
            {
                break;
            }
            uRead += static_cast<size_t>(iCount);
        }
        Text.resize(uRead);
    }
    close(iFile);
    SFCMSettingsValues Values;
    if (!bGood || !Parse(Text, Values, Error))
    {
        // The file checks already put the path in Error, so it is added only to messages from
        // Parse.
        if (bGood)
        {
            Error = Path + ": " + Error;
        }
        return false;
    }
    Set(Values);
    return true;
}

void CFCMSettings::Set(const SFCMSettingsValues& Values)
{
    std::lock_guard<std::mutex> Guard(m_Mutex);
    m_Values = Values;
}

// Returns a copy made under the mutex, so the caller can use it without a lock while another
// thread calls Set.
SFCMSettingsValues CFCMSettings::Get() const
{
    std::lock_guard<std::mutex> Guard(m_Mutex);
    return m_Values;
}

} // namespace tvx

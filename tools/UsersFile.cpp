/*
 * Parses a line-based list of users, devices and access levels in two passes. The first cuts the
 * text into lines, each line into words and the words into an SEntry, collecting the entries in a
 * vector and their keys in a set that exposes duplicates. The second hands the entries to the
 * table and starts only once every line has been accepted, so a refused line leaves the table as
 * it was. The line parsers return false with a Reason, to which LoadText adds the file name and
 * line number. Secrets held in the entries are overwritten on both ways out.
 */
#include "UsersFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include "PrivateFile.h"
#include "foundation/Md5.h"
#include "foundation/Utf8.h"
#include "manager/MessagingProtocolManagement.h"
#include "manager/monitors/AccessRightsTable.h"

namespace tvx
{

namespace
{

// Both bounds are inclusive. The message in ParseEntry spells them out as 1 and 8, so a change
// here needs the same change there.
constexpr int32_t LOWEST_LEVEL = 1;
constexpr int32_t HIGHEST_LEVEL = 8;
// An MD5 digest has 16 bytes, each written as two hexadecimal digits.
constexpr size_t DIGEST_LENGTH = 32;

enum class EEntryKind
{
    User,
    UserDigest,
    Device,
    DeviceDigest,
    UserLevel,
    DeviceLevel,
    UserDeviceLevel,
};

// One parsed line, kept until the whole text has passed. The kind tells which fields count: a
// UserLevel entry fills the name and the level and leaves the device at 0, a number that
// ParseEntry accepts for no device.
struct SEntry
{
    EEntryKind m_eKind = EEntryKind::User;
    std::wstring m_wsName;
    // The password or the digest, by kind.
    std::wstring m_wsSecret;
    int32_t m_iDeviceID = 0;
    int32_t m_iLevel = 0;
};

// Splits a line into words; false with the reason for an unclosed quote, a bad escape or a
// control character.
bool SplitWords(const std::string& Line, std::vector<std::string>& Words, std::string& Reason)
{
    size_t i = 0;
    while (i < Line.size())
    {
        const unsigned char c = static_cast<unsigned char>(Line[i]);
        if (c == ' ' || c == '\t')
        {
            ++i;
            continue;
        }
        std::string Word;
        // A quote opens a quoted word only as the word's first character; in ab"c it is an
        // ordinary character. An empty pair of quotes still yields a word, which counts towards
        // the number an entry takes.
        if (c == '"')
        {
            ++i;
            bool bClosed = false;
            while (i < Line.size())
            {
                const char d = Line[i++];
                if (d == '"')
                {
                    bClosed = true;
                    break;
                }
                if (d == '\\')
                {
                    // The size test comes first because the backslash may be the last character of
                    // the line. The escaped character is then appended without passing the
                    // closing-quote test above, so a\"b in quotes gives a"b.
                    if (i >= Line.size() || (Line[i] != '"' && Line[i] != '\\'))
                    {
                        Reason = "a backslash in quotes must be followed by \" or \\";
                        return false;
                    }
                    Word += Line[i++];
                    continue;
                }
                Word += d;
            }
            if (!bClosed)
            {
                Reason = "unclosed quote";
                return false;
            }
            if (i < Line.size() && Line[i] != ' ' && Line[i] != '\t')
            {
                Reason = "a quoted word must end at a space";
                return false;
            }
        }
        else
        {
            while (i < Line.size() && Line[i] != ' ' && Line[i] != '\t')
                Word += Line[i++];
        }
        // A tab separates words outside quotes, but inside them it reaches this check and is
        // refused. The unsigned cast matters for UTF-8: where char is signed, bytes from 0x80 up
        // would be negative and count as below 0x20.
        for (const char d : Word)
        {
            const unsigned char u = static_cast<unsigned char>(d);
            if (u < 0x20 || u == 0x7F)
            {
                Reason = "control character";
                return false;
            }
        }
        Words.push_back(std::move(Word));
    }
    return true;
}

bool ToWide(const std::string& Word, std::wstring& Wide)
{
    ptrdiff_t iBad = -1;
    Utf8ToWideChecked(Word.data(), Word.size(), Wide, &iBad);
    // A sequence cut off at the end is dropped quietly by the decoder: the round trip shows it.
    return iBad < 0 && WideToUtf8(Wide) == Word;
}

// Takes decimal digits only, so a sign or a space fails. iValue is written only on success.
bool ParseNumber(const std::string& Word, int64_t iLowest, int64_t iHighest, int32_t& iValue)
{
    // Ten digits are enough for 2147483647, and even 9999999999 fits the 64-bit sum, so the loop
    // cannot overflow. For a device, 2147483648 gets past this line and is stopped by the range
    // test.
    if (Word.empty() || Word.size() > 10)
        return false;
    int64_t iNumber = 0;
    for (const char c : Word)
    {
        if (c < '0' || c > '9')
            return false;
        iNumber = iNumber * 10 + (c - '0');
    }
    if (iNumber < iLowest || iNumber > iHighest)
        return false;
    iValue = static_cast<int32_t>(iNumber);
    return true;
}

// Folds the digits to upper case, so 9e and 9E reach the table as the same text. After a bad
// digit, Digest holds the digits before it and is of use only when the result is true.
bool ParseDigest(const std::string& Word, std::wstring& Digest)
{
    if (Word.size() != DIGEST_LENGTH)
        return false;
    Digest.clear();
    for (const char c : Word)
    {
        if (c >= '0' && c <= '9')
            Digest += static_cast<wchar_t>(c);
        else if (c >= 'a' && c <= 'f')
            Digest += static_cast<wchar_t>(c - 'a' + 'A');
        else if (c >= 'A' && c <= 'F')
            Digest += static_cast<wchar_t>(c);
        else
            return false;
    }
    return true;
}

// One line's entry; false with the reason.
bool ParseEntry(const std::vector<std::string>& Words, SEntry& Entry, std::string& Reason)
{
    const std::string& Kind = Words[0];
    auto Name = [&](size_t i)
    {
        if (Words[i].empty() || !ToWide(Words[i], Entry.m_wsName))
        {
            Reason = Words[i].empty() ? "empty user name" : "user name is no valid UTF-8";
            return false;
        }
        // The web pages' Logout button sends this name: it logs out, so nobody may hold it.
        if (Entry.m_wsName == tvx::CMessagingProtocolManagement::LOGOUT_USER_NAME)
        {
            Reason = "user name is reserved for logging out";
            return false;
        }
        return true;
    };
    auto Device = [&](size_t i)
    {
        if (!ParseNumber(Words[i], 1, INT32_MAX, Entry.m_iDeviceID))
        {
            Reason = "device identifier must be a number from 1 to 2147483647";
            return false;
        }
        return true;
    };
    auto Level = [&](size_t i)
    {
        if (!ParseNumber(Words[i], LOWEST_LEVEL, HIGHEST_LEVEL, Entry.m_iLevel))
        {
            Reason = "level must be a number from 1 to 8";
            return false;
        }
        return true;
    };
    // Reads the keyword at i and the secret at i + 1, and lets the keyword choose between the two
    // kinds.
    auto Secret = [&](size_t i, EEntryKind ePlain, EEntryKind eDigest)
    {
        if (Words[i] == "password")
        {
            Entry.m_eKind = ePlain;
            if (!ToWide(Words[i + 1], Entry.m_wsSecret))
            {
                Reason = "password is no valid UTF-8";
                return false;
            }
            return true;
        }
        if (Words[i] == "digest")
        {
            Entry.m_eKind = eDigest;
            if (!ParseDigest(Words[i + 1], Entry.m_wsSecret))
            {
                Reason = "digest must be 32 hexadecimal digits";
                return false;
            }
            return true;
        }
        Reason = "expected \"password\" or \"digest\" after the " + Kind;
        return false;
    };
    // n includes the first word while the message leaves it out: "user ann password" has three
    // words against n = 4 and is reported as taking 3 words, found 2.
    auto Count = [&](size_t n)
    {
        if (Words.size() != n)
        {
            Reason = "\"" + Kind + "\" takes " + std::to_string(n - 1) + " words, found " +
                     std::to_string(Words.size() - 1);
            return false;
        }
        return true;
    };

    // Count must come first, here and below: the other checks index Words without testing its
    // size.
    if (Kind == "user")
        return Count(4) && Name(1) && Secret(2, EEntryKind::User, EEntryKind::UserDigest);
    if (Kind == "device")
        return Count(4) && Device(1) && Secret(2, EEntryKind::Device, EEntryKind::DeviceDigest);
    if (Kind == "user-level")
    {
        Entry.m_eKind = EEntryKind::UserLevel;
        return Count(3) && Name(1) && Level(2);
    }
    if (Kind == "device-level")
    {
        Entry.m_eKind = EEntryKind::DeviceLevel;
        return Count(3) && Device(1) && Level(2);
    }
    if (Kind == "user-device-level")
    {
        Entry.m_eKind = EEntryKind::UserDeviceLevel;
        return Count(4) && Name(1) && Device(2) && Level(3);
    }
    // The first word may be a password written on the wrong line: it is never repeated.
    Reason = "unknown entry (expected user, device, user-level, device-level or user-device-level)";
    return false;
}

// The key under which an entry may appear once; entries of one family share its first part.
std::pair<int, std::wstring> UniqueKey(const SEntry& Entry)
{
    switch (Entry.m_eKind)
    {
        case EEntryKind::User:
        case EEntryKind::UserDigest:
            return {0, Entry.m_wsName};
        case EEntryKind::Device:
        case EEntryKind::DeviceDigest:
            // Built from the parsed number and not from the word, so 7 and 007 are the same
            // device.
            return {1, std::to_wstring(Entry.m_iDeviceID)};
        case EEntryKind::UserLevel:
            return {2, Entry.m_wsName};
        case EEntryKind::DeviceLevel:
            return {3, std::to_wstring(Entry.m_iDeviceID)};
        case EEntryKind::UserDeviceLevel:
            // The identifier goes first because its digits hold no space: the first space ends it
            // even when the name has spaces, as in "7 ann lee".
            return {4, std::to_wstring(Entry.m_iDeviceID) + L" " + Entry.m_wsName};
    }
    return {5, std::wstring()};
}

// Called only for entries that passed ParseEntry and the duplicate check, so it has no way to
// report a failure.
void AddEntry(const SEntry& Entry, CAccessRightsTable& Table, const std::string& Realm)
{
    switch (Entry.m_eKind)
    {
        case EEntryKind::User:
            Table.AddUser(Entry.m_wsName, Entry.m_wsSecret, false);
            if (!Realm.empty())
            {
                // Digest's HA1 for the web server's realm, as htdigest keeps it.
                std::string HA1;
                const std::string Text =
                    WideToUtf8(Entry.m_wsName) + ":" + Realm + ":" + WideToUtf8(Entry.m_wsSecret);
                ComputeMd5Hex(Text.data(), Text.size(), 2, HA1);
                Table.SetUserRealmDigest(Entry.m_wsName, HA1);
            }
            break;
        case EEntryKind::UserDigest:
            // No realm digest here: it hashes name, realm and password together and cannot be
            // worked out from the password's own MD5.
            Table.AddUserDigest(Entry.m_wsName, Entry.m_wsSecret);
            break;
        case EEntryKind::Device:
            Table.AddDevice(Entry.m_iDeviceID, Entry.m_wsSecret);
            break;
        case EEntryKind::DeviceDigest:
            Table.AddDeviceDigest(Entry.m_iDeviceID, Entry.m_wsSecret);
            break;
        case EEntryKind::UserLevel:
            Table.AddUserLevel(Entry.m_wsName, Entry.m_iLevel);
            break;
        case EEntryKind::DeviceLevel:
            Table.AddDeviceLevel(Entry.m_iDeviceID, Entry.m_iLevel);
            break;
        case EEntryKind::UserDeviceLevel:
            Table.AddUserDeviceEntry(Entry.m_wsName, Entry.m_iDeviceID, Entry.m_iLevel);
            break;
    }
}

// Overwrites the plain passwords held in memory before they are let go.
void ForgetSecrets(std::vector<SEntry>& Entries)
{
    // The kind is not looked at, so digests are overwritten along with plain passwords.
    for (SEntry& Entry : Entries)
        std::fill(Entry.m_wsSecret.begin(), Entry.m_wsSecret.end(), L'\0');
}

} // namespace

bool CUsersFile::Load(const std::string& Path, CAccessRightsTable& Table, std::string& Error,
                      const std::string& Realm)
{
    std::string Text;
    // The && keeps LoadText from running after a failed read. The result is stored rather than
    // returned at once so that the text is forgotten on either outcome.
    const bool bLoaded = CPrivateFile::Read(Path, MAX_FILE_SIZE, "passwords", Text, Error) &&
                         LoadText(Text, Path, Table, Error, Realm);
    CPrivateFile::Forget(Text);
    return bLoaded;
}

bool CUsersFile::LoadText(const std::string& Text, const std::string& Name, CAccessRightsTable& Table,
                          std::string& Error, const std::string& Realm)
{
    std::vector<SEntry> Entries;
    std::set<std::pair<int, std::wstring>> Seen;
    // A byte-order mark that an editor put in front of the first line is skipped.
    size_t iStart = Text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    // The line number advances in the loop header, so lines skipped by continue still count and
    // the errors match an editor's numbering.
    for (int iLine = 1; iStart < Text.size(); ++iLine)
    {
        size_t iEnd = Text.find('\n', iStart);
        if (iEnd == std::string::npos)
            iEnd = Text.size();
        std::string Line = Text.substr(iStart, iEnd - iStart);
        // Must happen before any continue, or a blank line would be read forever. Without a final
        // newline this lands one past the end of the text, which ends the loop.
        iStart = iEnd + 1;
        // Drops the carriage return of a CRLF ending before the length is checked, so it does not
        // count towards the limit and is not refused as a control character.
        if (!Line.empty() && Line.back() == '\r')
            Line.pop_back();
        const std::string Where = Name + ":" + std::to_string(iLine) + ": ";
        std::string Reason;
        std::vector<std::string> Words;
        // The length is tested before any splitting. The '#' test looks at the raw line, so a
        // first word written as "#x" in quotes is no comment and goes on to be refused as an
        // unknown entry.
        if (Line.size() > MAX_LINE_LENGTH)
            Reason = "longer than " + std::to_string(MAX_LINE_LENGTH) + " bytes";
        else if (Line.find_first_not_of(" \t") == std::string::npos ||
                 Line[Line.find_first_not_of(" \t")] == '#')
            continue;
        else if (SplitWords(Line, Words, Reason) && !Words.empty())
        {
            SEntry Entry;
            // The key is inserted only if parsing succeeded, and insert reports false when the key
            // was already there. Words[0] is then one of the five known words, so repeating it in
            // the message reveals nothing else from the line.
            if (ParseEntry(Words, Entry, Reason) && !Seen.insert(UniqueKey(Entry)).second)
                Reason = "\"" + Words[0] + "\" for this " +
                         (Entry.m_eKind == EEntryKind::UserDeviceLevel ? std::string("user and device")
                          : Words[0].rfind("user", 0) == 0             ? std::string("user")
                                                                       : std::string("device")) +
                         " is listed twice";
            // Stored even when the line is refused, so that ForgetSecrets below reaches its secret
            // too.
            Entries.push_back(std::move(Entry));
        }
        if (!Reason.empty())
        {
            Error = Where + Reason;
            ForgetSecrets(Entries);
            return false;
        }
    }
    for (const SEntry& Entry : Entries)
        AddEntry(Entry, Table, Realm);
    ForgetSecrets(Entries);
    return true;
}

} // namespace tvx

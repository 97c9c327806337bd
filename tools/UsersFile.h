// CUsersFile: the server program's file of users, device passwords and access levels, read into the
// manager's access rights table. The table keeps its denying defaults (level 1 "Forbidden", unlisted
// users and devices refused): only what the file lists is let in.
//
// The file is UTF-8 text, one entry a line; blank lines and lines whose first word starts with '#'
// are skipped. Words are separated by spaces or tabs; a word in double quotes may hold spaces, with
// \" and \\ inside standing for " and \.
//   user <name> password <password>          a monitor's login
//   user <name> digest <md5>                 the same with the MD5 of the UTF-8 password (32 hex
//                                            digits, as md5sum writes them)
//   device <id> password <password>          the password a capture device must give
//   device <id> digest <md5>
//   user-level <name> <level>                the user's level on every device
//   device-level <id> <level>                the level on the device of every user without an
//                                            entry of their own for it
//   user-device-level <name> <id> <level>    the user's level on that device
// Levels are 1 "Forbidden" to 8 "Administrative"; device identifiers are 1 to 2147483647. The
// table keeps digests only, never a plain password.
//
// Contract: Load reads the whole file before it changes the table and changes nothing when it
// refuses the file. It refuses a file that is no regular file, that group or others may read,
// write or run (the mode must leave only the owner's bits, as 0600 does), that is larger than
// MAX_FILE_SIZE or has a line longer than MAX_LINE_LENGTH, and every line that is not one of the
// entries above, holds bad UTF-8, a control character, a bad number or level, the user name the web
// pages' Logout button sends ("logout", which logs out and so can log nobody in), or lists a user,
// device or pair a second time. The error names the file and the line, never a password.
//
// Threads: any thread; the table locks itself.
#pragma once

#include <cstddef>
#include <string>

namespace tvx
{

class CAccessRightsTable;

class CUsersFile
{
public:
    static constexpr size_t MAX_FILE_SIZE = 1024 * 1024;
    static constexpr size_t MAX_LINE_LENGTH = 4096;

    // Checks the file's kind and mode, parses it whole, then adds its entries to the table. False
    // with the reason in Error (and the table unchanged) when the file is refused.
    // With a Realm, every user given by password also gets the HA1 of Digest authentication for
    // that realm (MD5 of "name:realm:password"); users given by digest get none and cannot use Digest.
    static bool Load(const std::string& Path, CAccessRightsTable& Table, std::string& Error,
                     const std::string& Realm = std::string());
    // The same for text already read (no mode check); Name stands for the file in the errors.
    static bool LoadText(const std::string& Text, const std::string& Name, CAccessRightsTable& Table,
                         std::string& Error, const std::string& Realm = std::string());
};

} // namespace tvx

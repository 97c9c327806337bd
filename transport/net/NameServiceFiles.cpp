/*
 * Finds DNS servers and the hosts file text for name resolution by reading two system files whole
 * into memory. Two path settings, guarded by one lock, choose the files, and each read takes a
 * copy of its path first, so no lock is held during file access. Both readers go through the same
 * size-limited file read; the DNS reader then picks addresses out of the text line by line, while
 * the hosts text is passed on unparsed.
 */
#include "transport/net/NameServiceFiles.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tvx
{

namespace
{

std::mutex g_PathsLock;
std::string g_ResolverConfigurationPath = "/etc/resolv.conf";
std::string g_HostsFilePath = "/etc/hosts";

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

} // namespace

void SetResolverConfigurationPath(const std::string& Path)
{
    std::lock_guard<std::mutex> Lock(g_PathsLock);
    g_ResolverConfigurationPath = Path;
}

std::string GetResolverConfigurationPath()
{
    std::lock_guard<std::mutex> Lock(g_PathsLock);
    return g_ResolverConfigurationPath;
}

void SetHostsFilePath(const std::string& Path)
{
    std::lock_guard<std::mutex> Lock(g_PathsLock);
    g_HostsFilePath = Path;
}

std::string GetHostsFilePath()
{
    std::lock_guard<std::mutex> Lock(g_PathsLock);
    return g_HostsFilePath;
}

bool ReadSmallFile(const std::string& Path, size_t uiLimit, std::string& Text)
{
    // Cleared before anything can fail, so a false return leaves no text of an earlier read
    // behind.
    Text.clear();
    int iFile = open(Path.c_str(), O_RDONLY | O_CLOEXEC);
    if (iFile < 0)
        return false;
    struct stat Status;
    // The type and size are checked on the open descriptor, not on the path, so they belong to the
    // very file that is read. The limit is applied before the resize, which keeps a huge file from
    // being allocated for.
    if (fstat(iFile, &Status) != 0 || !S_ISREG(Status.st_mode) || Status.st_size < 0 ||
        static_cast<unsigned long long>(Status.st_size) > uiLimit)
    {
        close(iFile);
        return false;
    }
    Text.resize(static_cast<size_t>(Status.st_size));
    size_t uiDone = 0;
    while (uiDone < Text.size())
    {
        ssize_t iRead = read(iFile, Text.data() + uiDone, Text.size() - uiDone);
        if (iRead < 0 && errno == EINTR)
            continue;
        // 0 means that the file shrank after its size was taken, and an error ends the loop the
        // same way; the resize below then drops the unread tail.
        if (iRead <= 0)
            break;
        uiDone += static_cast<size_t>(iRead);
    }
    // A file that grew after its size was taken would be read only in part: refuse it.
    char cExtra;
    bool bGrew = uiDone == Text.size() && read(iFile, &cExtra, 1) > 0;
    close(iFile);
    if (bGrew)
    {
        Text.clear();
        return false;
    }
    Text.resize(uiDone);
    return true;
}

int ReadDnsServerAddresses(std::vector<std::string>& Addresses)
{
    std::string Text;
    if (!ReadSmallFile(GetResolverConfigurationPath(), MAXIMUM_RESOLVER_CONFIGURATION_BYTES, Text))
        return 0;
    int iAppended = 0;
    size_t uiPosition = 0;
    // The limit counts what this call appends; entries already in Addresses do not use it up.
    while (uiPosition < Text.size() && static_cast<size_t>(iAppended) < MAXIMUM_DNS_SERVERS)
    {
        size_t uiEnd = Text.find('\n', uiPosition);
        if (uiEnd == std::string::npos)
            uiEnd = Text.size();
        std::string Line = Text.substr(uiPosition, uiEnd - uiPosition);
        uiPosition = uiEnd + 1;
        size_t i = 0;
        while (i < Line.size() && IsBlank(Line[i]))
            ++i;
        static const std::string Keyword = "nameserver";
        if (Line.compare(i, Keyword.size(), Keyword) != 0)
            continue;
        i += Keyword.size();
        if (i >= Line.size() || !IsBlank(Line[i]))
            continue;
        while (i < Line.size() && IsBlank(Line[i]))
            ++i;
        size_t uiStart = i;
        while (i < Line.size() && !IsBlank(Line[i]) && Line[i] != '\r' && Line[i] != '#' && Line[i] != ';')
            ++i;
        std::string Address = Line.substr(uiStart, i - uiStart);
        in_addr Parsed;
        // Only plain dotted IPv4 servers: the resolver speaks IPv4.
        if (inet_pton(AF_INET, Address.c_str(), &Parsed) != 1)
            continue;
        Addresses.push_back(Address);
        ++iAppended;
    }
    return iAppended;
}

bool ReadHostsFileText(std::string& Text)
{
    return ReadSmallFile(GetHostsFilePath(), MAXIMUM_HOSTS_FILE_BYTES, Text);
}

} // namespace tvx

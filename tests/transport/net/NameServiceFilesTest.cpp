/*
 * Checks the reading of small files, the hosts file and the resolver configuration, using files
 * written for each test. The readers take their paths from settings that outlive a test, so the
 * fixture restores the system's paths after each one.
 */
#include "transport/net/NameServiceFiles.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <unistd.h>

namespace tvx
{
namespace TVX_FILE_LOCAL
{

class NameServiceFilesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char szTemplate[] = "/tmp/tvx-names-XXXXXX";
        // mkdtemp writes the chosen name over the X's, so the template is a writable array and is
        // copied only afterwards.
        ASSERT_NE(nullptr, mkdtemp(szTemplate));
        m_Folder = szTemplate;
    }
    void TearDown() override
    {
        std::system(("rm -rf '" + m_Folder + "'").c_str());
        SetResolverConfigurationPath("/etc/resolv.conf");
        SetHostsFilePath("/etc/hosts");
    }
    std::string Write(const std::string& Name, const std::string& Content)
    {
        const std::string Path = m_Folder + "/" + Name;
        // The unnamed stream closes at the end of this statement, so the content is complete
        // before the path is returned.
        std::ofstream(Path, std::ios::binary) << Content;
        return Path;
    }

    std::string m_Folder;
};

TEST_F(NameServiceFilesTest, FilesAreReadWholeOrNotAtAll)
{
    const std::string Path = Write("hundred", std::string(100, 'h'));
    // The old text shows that a read replaces the content. The limit is inclusive: 100 bytes pass
    // at 100, and at 99 the text comes back empty.
    std::string Text = "old";
    EXPECT_TRUE(ReadSmallFile(Path, 100, Text));
    EXPECT_EQ(std::string(100, 'h'), Text);
    EXPECT_FALSE(ReadSmallFile(Path, 99, Text));
    EXPECT_TRUE(Text.empty());
    EXPECT_FALSE(ReadSmallFile(m_Folder, 1000, Text)); // a folder
    EXPECT_FALSE(ReadSmallFile(m_Folder + "/missing", 1000, Text));
}

TEST_F(NameServiceFilesTest, HostsFileLargerThanTheLimitIsRefused)
{
    // One byte over the limit.
    SetHostsFilePath(Write("hosts", std::string(MAXIMUM_HOSTS_FILE_BYTES + 1, '#')));
    std::string Text;
    EXPECT_FALSE(ReadHostsFileText(Text));
    SetHostsFilePath(Write("hosts2", "127.0.0.1 localhost\n"));
    EXPECT_TRUE(ReadHostsFileText(Text));
    EXPECT_EQ("127.0.0.1 localhost\n", Text);
}

TEST_F(NameServiceFilesTest, OnlyIPv4NameServersUpToTheLimit)
{
    std::string Configuration = "nameserver 192.0.2.1\nnameserver fe80::1\nnameserver 999.1.1.1\n";
    for (int i = 0; i < 20; ++i)
        Configuration += "nameserver 10.0.0." + std::to_string(i) + "\n";
    SetResolverConfigurationPath(Write("resolv.conf", Configuration));
    std::vector<std::string> Servers;
    EXPECT_EQ(static_cast<int>(MAXIMUM_DNS_SERVERS), ReadDnsServerAddresses(Servers));
    ASSERT_EQ(MAXIMUM_DNS_SERVERS, Servers.size());
    EXPECT_EQ("192.0.2.1", Servers[0]);
    EXPECT_EQ("10.0.0.0", Servers[1]);
    SetResolverConfigurationPath(m_Folder + "/missing");
    Servers.clear();
    EXPECT_EQ(0, ReadDnsServerAddresses(Servers));
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx

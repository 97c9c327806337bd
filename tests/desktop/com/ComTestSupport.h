// A temporary folder for the tests of the object model and the control, removed with its content.
#pragma once

#include <cstdlib>
#include <string>
#include <unistd.h>

namespace tvx::test
{

class CTemporaryFolder
{
public:
    CTemporaryFolder()
    {
        char szTemplate[] = "/tmp/tvx_com_XXXXXX";
        const char* szPath = mkdtemp(szTemplate);
        m_Path = szPath != nullptr ? szPath : "";
    }
    ~CTemporaryFolder()
    {
        if (!m_Path.empty())
            std::system(("rm -rf '" + m_Path + "'").c_str());
    }
    CTemporaryFolder(const CTemporaryFolder&) = delete;
    CTemporaryFolder& operator=(const CTemporaryFolder&) = delete;

    const std::string& GetPath() const { return m_Path; }
    std::string operator/(const std::string& Name) const { return m_Path + "/" + Name; }

private:
    std::string m_Path;
};

} // namespace tvx::test

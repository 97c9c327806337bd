// Helpers of the record tests: a message document to write records into, its one-line text, and the
// outside checker (xmllint) run on that text through a temporary file.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "foundation/XmlDocument.h"
#include "records/XMLAble.h"
#include "tests/foundation/ShellCommand.h"

namespace tvx::test
{

// A "tvx:Message" document whose root declares the product namespace.
struct SMessageDocument
{
    XmlDocument m_Document;
    XmlElement m_Root;

    SMessageDocument() { m_Root = m_Document.CreateRoot(L"tvx:Message", TVX_NAMESPACE_URI); }

    std::string Text() const
    {
        std::string sText;
        m_Document.ToUtf8Text(sText);
        return sText;
    }
};

// The message text of one record written with ToXML.
inline std::string WriteRecordMessage(IXMLAble& Record)
{
    SMessageDocument Message;
    Record.ToXML(Message.m_Root);
    return Message.Text();
}

// Loads a message text and reads the first child of the root named wszRootName into the record.
inline bool ReadRecordMessage(const std::string& sText, const wchar_t* wszRootName, IXMLAble& Record)
{
    XmlDocument Document;
    const XmlElement Root = Document.LoadFromText(sText.data(), sText.size());
    const XmlElement Element = Root.FindChildByName(wszRootName);
    if (!Element.IsValid())
        return false;
    Record.FromXML(Element);
    return true;
}

// A temporary file that goes away with the object.
class CTemporaryTextFile
{
public:
    explicit CTemporaryTextFile(const std::string& sText)
    {
        char szPath[] = "/tmp/tvx_records_XXXXXX";
        const int iFd = mkstemp(szPath);
        EXPECT_GE(iFd, 0);
        m_sPath = szPath;
        if (iFd >= 0)
        {
            size_t iWritten = 0;
            while (iWritten < sText.size())
            {
                const ssize_t iCount = write(iFd, sText.data() + iWritten, sText.size() - iWritten);
                if (iCount <= 0)
                    break;
                iWritten += static_cast<size_t>(iCount);
            }
            close(iFd);
        }
    }
    ~CTemporaryTextFile() { unlink(m_sPath.c_str()); }
    const std::string& Path() const { return m_sPath; }

private:
    std::string m_sPath;
};

// xmllint with the given options on the text; the output, and the test fails on a non-zero exit.
inline std::string RunXmllint(const std::string& sOptions, const std::string& sText)
{
    const CTemporaryTextFile File(sText);
    int iStatus = 0;
    const std::string sOutput = RunCommand("xmllint " + sOptions + " " + File.Path() + " 2>&1", iStatus);
    EXPECT_EQ(iStatus, 0) << "xmllint " << sOptions << ": " << sOutput << "\n" << sText;
    return sOutput;
}

// An XPath path such as "/tvx:Message/tvx:CaptureDeviceCommand/@tvx:Type" with every "tvx:" step
// matched by local name and the product namespace URI, since xmllint cannot bind prefixes itself.
inline std::string NamespacedXPath(const std::string& sPath)
{
    std::string sNamespace;
    for (const wchar_t* p = TVX_NAMESPACE_URI; *p != 0; ++p)
        sNamespace.push_back(static_cast<char>(*p));
    std::string sResult;
    size_t iPosition = 0;
    while (iPosition <= sPath.size())
    {
        size_t iEnd = sPath.find('/', iPosition);
        if (iEnd == std::string::npos)
            iEnd = sPath.size();
        std::string sStep = sPath.substr(iPosition, iEnd - iPosition);
        std::string sAxis;
        if (!sStep.empty() && sStep[0] == '@')
        {
            sAxis = "@";
            sStep.erase(0, 1);
        }
        // A predicate after the name ("tvx:Item[2]") stays behind the name test.
        const size_t iPredicate = std::min(sStep.find('['), sStep.size());
        if (sStep.rfind("tvx:", 0) == 0)
            sStep = sAxis + "*[local-name()=\"" + sStep.substr(4, iPredicate - 4) +
                    "\" and namespace-uri()=\"" + sNamespace + "\"]" + sStep.substr(iPredicate);
        else
            sStep = sAxis + sStep;
        sResult += sStep;
        if (iEnd < sPath.size())
            sResult += "/";
        iPosition = iEnd + 1;
    }
    return sResult;
}

// The count of nodes that the namespaced path finds in the text, by xmllint; -1 when it fails.
inline int CountXPath(const std::string& sText, const std::string& sPath)
{
    const CTemporaryTextFile File(sText);
    int iStatus = 0;
    const std::string sOutput = RunCommand(
        "xmllint --xpath 'count(" + NamespacedXPath(sPath) + ")' " + File.Path() + " 2>&1", iStatus);
    if (iStatus != 0)
        return -1;
    return std::atoi(sOutput.c_str());
}

// The string value of what the namespaced path finds, by xmllint.
inline std::string XPathString(const std::string& sText, const std::string& sPath)
{
    const CTemporaryTextFile File(sText);
    int iStatus = 0;
    std::string sOutput = RunCommand(
        "xmllint --xpath 'string(" + NamespacedXPath(sPath) + ")' " + File.Path() + " 2>/dev/null", iStatus);
    if (!sOutput.empty() && sOutput.back() == '\n')
        sOutput.pop_back();
    return sOutput;
}

} // namespace tvx::test

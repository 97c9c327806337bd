#include "recording/MultiPathOrderedWalk.h"

#include <algorithm>

#include "foundation/SystemUtilities.h"
#include "recording/MultiPathOrderHandler.h"

namespace tvx
{
namespace
{

void SortDescending(std::vector<CMultiPathOrderedWalk::SElement>& Elements)
{
    std::stable_sort(Elements.begin(), Elements.end(),
                     [](const CMultiPathOrderedWalk::SElement& a, const CMultiPathOrderedWalk::SElement& b)
                     { return a.m_wsName > b.m_wsName; });
}

std::wstring WithoutTrailingSeparator(std::wstring wsPath)
{
    while (wsPath.size() > 1 && (wsPath.back() == L'/' || wsPath.back() == L'\\'))
    {
        wsPath.pop_back();
    }
    return wsPath;
}

} // namespace

std::wstring CMultiPathOrderedWalk::SElement::GetFullPath() const
{
    if (m_wsName.empty())
    {
        return m_wsParent;
    }
    return m_wsParent + GetPathSeparator() + m_wsName;
}

void CMultiPathOrderedWalk::Clear()
{
    m_iGroupCounter = 0;
    m_Stack.clear();
}

void CMultiPathOrderedWalk::Expand(IMultiPathOrderHandler& Handler, SElement& Element, bool& bStop,
                                   int32_t iFileGroup, int32_t iDirectoryGroup, std::vector<SElement>& Files,
                                   std::vector<SElement>& Directories)
{
    const std::wstring wsPath = Element.GetFullPath();
    bool bEnter = true;
    Handler.FilterDirectory(wsPath, bStop, Element.m_iGroup, bEnter);
    Element.m_eKind = eekExpandedDirectory;
    if (!bEnter)
    {
        return;
    }
    std::vector<std::wstring> Names;
    ListSubdirectories(wsPath.c_str(), Names);
    for (std::wstring& wsName : Names)
    {
        Directories.push_back(SElement{eekDirectory, iDirectoryGroup, wsPath, std::move(wsName)});
    }
    Names.clear();
    ListFiles(wsPath.c_str(), L".*", Names);
    for (std::wstring& wsName : Names)
    {
        Files.push_back(SElement{eekFile, iFileGroup, wsPath, std::move(wsName)});
    }
}

void CMultiPathOrderedWalk::Start(IMultiPathOrderHandler& Handler, const std::vector<std::wstring>& Roots,
                                  bool& bStop)
{
    Clear();
    for (const std::wstring& wsRoot : Roots)
    {
        m_Stack.push_back(SElement{eekDirectory, 0, WithoutTrailingSeparator(wsRoot), std::wstring()});
    }
    const int32_t iFileGroup = m_iGroupCounter + 1;
    const int32_t iDirectoryGroup = m_iGroupCounter + 2;
    m_iGroupCounter += 2;
    std::vector<SElement> Files;
    std::vector<SElement> Directories;
    for (SElement& Root : m_Stack)
    {
        Expand(Handler, Root, bStop, iFileGroup, iDirectoryGroup, Files, Directories);
    }
    SortDescending(Files);
    SortDescending(Directories);
    for (SElement& File : Files)
    {
        m_Stack.push_back(std::move(File));
    }
    for (SElement& Directory : Directories)
    {
        m_Stack.push_back(std::move(Directory));
    }
}

bool CMultiPathOrderedWalk::Step(IMultiPathOrderHandler& Handler, bool& bStop)
{
    if (m_Stack.empty())
    {
        return false;
    }
    SElement& Top = m_Stack.back();
    if (Top.m_eKind == eekFile || Top.m_eKind == eekExpandedDirectory)
    {
        const std::wstring wsPath = Top.GetFullPath();
        const bool bFile = Top.m_eKind == eekFile;
        m_Stack.pop_back();
        if (bFile)
        {
            Handler.OnFile(wsPath, bStop);
        }
        else
        {
            Handler.OnDirectory(wsPath, bStop);
        }
        return true;
    }
    // Expand the top directory and the same-named directories of its group right below it.
    const int32_t iFileGroup = m_iGroupCounter + 1;
    const int32_t iDirectoryGroup = m_iGroupCounter + 2;
    m_iGroupCounter += 2;
    const int32_t iGroup = Top.m_iGroup;
    const std::wstring wsName = Top.m_wsName;
    std::vector<SElement> Children;
    std::vector<SElement> Directories;
    for (size_t i = m_Stack.size(); i > 0; --i)
    {
        SElement& Element = m_Stack[i - 1];
        if (i != m_Stack.size() &&
            (Element.m_eKind != eekDirectory || Element.m_iGroup != iGroup || Element.m_wsName != wsName))
        {
            break;
        }
        Expand(Handler, Element, bStop, iFileGroup, iDirectoryGroup, Children, Directories);
    }
    if (bStop)
    {
        return true;
    }
    for (SElement& Directory : Directories)
    {
        Children.push_back(std::move(Directory));
    }
    SortDescending(Children);
    for (SElement& Child : Children)
    {
        m_Stack.push_back(std::move(Child));
    }
    return true;
}

void CMultiPathOrderedWalk::Run(IMultiPathOrderHandler& Handler, bool& bStop)
{
    while (!bStop && Step(Handler, bStop))
    {
    }
}

} // namespace tvx

// Helpers of the tests that walk a message record through every one of its types: item lists written
// as words, writing one record per type of a table under a message root, and the local names of an
// element's children in document order.
#pragma once

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/XmlDocument.h"
#include "foundation/XmlElement.h"

namespace tvx::test
{

// The words of a blank-separated list.
inline std::vector<std::string> Words(const std::string& sText)
{
    std::vector<std::string> Result;
    std::istringstream Stream(sText);
    std::string sWord;
    while (Stream >> sWord)
        Result.push_back(sWord);
    return Result;
}

// Writes MakeFull(type) for every type of every row ({m_Types, m_szItems}) under Root; gives the
// types with their item lists in writing order.
template <typename TRow, typename TMakeFull>
std::vector<std::pair<int, std::string>> WriteEveryType(const std::vector<TRow>& Table, TMakeFull MakeFull,
                                                        const XmlElement& Root)
{
    std::vector<std::pair<int, std::string>> Written;
    for (const TRow& Row : Table)
    {
        for (const int iType : Row.m_Types)
        {
            auto Full = MakeFull(iType);
            EXPECT_TRUE(Full.ToXML(Root)) << iType;
            Written.emplace_back(iType, Row.m_szItems);
        }
    }
    return Written;
}

// Loads the message text and hands each record element under its root, with the type and items it
// was written for, to Check; the elements must be exactly the written ones.
template <typename TCheck>
void CheckEveryType(const std::string& sText, const std::vector<std::pair<int, std::string>>& Written,
                    TCheck Check)
{
    XmlDocument Document;
    const XmlElement Root = Document.LoadFromText(sText.data(), sText.size());
    size_t i = 0;
    for (XmlElement Element = Root.GetFirstChild(); Element.IsValid();
         Element = Element.GetNextSibling(), ++i)
    {
        ASSERT_LT(i, Written.size());
        Check(Element, Written[i].first, Written[i].second);
    }
    EXPECT_EQ(i, Written.size());
}

// The names of the element's children without their "tvx:" prefix, in document order (ASCII names).
inline std::vector<std::string> ChildLocalNames(const XmlElement& Element)
{
    std::vector<std::string> Names;
    for (XmlElement Child = Element.GetFirstChild(); Child.IsValid(); Child = Child.GetNextSibling())
    {
        std::wstring wsName;
        Child.GetName(wsName);
        const size_t iColon = wsName.find(L':');
        const std::wstring wsLocal = iColon == std::wstring::npos ? wsName : wsName.substr(iColon + 1);
        Names.emplace_back(wsLocal.begin(), wsLocal.end());
    }
    return Names;
}

} // namespace tvx::test

// Name/value maps of 8-bit strings read from the web surfaces: the parameters of a URL query
// (CURLParametersMap, which also builds query text back) and the cookies of a Cookie header
// (CCookiesMap, in CookiesMap.h). Both are ordered by byte-wise comparison of the names and keep
// one value per name: when a name repeats, the first value stays.
//
// Contract: FromBuffer splits at "&", each piece at its first "="; pieces without "=" or with an
// empty name are skipped; names and values are URL-decoded (percent escapes and "+"). GetValue is
// an exact, case-sensitive lookup; GetInt reads a decimal value, or hexadecimal after "#".
//
// Threads: a map belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <map>
#include <string>

namespace tvx
{

class CNameValueMap
{
public:
    // True and the value when the name is present.
    bool GetValue(const std::string& sName, std::string& sValue) const;
    // The value read as a decimal integer (leading text that is no number gives 0; values beyond
    // the 32-bit range give the nearest limit), or, after a leading "#", the rest read as
    // hexadecimal (32 bits, larger values give all bits set); the default when the name is absent.
    int GetInt(const std::string& sName, int iDefault) const;
    // Sets or replaces the value of a name.
    void SetValue(const std::string& sName, const std::string& sValue);
    // Inserts a pair unless the name is present; answers whether it was inserted.
    bool Insert(const std::string& sName, const std::string& sValue);

    size_t GetCount() const { return m_Entries.size(); }
    bool IsEmpty() const { return m_Entries.empty(); }
    void Clear() { m_Entries.clear(); }
    const std::map<std::string, std::string>& GetEntries() const { return m_Entries; }

protected:
    std::map<std::string, std::string> m_Entries;
};

class CURLParametersMap : public CNameValueMap
{
public:
    CURLParametersMap() = default;
    ~CURLParametersMap() = default;

    // Adds the pairs of the query text (without the "?"); false when the text is missing.
    bool FromBuffer(const char* pText, size_t nLength);
    // Appends "name=value" pairs in name order joined by "&", both URL-encoded.
    void BuildQueryText(std::string& sQuery) const;
};

} // namespace tvx

// EqualInConstantTime: compares two texts in a time that depends on their lengths only, not on
// where they first differ; for secrets and the tags and digests derived from them.
//
// Threads: no shared state.
#pragma once

#include <cstddef>
#include <string>

namespace tvx
{

inline bool EqualInConstantTime(const std::string& First, const std::string& Second)
{
    if (First.size() != Second.size())
    {
        return false;
    }
    unsigned int uiDifference = 0;
    for (size_t i = 0; i < First.size(); ++i)
    {
        uiDifference |= static_cast<unsigned char>(First[i]) ^ static_cast<unsigned char>(Second[i]);
    }
    return uiDifference == 0;
}

} // namespace tvx

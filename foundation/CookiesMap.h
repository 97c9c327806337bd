// The cookies of an HTTP Cookie header as a name/value map of 8-bit strings.
//
// Contract: FromCookieHeader reads "name=value" pairs separated by ";", skipping the blanks
// (spaces only) before each pair; a pair without "=" or with an empty name is skipped; names and
// values are taken as they stand (no decoding, no trimming of the value); when a name repeats, the
// first value stays. Lookup is the exact, case-sensitive GetValue of CNameValueMap.
//
// Threads: a map belongs to one thread at a time.
#pragma once

#include <cstddef>

#include "foundation/URLParametersMap.h"

namespace tvx
{

class CCookiesMap : public CNameValueMap
{
public:
    // Adds the cookies of the header value; false when the text is missing.
    bool FromCookieHeader(const char* pText, size_t nLength);
};

} // namespace tvx

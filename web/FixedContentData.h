// The bytes of the web server's fixed files and of the built-in site icon. They are drawn at build
// time by tools/make_fixed_content.py, which writes the definitions of these tables.
//
// Contract: constant data of static lifetime; paths are as the pages name them (letter case kept).
//
// Threads: read-only, any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tvx
{

struct SFixedFileBytes
{
    const char* m_szPath;
    const char* m_szContentType;
    const uint8_t* m_pbyData;
    size_t m_uSize;
};

constexpr size_t FIXED_FILES_COUNT = 12;
extern const SFixedFileBytes FIXED_FILES[FIXED_FILES_COUNT];
extern const SFixedFileBytes BUILT_IN_ICON;

} // namespace tvx

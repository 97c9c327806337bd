// Shared by the fuzz targets that read files: a private folder under /tmp made once per process
// and removed with everything in it when the process exits, and whole-file writes into it. One
// per process, on the fuzzer's thread.
#pragma once

#include <stdlib.h>

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <string>

#include "FuzzCheck.h"

namespace tvx::fuzz
{

// The folder's path (no trailing separator); szPrefix names the target in the folder's name.
inline const std::string& GetFuzzFolder(const char* szPrefix)
{
    static const std::string Folder = [szPrefix]
    {
        std::string Template = std::string("/tmp/tvx_fuzz_") + szPrefix + "_XXXXXX";
        TVX_FUZZ_CHECK(mkdtemp(Template.data()) != nullptr);
        return Template;
    }();
    static const bool bRemoveAtExit = []
    {
        return std::atexit(
                   []
                   {
                       std::error_code Error;
                       std::filesystem::remove_all(Folder, Error);
                   }) == 0;
    }();
    TVX_FUZZ_CHECK(bRemoveAtExit);
    return Folder;
}

inline void WriteFuzzFile(const std::string& Path, const void* pData, size_t uSize)
{
    FILE* pFile = std::fopen(Path.c_str(), "wb");
    TVX_FUZZ_CHECK(pFile != nullptr);
    TVX_FUZZ_CHECK(uSize == 0 || std::fwrite(pData, 1, uSize, pFile) == uSize);
    TVX_FUZZ_CHECK(std::fclose(pFile) == 0);
}

} // namespace tvx::fuzz

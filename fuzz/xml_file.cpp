// XML files (recording descriptions, configurations): the bytes become a file that is loaded with
// encoding detection (UTF-8 or UTF-16 by byte-order mark, or guessed), so the text decoding in
// front of the parser gets fuzzed too. A loaded file must save and load again.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "FuzzCheck.h"
#include "foundation/Utf8.h"
#include "foundation/XmlDocument.h"

namespace
{

std::string g_sScratchFolder;

void RemoveScratchFolder()
{
    std::error_code Error;
    std::filesystem::remove_all(g_sScratchFolder, Error);
}

// One folder per process, so targets that run side by side do not share files; it goes when the
// process ends normally.
const std::wstring& GetScratchPath(const char* szName)
{
    static std::wstring wsFolder;
    if (wsFolder.empty())
    {
        const char* szBase = std::getenv("TMPDIR");
        std::string sTemplate =
            std::string(szBase != nullptr && *szBase != 0 ? szBase : "/tmp") + "/tvx_fuzz_xml_file.XXXXXX";
        TVX_FUZZ_CHECK(mkdtemp(sTemplate.data()) != nullptr);
        g_sScratchFolder = sTemplate;
        std::atexit(RemoveScratchFolder);
        wsFolder = tvx::Utf8ToWide(g_sScratchFolder) + L"/";
    }
    static std::wstring wsPath;
    wsPath = wsFolder + tvx::Utf8ToWide(std::string(szName));
    return wsPath;
}

bool WriteFile(const std::wstring& wsPath, const uint8_t* pData, size_t uSize)
{
    FILE* pFile = std::fopen(tvx::WideToUtf8(wsPath).c_str(), "wb");
    if (pFile == nullptr)
    {
        return false;
    }
    bool bWritten = std::fwrite(pData, 1, uSize, pFile) == uSize;
    return std::fclose(pFile) == 0 && bWritten;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize)
{
    const std::wstring wsInput = GetScratchPath("input.xml");
    TVX_FUZZ_CHECK(WriteFile(wsInput, pData, uSize));
    tvx::XmlDocument Document;
    if (!Document.LoadFromFile(wsInput.c_str()).IsValid())
    {
        return 0;
    }
    std::wstring wsText;
    TVX_FUZZ_CHECK(Document.ToText(wsText));
    const std::wstring wsSaved = GetScratchPath("saved.xml");
    TVX_FUZZ_CHECK(Document.SaveToFile(wsSaved.c_str()));
    tvx::XmlDocument Again;
    TVX_FUZZ_CHECK(Again.LoadFromFile(wsSaved.c_str()).IsValid());
    // Lone UTF-16 surrogates have no UTF-8 form and come back as U+FFFD, so the two documents are
    // compared in the form the file holds.
    std::string sText;
    TVX_FUZZ_CHECK(Document.ToUtf8Text(sText));
    std::string sAgain;
    TVX_FUZZ_CHECK(Again.ToUtf8Text(sAgain));
    TVX_FUZZ_CHECK(sAgain == sText);
    return 0;
}

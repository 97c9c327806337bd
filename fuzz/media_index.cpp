// Frame-index files of recordings read back from disk: the header, then records of the kind it
// names until the file runs out. Every record read is written again and must give the same bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "FuzzCheck.h"
#include "foundation/FileInterfaces.h"
#include "foundation/MediaIndexEntry.h"
#include "foundation/MemBlockPtr.h"

namespace
{

// A file of fixed bytes read front to back, as a file reader advances.
class CSequentialReader : public tvx::IFileReader
{
public:
    CSequentialReader(const uint8_t* pData, size_t uSize)
        : m_pData(pData)
        , m_uSize(uSize)
    {
    }
    int32_t Read(void* pDestination, int32_t iCount) override
    {
        if (iCount <= 0)
        {
            return 0;
        }
        size_t uCount = std::min(static_cast<size_t>(iCount), m_uSize - m_uPosition);
        std::memcpy(pDestination, m_pData + m_uPosition, uCount);
        m_uPosition += uCount;
        return static_cast<int32_t>(uCount);
    }
    bool SetPosition(int64_t iPosition) override
    {
        if (iPosition < 0 || static_cast<uint64_t>(iPosition) > m_uSize)
        {
            return false;
        }
        m_uPosition = static_cast<size_t>(iPosition);
        return true;
    }
    int64_t GetPosition() override { return static_cast<int64_t>(m_uPosition); }

private:
    const uint8_t* m_pData;
    size_t m_uSize;
    size_t m_uPosition = 0;
};

uint32_t GetRecordSize(int32_t iKind)
{
    return iKind == 0
               ? tvx::MEDIA_INDEX_RECORD_SIZE_KIND0
               : (iKind == 2 ? tvx::MEDIA_INDEX_RECORD_SIZE_KIND2 : tvx::MEDIA_INDEX_RECORD_SIZE_KIND1);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize)
{
    if (uSize < 1)
    {
        return 0;
    }
    // The first byte says whether the file starts with a header (as kinds 1 and 2 do) or is a
    // headerless kind-0 index.
    const bool bHasHeader = (pData[0] & 1) != 0;
    CSequentialReader Reader(pData + 1, uSize - 1);
    tvx::SMediaIndexEntry Entry;
    Entry.Clear();
    if (bHasHeader && !Entry.ReadFileHeader(&Reader))
    {
        return 0;
    }
    const int32_t iKind = Entry.m_iKind;
    const uint64_t uiFileSize = uSize - 1;
    const uint64_t uiCount = tvx::GetMediaIndexEntriesCount(iKind, uiFileSize);
    TVX_FUZZ_CHECK(uiCount <= uiFileSize);

    uint64_t uiRead = 0;
    while (true)
    {
        const int64_t iStart = Reader.GetPosition();
        if (!Entry.Read(&Reader))
        {
            break;
        }
        TVX_FUZZ_CHECK(iKind >= 0 && iKind <= 2);
        const uint32_t uiRecordSize = GetRecordSize(iKind);
        TVX_FUZZ_CHECK(Reader.GetPosition() - iStart == static_cast<int64_t>(uiRecordSize));
        tvx::CMemBlockPtr Block;
        TVX_FUZZ_CHECK(Entry.Write(&Block));
        TVX_FUZZ_CHECK(Block.GetPosition() == static_cast<int64_t>(uiRecordSize));
        TVX_FUZZ_CHECK(std::memcmp(Block.GetData(), pData + 1 + iStart, uiRecordSize) == 0);
        const uint64_t uiOffset = tvx::GetMediaIndexEntryOffset(iKind, uiRead);
        if (bHasHeader == (iKind != 0))
        {
            TVX_FUZZ_CHECK(uiOffset == static_cast<uint64_t>(iStart));
        }
        ++uiRead;
    }
    if (iKind >= 0 && iKind <= 2 && (bHasHeader == (iKind != 0)))
    {
        TVX_FUZZ_CHECK(uiRead == uiCount);
    }

    // The size arithmetic with sizes and numbers far beyond any real file.
    if (uSize >= 17)
    {
        uint64_t uiSize = 0;
        uint64_t uiNumber = 0;
        std::memcpy(&uiSize, pData + 1, sizeof(uiSize));
        std::memcpy(&uiNumber, pData + 9, sizeof(uiNumber));
        TVX_FUZZ_CHECK(tvx::GetMediaIndexEntriesCount(iKind, uiSize) <= uiSize);
        const uint64_t uiOffset = tvx::GetMediaIndexEntryOffset(iKind, uiNumber);
        TVX_FUZZ_CHECK(uiOffset == UINT64_MAX || uiOffset >= uiNumber);
    }
    return 0;
}

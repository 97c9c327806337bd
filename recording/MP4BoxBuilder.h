// CMP4BoxBuilder: builds ISO base media boxes in memory, big-endian: Push opens a box (its size is
// filled in by Pop), the Put functions append fields. The MP4 writer builds "ftyp" and "moov" with
// it and writes each in one piece.
//
// Contract: every Push has its Pop before GetData is used; a box is at most 4 GiB - 1 here (larger
// boxes are the writer's "mdat", which it sizes in the file).
//
// Threads: none; one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tvx
{

class CMP4BoxBuilder
{
public:
    void Clear()
    {
        m_Bytes.clear();
        m_Open.clear();
    }
    void Push(const char* szType);
    void Pop();
    void PutU8(uint32_t uiValue) { m_Bytes.push_back(uint8_t(uiValue)); }
    void PutU16(uint32_t uiValue);
    void PutU24(uint32_t uiValue);
    void PutU32(uint32_t uiValue);
    void PutU64(uint64_t uiValue);
    void PutType(const char* szType) { PutBytes(szType, 4); }
    void PutBytes(const void* pData, size_t nSize);
    void PutZeros(size_t nSize) { m_Bytes.insert(m_Bytes.end(), nSize, 0); }
    // Version and flags of a full box.
    void PutVersionAndFlags(uint32_t uiVersion, uint32_t uiFlags)
    {
        PutU32((uiVersion << 24) | (uiFlags & 0xFFFFFF));
    }
    const uint8_t* GetData() const { return m_Bytes.data(); }
    size_t GetSize() const { return m_Bytes.size(); }

private:
    std::vector<uint8_t> m_Bytes;
    std::vector<size_t> m_Open;
};

} // namespace tvx

/*
 * Moves PCM between a stream's buffers and a file on disk. Open must succeed before Transfer moves
 * anything. For input, Open also walks the WAV chunks and leaves the file at the first sample
 * byte, with the count of bytes left that Transfer then draws on. Output is written as raw samples
 * with no WAV header.
 */
#include "desktop/audio/FileAudioEndpoint.h"

#include <cstring>

namespace tvx
{

namespace
{

uint32_t Read32(const uint8_t* pb)
{
    return pb[0] | (pb[1] << 8) | (pb[2] << 16) | (static_cast<uint32_t>(pb[3]) << 24);
}

uint16_t Read16(const uint8_t* pb)
{
    return static_cast<uint16_t>(pb[0] | (pb[1] << 8));
}

} // namespace

CFileAudioEndpoint::CFileAudioEndpoint(bool bOutput, std::string sPath)
    : m_bOutput(bOutput)
    , m_sPath(std::move(sPath))
{
}

CFileAudioEndpoint::~CFileAudioEndpoint()
{
    if (m_pFile != nullptr)
        std::fclose(m_pFile);
}

bool CFileAudioEndpoint::Open(const SAudioFormat& Format)
{
    if (m_pFile != nullptr || m_sPath.empty())
        return false;
    m_pFile = std::fopen(m_sPath.c_str(), m_bOutput ? "wb" : "rb");
    if (m_pFile == nullptr)
        return false;
    if (!m_bOutput && !ReadWavHeader(Format))
    {
        // Clearing the pointer as well lets Open be tried again and keeps the destructor from
        // closing the file twice.
        std::fclose(m_pFile);
        m_pFile = nullptr;
        return false;
    }
    return true;
}

bool CFileAudioEndpoint::ReadWavHeader(const SAudioFormat& Format)
{
    uint8_t abHeader[12];
    if (std::fread(abHeader, 1, sizeof(abHeader), m_pFile) != sizeof(abHeader) ||
        std::memcmp(abHeader, "RIFF", 4) != 0 || std::memcmp(abHeader + 8, "WAVE", 4) != 0)
        return false;
    bool bFormatSeen = false;
    // Bounded: a file of chunk headers only ends at its end; each step reads or skips bytes.
    for (;;)
    {
        uint8_t abChunk[8];
        if (std::fread(abChunk, 1, sizeof(abChunk), m_pFile) != sizeof(abChunk))
            return false;
        const uint32_t uiSize = Read32(abChunk + 4);
        if (std::memcmp(abChunk, "fmt ", 4) == 0)
        {
            uint8_t abFormat[16];
            if (uiSize < sizeof(abFormat) ||
                std::fread(abFormat, 1, sizeof(abFormat), m_pFile) != sizeof(abFormat))
                return false;
            // Format tag 1 is PCM. The bit depth is compared in bits, so 2 bytes per sample must
            // read as 16.
            if (Read16(abFormat) != 1 || Read16(abFormat + 2) != Format.iChannels ||
                Read32(abFormat + 4) != static_cast<uint32_t>(Format.iSampleRate) ||
                Read16(abFormat + 14) != 8 * Format.iBytesPerSample)
                return false;
            bFormatSeen = true;
            // Skips any format extension plus the pad byte that follows an odd-sized chunk: size
            // 18 skips 2, size 17 skips 1 + 1.
            if (std::fseek(m_pFile, static_cast<long>(uiSize - sizeof(abFormat) + (uiSize & 1)), SEEK_CUR) !=
                0)
                return false;
        }
        else if (std::memcmp(abChunk, "data", 4) == 0)
        {
            m_uiDataLeft = uiSize;
            // A data chunk that comes before the format chunk is refused, since its samples were
            // never checked.
            return bFormatSeen;
        }
        else if (std::fseek(m_pFile, static_cast<long>(uiSize) + (uiSize & 1), SEEK_CUR) != 0)
            return false;
    }
}

bool CFileAudioEndpoint::Transfer(uint8_t* pbData, int iSize)
{
    if (m_pFile == nullptr || iSize < 0)
        return false;
    // Flushing each time makes a failed write show in this call's result.
    if (m_bOutput)
        return std::fwrite(pbData, 1, static_cast<size_t>(iSize), m_pFile) == static_cast<size_t>(iSize) &&
               std::fflush(m_pFile) == 0;
    size_t uRead = 0;
    if (m_uiDataLeft > 0)
    {
        const size_t uWant =
            static_cast<size_t>(std::min<uint64_t>(m_uiDataLeft, static_cast<uint64_t>(iSize)));
        uRead = std::fread(pbData, 1, uWant, m_pFile);
        // A short read ends the data for good, so later calls give silence.
        m_uiDataLeft = uRead == uWant ? m_uiDataLeft - uRead : 0;
    }
    // With 40 bytes left and iSize 100, 40 are read and 60 zeroed.
    std::memset(pbData + uRead, 0, static_cast<size_t>(iSize) - uRead);
    return true;
}

} // namespace tvx

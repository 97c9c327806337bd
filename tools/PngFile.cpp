/*
 * Builds the complete PNG in memory and only then touches the disk. WriteRgbPng puts a filter byte
 * before each row, deflates the result and has AppendChunk frame the header, data and end chunks
 * behind the signature. AppendChunk relies on AppendBigEndian for the length and checksum, as the
 * header does for the picture's width and height.
 */
#include "PngFile.h"

#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

namespace tvx
{

namespace
{

// Pictures up to this many pixels a side; the frame surfaces are far smaller.
constexpr int32_t MAX_SIDE = 16384;

void AppendBigEndian(std::vector<uint8_t>& Out, uint32_t uiValue)
{
    // Highest byte first, as PNG stores its integers: 640 (0x280) becomes 00 00 02 80. The shift
    // must be signed, since the loop ends when it drops to -8.
    for (int iShift = 24; iShift >= 0; iShift -= 8)
        Out.push_back(static_cast<uint8_t>(uiValue >> iShift));
}

void AppendChunk(std::vector<uint8_t>& Out, const char* szType, const std::vector<uint8_t>& Data)
{
    AppendBigEndian(Out, static_cast<uint32_t>(Data.size()));
    // The checksum covers type and data but not the length, so its start is noted after the
    // length. It is an index because the inserts may move the buffer.
    const size_t iTypeAt = Out.size();
    Out.insert(Out.end(), szType, szType + 4);
    Out.insert(Out.end(), Data.begin(), Data.end());
    const uLong ulCrc = crc32(crc32(0L, Z_NULL, 0), Out.data() + iTypeAt, static_cast<uInt>(4 + Data.size()));
    AppendBigEndian(Out, static_cast<uint32_t>(ulCrc));
}

} // namespace

bool WriteRgbPng(const std::string& Path, const uint8_t* pRgb, int32_t iWidth, int32_t iHeight,
                 std::string& Error)
{
    // The side limit also keeps the raw data, at most 49153 * 16384 = 805322752 bytes, within the
    // 32-bit lengths used below.
    if (pRgb == nullptr || iWidth <= 0 || iHeight <= 0 || iWidth > MAX_SIDE || iHeight > MAX_SIDE)
    {
        Error = "no picture to write";
        return false;
    }
    const size_t iRow = static_cast<size_t>(iWidth) * 3;
    std::vector<uint8_t> Raw;
    // One extra byte a row for the filter type: 640 x 480 needs 1921 * 480 = 922080 bytes.
    Raw.reserve((iRow + 1) * static_cast<size_t>(iHeight));
    for (int32_t y = 0; y < iHeight; ++y)
    {
        Raw.push_back(0);
        Raw.insert(Raw.end(), pRgb + y * iRow, pRgb + (y + 1) * iRow);
    }
    uLongf ulCompressed = compressBound(static_cast<uLong>(Raw.size()));
    std::vector<uint8_t> Compressed(ulCompressed);
    if (compress2(Compressed.data(), &ulCompressed, Raw.data(), static_cast<uLong>(Raw.size()), 6) != Z_OK)
    {
        Error = "compression failed";
        return false;
    }
    // compress2 has replaced the bound with the real length; the unused tail must not enter IDAT.
    Compressed.resize(ulCompressed);

    std::vector<uint8_t> Header;
    AppendBigEndian(Header, static_cast<uint32_t>(iWidth));
    AppendBigEndian(Header, static_cast<uint32_t>(iHeight));
    // 8 bits a sample, colour type 2 (RGB), deflate, adaptive filtering, no interlace.
    Header.insert(Header.end(), {8, 2, 0, 0, 0});
    std::vector<uint8_t> File = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    AppendChunk(File, "IHDR", Header);
    AppendChunk(File, "IDAT", Compressed);
    AppendChunk(File, "IEND", {});

    const std::string Part = Path + ".part";
    {
        std::ofstream Out(Part, std::ios::binary | std::ios::trunc);
        Out.write(reinterpret_cast<const char*>(File.data()), static_cast<std::streamsize>(File.size()));
        if (!Out)
        {
            Error = "cannot write " + Part;
            return false;
        }
    }
    if (std::rename(Part.c_str(), Path.c_str()) != 0)
    {
        // The message is built before the remove, which could change errno.
        Error = "cannot rename " + Part + ": " + std::strerror(errno);
        std::remove(Part.c_str());
        return false;
    }
    return true;
}

} // namespace tvx

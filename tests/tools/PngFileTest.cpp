// The container's PNG snapshots, read back by an outside decoder (python3's zlib and struct, from
// the PNG layout) pixel by pixel.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/foundation/FileTestSupport.h"
#include "tests/foundation/ShellCommand.h"
#include "tools/PngFile.h"

namespace tvx
{
namespace TVX_FILE_LOCAL
{

// Prints "<width>x<height>" and the pixels as hex, checking every chunk's CRC on the way.
constexpr const char* DECODER = R"(
import struct, sys, zlib
data = open(sys.argv[1], 'rb').read()
assert data[:8] == b'\x89PNG\r\n\x1a\n'
pos, idat, header = 8, b'', None
while pos < len(data):
    length, kind = struct.unpack('>I4s', data[pos:pos + 8])
    body = data[pos + 8:pos + 8 + length]
    assert struct.unpack('>I', data[pos + 8 + length:pos + 12 + length])[0] == zlib.crc32(kind + body)
    if kind == b'IHDR':
        header = struct.unpack('>IIBBBBB', body)
    elif kind == b'IDAT':
        idat += body
    pos += 12 + length
assert kind == b'IEND' and header[2:] == (8, 2, 0, 0, 0)
width, height = header[:2]
raw = zlib.decompress(idat)
rows = [raw[y * (3 * width + 1):(y + 1) * (3 * width + 1)] for y in range(height)]
assert all(row[0] == 0 for row in rows)
print('%dx%d %s' % (width, height, ''.join(row[1:].hex() for row in rows)))
)";

// The picture is written, decoded by the python3 script and compared as one string of text, so a
// wrong size, row order or channel order each changes the result.
TEST(PngFileTest, AnOutsideDecoderReadsBackEveryPixel)
{
    test::CTemporaryDirectory Folder;
    // Three by two pixels of three bytes make 18 bytes, nine per row. The first row is pure red,
    // green and blue; the second has nine different values, so a swapped channel or a shifted byte
    // shows in the hex.
    const std::vector<uint8_t> Pixels = {0xFF, 0x00, 0x00, 0x00, 0xFF, 0x00, 0x00, 0x00, 0xFF,
                                         0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80, 0x90};
    std::string Error;
    ASSERT_TRUE(WriteRgbPng(Folder.Narrow("a.png"), Pixels.data(), 3, 2, Error)) << Error;
    std::ofstream(Folder.Narrow("decode.py")) << DECODER;
    // Each decompressed row is 3 * 3 + 1 = 10 bytes, and the script drops the leading filter byte
    // before printing, which leaves 18 hex digits per row. A failed assertion in the script ends
    // it before its print, so the comparison fails too.
    EXPECT_EQ("3x2 ff000000ff000000ff102030405060708090\n",
              test::RunShell("python3 " + Folder.Narrow("decode.py") + " " + Folder.Narrow("a.png")));
    EXPECT_FALSE(std::filesystem::exists(Folder.Narrow("a.png.part")));
}

TEST(PngFileTest, NoPictureAndAnUnwritablePlaceAreRefused)
{
    test::CTemporaryDirectory Folder;
    const uint8_t Pixel[3] = {1, 2, 3};
    std::string Error;
    // Each call breaks one condition only: a width of zero with valid pixels, then no pixels with
    // a valid size, then a folder that was not created.
    EXPECT_FALSE(WriteRgbPng(Folder.Narrow("b.png"), Pixel, 0, 1, Error));
    EXPECT_FALSE(WriteRgbPng(Folder.Narrow("b.png"), nullptr, 1, 1, Error));
    EXPECT_FALSE(WriteRgbPng(Folder.Narrow("missing/b.png"), Pixel, 1, 1, Error));
    EXPECT_NE(std::string::npos, Error.find("cannot write")) << Error;
}

} // namespace TVX_FILE_LOCAL
} // namespace tvx

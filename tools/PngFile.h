// WriteRgbPng: writes an RGB picture (8 bits a sample, rows top to bottom, no padding) as a PNG
// file: signature, IHDR, one zlib-compressed IDAT with filter 0 on every row, IEND.
//
// Contract: the file is written beside the target and renamed over it, so a reader never sees
// half a picture; false with the reason when the size is zero or too large, or a write fails.
//
// Threads: any thread; no shared state.
#pragma once

#include <cstdint>
#include <string>

namespace tvx
{

bool WriteRgbPng(const std::string& Path, const uint8_t* pRgb, int32_t iWidth, int32_t iHeight,
                 std::string& Error);

} // namespace tvx

// The monitors chain of a device command: monitor ids separated by commas, the nearest first.
//
// Contract: ParseMonitorsChain reads each comma-separated piece as a decimal integer (a piece that
// is not a number reads as 0) and keeps the values greater than 0, in text order; it returns how
// many were kept.
//
// Threads: pure function; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tvx
{

int32_t ParseMonitorsChain(const std::wstring& wsChain, std::vector<uint32_t>& Ids);

} // namespace tvx

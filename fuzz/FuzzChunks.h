// Shared by the fuzz targets that read a conversation from an in-memory connection: the input
// becomes a sequence of chunks fed to the connection, each followed by one pass of the reader.
// Receives hand out a few bytes or everything (the choice is the input's), so frames straddle
// passes and refills. One per run, on the fuzzer's thread.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include "tests/protocol/ContextTestDoubles.h"

namespace tvx::fuzz
{

// At most 63 chunks of up to 4,096 bytes; a pass that answers false ends the feeding. The pass is
// told the number of the chunk just fed, from 1.
template <typename FPass>
void FeedChunks(FuzzedDataProvider& Input, test::CFakeConnection& Connection, FPass&& Pass)
{
    int iPasses = 0;
    while (Input.remaining_bytes() > 0 && ++iPasses < 64)
    {
        Connection.m_iChunk = Input.ConsumeBool() ? Input.ConsumeIntegralInRange<int>(1, 64) : (1 << 20);
        Connection.Feed(Input.ConsumeRandomLengthString(4096));
        if (!Pass(iPasses))
        {
            break;
        }
    }
}

} // namespace tvx::fuzz

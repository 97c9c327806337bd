// Batches of the event, monitor, maintenance, configuration, rules, extension and identification
// records for the tests that carry records across a connection context. Kept apart from the
// context's headers, which declare transport names of their own.
#pragma once

#include <memory>
#include <vector>

#include "tests/protocol/RecordBatches.h"

namespace tvx::test
{

// Events of the 85 types, monitor messages of the 40 types and maintenance messages of the 27 types
// (payloads on the messages that announce one), then one configuration, rules, status extension and
// monitor identification each; every batch is dispatched to its own handler.
std::vector<std::unique_ptr<CRecordBatch>> MakeMonitorRecordBatches();

} // namespace tvx::test

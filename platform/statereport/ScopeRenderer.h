// Renders a chain of trace frames as text.
//
// One line per frame, innermost first: the tag, then for each registered variable a blank, its
// name, "=" and its value, then CR LF. Values are written by their type code (EStateVariableType).
// Every frame, name, text and pointer is read through checked copies, so a broken or changing
// chain is cut short instead of faulting; nothing is written past the buffer's size, and a value
// that does not fit whole is left out together with its name.
//
// Threads: any thread, on any thread's chain; async-signal-safe.
#pragma once

#include "platform/statereport/StateRecords.h"

namespace tvx
{

// Renders the chain from pScope outward into pBuffer (no terminating zero); returns the bytes
// written, never more than iSize.
int RenderStateScopes(const SStateScope* pScope, char* pBuffer, int iSize);

// The upper-case hex digit of the low four bits.
char NibbleToHexChar(unsigned int uiValue);

} // namespace tvx

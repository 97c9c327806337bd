// How a record's binary payload rides behind its message text: the sender appends one zero byte and
// the payload to the UTF-8 XML text; the receiver, having read the record, points it at the bytes
// that followed the zero byte.
//
// Contract: AppendBinaryPayload appends nothing when the record has no payload (size 0 or a null
// pointer) and refuses a negative size. AttachBinaryPayload takes the bytes after the zero byte and
// accepts them only when their number is exactly the size the record announced; otherwise it leaves
// the record's payload pointer null and returns false, so a record never points past what arrived.
// The record does not own the bytes: they must outlive its use of them.
//
// Threads: none; one thread at a time per record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tvx
{

class IXMLAble;

bool AppendBinaryPayload(IXMLAble& Record, std::string& sMessage);
bool AttachBinaryPayload(IXMLAble& Record, const uint8_t* pBytes, size_t iByteCount);
// Splits a received message at its first zero byte: the text before it, and the bytes after it (null
// and 0 when there is no zero byte). False when the message has no zero byte.
bool SplitMessagePayload(const char* pMessage, size_t iLength, size_t& iTextLength, const uint8_t*& pBytes,
                         size_t& iByteCount);

} // namespace tvx

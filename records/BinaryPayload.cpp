/*
 * Carries a record's binary bytes behind its text, with one zero byte between them. The sender
 * appends what the record's payload field points at; the receiver splits the message, reads the
 * record from the text, then attaches the bytes. Splitting goes by the first zero byte, so the
 * text itself must hold none.
 */
#include "records/BinaryPayload.h"

#include <cstring>

#include "foundation/StateScope.h"
#include "records/XMLAble.h"

namespace tvx
{

bool AppendBinaryPayload(IXMLAble& Record, std::string& sMessage)
{
    const uint8_t** ppPayloadField = nullptr;
    const int32_t iSize = Record.GetBinaryData(ppPayloadField);
    if (iSize < 0)
        return false;
    if (iSize == 0 || ppPayloadField == nullptr || *ppPayloadField == nullptr)
        return true;
    sMessage.push_back('\0');
    sMessage.append(reinterpret_cast<const char*>(*ppPayloadField), static_cast<size_t>(iSize));
    return true;
}

bool AttachBinaryPayload(IXMLAble& Record, const uint8_t* pBytes, size_t iByteCount)
{
    TVX_STATE_SCOPE("REC::ABP");
    const uint8_t** ppPayloadField = nullptr;
    const int32_t iSize = Record.GetBinaryData(ppPayloadField);
    // Without a payload field the record can take no bytes, so only an empty payload succeeds.
    if (ppPayloadField == nullptr)
        return iByteCount == 0;
    *ppPayloadField = nullptr;
    if (iSize < 0 || static_cast<size_t>(iSize) != iByteCount)
        return false;
    if (iByteCount > 0)
    {
        if (pBytes == nullptr)
            return false;
        *ppPayloadField = pBytes;
    }
    return true;
}

bool SplitMessagePayload(const char* pMessage, size_t iLength, size_t& iTextLength, const uint8_t*& pBytes,
                         size_t& iByteCount)
{
    iTextLength = iLength;
    pBytes = nullptr;
    iByteCount = 0;
    if (pMessage == nullptr)
    {
        iTextLength = 0;
        return false;
    }
    const void* pZero = std::memchr(pMessage, 0, iLength);
    if (pZero == nullptr)
        return false;
    iTextLength = static_cast<size_t>(static_cast<const char*>(pZero) - pMessage);
    pBytes = reinterpret_cast<const uint8_t*>(pMessage) + iTextLength + 1;
    // For "ab", a zero byte and "xyz" the length is 6, the text 2 and the payload 6 - 2 - 1 = 3.
    iByteCount = iLength - iTextLength - 1;
    return true;
}

} // namespace tvx

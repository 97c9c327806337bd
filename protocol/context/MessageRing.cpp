#include "protocol/context/MessageRing.h"

#include <algorithm>

#include "foundation/XmlValueTree.h"

namespace tvx
{

void SMessageRing::Remember(uint32_t uiSerial, const char* pText, size_t uLength)
{
    CXMLValueTree Tree;
    const bool bParsed = pText != nullptr && Tree.FromUtf8(pText, uLength);
    Remember(uiSerial, pText, uLength, bParsed ? &Tree : nullptr);
}

void SMessageRing::Remember(uint32_t uiSerial, const char* pText, size_t uLength,
                            const CXMLValueTree* pParsed)
{
    std::string& Kept = m_aTexts[m_iNextIndex];
    Kept.clear();
    if (pText != nullptr && pParsed != nullptr)
    {
        std::string Plain;
        std::string Masked;
        // A text without secrets is kept as it was sent, byte for byte; only a tree that names a
        // secret is written, twice, to see whether masking changed it.
        if (pParsed->HoldsSecrets() && pParsed->ToUtf8(Plain) && pParsed->ToLoggableUtf8(Masked) &&
            Plain != Masked)
        {
            Kept.assign(Masked, 0, std::min(Masked.size(), MESSAGE_RING_TEXT_BYTES));
        }
        else
        {
            Kept.assign(pText, std::min(uLength, MESSAGE_RING_TEXT_BYTES));
        }
    }
    m_auiSerials[m_iNextIndex] = uiSerial;
    m_iNextIndex = (m_iNextIndex + 1) % MESSAGE_RING_SIZE;
    ++m_iCount;
}

} // namespace tvx

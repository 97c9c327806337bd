// SMessageRing: the last few message texts a conversation sent or received, kept for diagnostics
// (state reports, the reader's log). Secrets never stay in it: every value a log would mask (a login's
// password, keys, tokens) is kept as "***", and a text that is no readable XML is not kept at all.
//
// Contract: plain record; each text is cut to its first MESSAGE_RING_TEXT_BYTES after masking, so
// that the ring neither keeps large messages alive nor cuts a secret in two before it is masked.
//
// Threads: none of its own; its owner guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tvx
{

// Sent and received message rings keep this many texts, each cut to its first
// MESSAGE_RING_TEXT_BYTES: the rings are for diagnostics and must not keep large messages alive.
constexpr int MESSAGE_RING_SIZE = 10;
constexpr size_t MESSAGE_RING_TEXT_BYTES = 1024;

class CXMLValueTree;

struct SMessageRing
{
    void Remember(uint32_t uiSerial, const char* pText, size_t uLength);
    // The same for a text its caller has parsed already into pParsed (null: it is no readable XML).
    void Remember(uint32_t uiSerial, const char* pText, size_t uLength, const CXMLValueTree* pParsed);

    uint32_t m_auiSerials[MESSAGE_RING_SIZE] = {};
    std::string m_aTexts[MESSAGE_RING_SIZE];
    int32_t m_iNextIndex = 0;
    int32_t m_iCount = 0;
};

} // namespace tvx

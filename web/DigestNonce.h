// CDigestNonce: the nonces of this server's Digest challenges. A nonce is the issuing time (64-bit
// microseconds since 1601, its 8 bytes little-endian, 16 upper-case hexadecimal digits) followed by
// 16 hexadecimal digits of an HMAC-SHA1 of those 16 digits under a key drawn once per process
// from the system's strong generator, so that only this process can issue one.
//
// Contract: IsFresh accepts a nonce of exactly 32 characters whose tag matches (compared in constant
// time) and whose time T satisfies now - LIFETIME < T <= now. Clients treat nonces as opaque.
//
// Threads: any thread; the key is made once, on first use, and never changes.
#pragma once

#include <cstdint>
#include <string>

namespace tvx
{

class CDigestNonce
{
public:
    static constexpr uint64_t LIFETIME = 300000000;
    static constexpr size_t TIME_DIGITS = 16;
    static constexpr size_t LENGTH = 32;

    static std::string Make(uint64_t uiNow);
    static bool IsFresh(const std::string& Nonce, uint64_t uiNow);

private:
    // The tag of the time digits (16 hexadecimal digits); empty when no key could be had.
    static std::string Tag(const char* pTimeDigits);
};

} // namespace tvx

// DecimalRsaKey and DecimalRsaKeyPair: RSA keys as pairs of decimal big integers, the form in which
// the secure packet session publishes and uses them.
//
// A public key holds (modulus n, exponent e), a private key (n, d); a pair holds the private key,
// then the public key. Both copy as values.
//
// Threads: values; one thread at a time.
#pragma once

#include "security/BigInt.h"

namespace tvx
{

struct DecimalRsaKey
{
    DecimalRsaKey() = default;
    DecimalRsaKey(const BigInt& Modulus, const BigInt& Exponent)
        : m_Modulus(Modulus)
        , m_Exponent(Exponent)
    {
    }

    BigInt m_Modulus;
    BigInt m_Exponent;
};

struct DecimalRsaKeyPair
{
    DecimalRsaKey m_PrivateKey;
    DecimalRsaKey m_PublicKey;
};

} // namespace tvx

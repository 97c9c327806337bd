// The signature of a recorded media file: a SHA-1 digest of the file's bytes signed in the
// Nyberg-Rueppel form on the curve of MediaSignatureCurve.h. The output text is R ":" S, each
// number as lower-case hexadecimal in whole 16-bit digits, most significant first (zero is empty).
//
// A verifier redoes: h := the first nine 16-bit digits of the digest words (H0 low, H0 high, H1
// low, ..., H4 low, least significant first; the high half of H4 is not used); P := s G + r Q,
// where Q = d G is the install's public point; the signature holds when (r - pack(P.x)) mod n = h.
//
// Caution: the curve lies over a field of composite degree, open to Weil-descent attacks. A ".sig"
// is tamper evidence only (the file was not changed by someone without the install's key, or by
// accident), never authentication of who recorded it; the key is per install.
//
// Contract: CreateMediaSignatureContext builds the GF(2^15) tables on first use and answers null,
// with one error log, when they cannot be allocated (no signature then; the recording goes on).
// UpdateMediaSignature with 0 bytes changes nothing; after the digest was computed, or past 2^64 - 1
// bits, the context is marked corrupted and takes no more input (a corrupted context still signs
// the state it holds). FinishMediaSignature answers false without a context or when the key text
// does not read as a number below the group order; otherwise it writes the output, and in every case
// frees the context. The multiplier k is drawn from the system's strong random source for each
// signature.
//
// Threads: a context is used by one thread; the functions may run on several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "security/MediaSignatureNumber.h"

namespace tvx
{

struct SMediaSignatureContext;

SMediaSignatureContext* CreateMediaSignatureContext();
void UpdateMediaSignature(SMediaSignatureContext* pContext, const void* pData, size_t nSize);
bool FinishMediaSignature(SMediaSignatureContext* pContext, std::string_view KeyText, std::string& sOutput);
// Frees a context without signing (a writer that drops its file).
void DiscardMediaSignatureContext(SMediaSignatureContext* pContext);

// The digest number h of a 20-byte SHA-1 digest (nine 16-bit digits).
SMediaSignatureNumber GetMediaSignatureDigestNumber(const uint8_t* pDigest);
// Signs the digest number with the private number d and the multiplier k (1 to n - 1): r, s.
// False when r comes out 0 (the caller draws another k) or the inputs are out of range.
bool SignMediaDigest(const SMediaSignatureNumber& h, const SMediaSignatureNumber& d,
                     const SMediaSignatureNumber& k, SMediaSignatureNumber& r, SMediaSignatureNumber& s);
// The public point of the key text, as hex(pack(Q.x)) ":" hex(pack(Q.y)); false when the key text
// gives no usable private number (0, or not below n) or the tables cannot be had.
bool GetMediaSigningPublicPoint(std::string_view KeyText, std::string& sOutput);

} // namespace tvx

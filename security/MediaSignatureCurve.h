// The curve of the media-file signature: y^2 + x y = x^3 + b over GF(2^255), the field built as
// polynomials of degree below 17 in t over GF(2^15), reduced by t^17 + t^3 + 1, with GF(2^15) the
// 15-bit polynomials over GF(2) reduced by x^15 + x + 1. The constants b, the base point G and its
// prime order n were chosen once by tools/choose_signature_curve.gp (the curve has 4 n points).
//
// Caution: a field of composite degree (17 over GF(2^15)) is open to Weil-descent attacks, so a
// signature on this curve is evidence that a file was not changed by accident or by someone
// without the install's key, never proof of who made it.
//
// Contract: GF(2^15) products go through a logarithm table and an antilogarithm table of 32,768
// entries each, built once per process on the first call of AcquireMediaSignatureTables and kept
// until the process ends; when they cannot be allocated it answers false (and every later call
// does, without retrying). Field elements are 17 coefficients, lowest degree first; the point at
// infinity has both coordinates 0. The arithmetic functions need the tables (acquired first).
//
// Threads: the tables are built under a once-flag and only read afterwards; values are plain.
#pragma once

#include <cstdint>

#include "security/MediaSignatureNumber.h"

namespace tvx
{

constexpr int MEDIA_SIGNATURE_FIELD_DEGREE = 17;

struct SMediaSignatureFieldElement
{
    uint16_t m_auiCoefficients[MEDIA_SIGNATURE_FIELD_DEGREE] = {};

    bool IsZero() const;
    bool operator==(const SMediaSignatureFieldElement& Other) const;
};

struct SMediaSignaturePoint
{
    SMediaSignatureFieldElement m_X;
    SMediaSignatureFieldElement m_Y;

    bool IsInfinity() const { return m_X.IsZero() && m_Y.IsZero(); }
};

// Builds the tables on the first call; false when they could not be had.
bool AcquireMediaSignatureTables();

SMediaSignatureFieldElement AddFieldElements(const SMediaSignatureFieldElement& a,
                                             const SMediaSignatureFieldElement& b);
SMediaSignatureFieldElement MultiplyFieldElements(const SMediaSignatureFieldElement& a,
                                                  const SMediaSignatureFieldElement& b);
SMediaSignatureFieldElement SquareFieldElement(const SMediaSignatureFieldElement& a);
// False for 0.
bool InvertFieldElement(const SMediaSignatureFieldElement& a, SMediaSignatureFieldElement& Result);

SMediaSignaturePoint NegateCurvePoint(const SMediaSignaturePoint& P);
SMediaSignaturePoint DoubleCurvePoint(const SMediaSignaturePoint& P);
SMediaSignaturePoint AddCurvePoints(const SMediaSignaturePoint& P, const SMediaSignaturePoint& Q);
// k x P with the signed-digit walk over 3k and k.
SMediaSignaturePoint MultiplyCurvePoint(const SMediaSignatureNumber& k, const SMediaSignaturePoint& P);
// Whether P satisfies the curve equation (infinity counts as on the curve).
bool IsOnMediaSignatureCurve(const SMediaSignaturePoint& P);

// The field element as a number: from the highest coefficient down, r := r x 2^15 + c.
SMediaSignatureNumber PackFieldElement(const SMediaSignatureFieldElement& a);

const SMediaSignatureFieldElement& GetMediaSignatureCurveB();
const SMediaSignaturePoint& GetMediaSignatureBasePoint();
const SMediaSignatureNumber& GetMediaSignatureOrder();

} // namespace tvx

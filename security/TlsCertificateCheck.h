// CTlsCertificateCheck: the check a client-role TLS session runs on the server's certificates before
// any secret leaves: the chain from the server's certificate to a trusted root (libcrypto's X.509
// verification; the certificates after the first one are the intermediates the server sent), the
// validity period of each certificate at the given time, and that the server's certificate names the
// host the session connects to (a DNS name, or an address in its subjectAltName when the host is
// written as an IPv4 or IPv6 address). The trusted roots come from a PEM file, by default the
// system's bundle "/etc/ssl/certs/ca-certificates.crt"; the file is read once per path setting and
// kept until the setting changes.
//
// Contract: Check answers true when every step holds, and then gives the server key's modulus and
// public exponent as libcrypto read them (big-endian, no leading zero bytes; both empty for a key
// that is not RSA), so that the session can compare them with the key its own DER walk found. It
// answers false with a short reason in English (never secret: names, dates, error texts) for any
// failure, an empty chain, an empty host name, unparsable DER or an unreadable roots file among
// them.
//
// Threads: any thread may check or set the roots file; the roots are guarded by the object's mutex
// and each check holds its own reference on them. A check gives back libcrypto's per-thread state
// of its thread before it returns.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

struct x509_store_st;

namespace tvx
{

constexpr const char* TLS_DEFAULT_ROOTS_FILE = "/etc/ssl/certs/ca-certificates.crt";

class CTlsCertificateCheck
{
public:
    CTlsCertificateCheck();
    ~CTlsCertificateCheck();
    CTlsCertificateCheck(const CTlsCertificateCheck&) = delete;
    CTlsCertificateCheck& operator=(const CTlsCertificateCheck&) = delete;

    // The process-wide check every client-role session uses unless it is given another.
    static CTlsCertificateCheck& GetInstance();

    // The PEM file of the trusted roots; an empty path restores the default.
    void SetRootsFile(const std::string& sPath);
    std::string GetRootsFile() const;

    // Chain: the DER certificates as the server sent them, its own first. iUnixNow: the time the
    // validity periods are checked at, in seconds since 1970 (UTC).
    bool Check(const std::vector<std::vector<uint8_t>>& Chain, const std::string& sHost, int64_t iUnixNow,
               std::vector<uint8_t>& Modulus, std::vector<uint8_t>& Exponent, std::string& sReason);

private:
    // A reference on the loaded roots (loading them first when needed), or null with the reason.
    x509_store_st* AcquireRoots(std::string& sReason);

    mutable std::mutex m_Mutex;
    std::string m_sRootsFile = TLS_DEFAULT_ROOTS_FILE;
    x509_store_st* m_pRoots = nullptr;
};

} // namespace tvx

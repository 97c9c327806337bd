// CTlsServerIdentity: the certificate and private key that every server-role TLS session presents,
// held as the settings' text (standard base64 of the certificate's DER and of the PKCS#1
// RSAPrivateKey's DER). Sessions read both again for each handshake, so a changed setting applies
// to the next one. The key's private operation (parsed key, Montgomery contexts, blinding) is
// prepared at its first use and kept until the key is set again or cleared; a handshake still
// using the old one keeps it alive until it ends, and its secrets are wiped when the last user
// lets go.
//
// Contract: the process-wide instance starts empty (a server-role handshake then fails); the
// assembly fills it before it accepts conversations, from files (PEM or DER; a key file that users
// other than its owner may read is refused) or, when nothing is configured, from a pair generated
// once at first start (RSA 4096, e = 65537, a self-signed certificate for the host name) and stored
// with mode 0600. Nothing here ever logs or shows the key.
//
// Threads: any thread may read or set; the texts are guarded by the object's mutex.
#pragma once

#include <memory>
#include <mutex>
#include <string>

namespace tvx
{

class CRsaPrivateOperation;

// What GetPrivateOperation found.
enum ETlsKeyStatus
{
    etksReady = 0,
    // No key set, or its text holds no DER structure.
    etksNoKeyStructure = 1,
    // The structure is not a usable RSA private key.
    etksUnreadableKey = 2,
};

class CTlsServerIdentity
{
public:
    static CTlsServerIdentity& GetInstance();

    void Set(const std::string& sCertificateBase64, const std::string& sPrivateKeyBase64);
    // Copies of both texts; false while either is empty.
    bool Get(std::string& sCertificateBase64, std::string& sPrivateKeyBase64) const;
    void Clear();

    // The prepared private operation of the key now set, or null with the reason in iStatus (an
    // ETlsKeyStatus). A key that cannot be read is tried again on the next call.
    std::shared_ptr<CRsaPrivateOperation> GetPrivateOperation(int& iStatus);

    // Reads a certificate file and a key file (PEM or DER). False with a reason in sError when a
    // file cannot be read, holds no usable content, or the key file is open to group or others.
    bool LoadFiles(const std::string& sCertificatePath, const std::string& sKeyPath, std::string& sError);

    // Loads "server-cert.pem" and "server-key.pem" from the folder; when neither exists, generates
    // the pair for the host name first (each file written with mode 0600). False with sError when
    // the files cannot be made or read.
    bool LoadOrGenerate(const std::string& sFolder, const std::string& sHostName, std::string& sError);

    // Generates an RSA key of iBits (e = 65537) and a self-signed certificate for the host name,
    // valid for ten years, written as PEM files with mode 0600.
    static bool Generate(const std::string& sCertificatePath, const std::string& sKeyPath,
                         const std::string& sHostName, int iBits, std::string& sError);

private:
    mutable std::mutex m_Mutex;
    std::string m_sCertificate;
    std::string m_sPrivateKey;
    std::shared_ptr<CRsaPrivateOperation> m_pPrivateOperation;
};

} // namespace tvx

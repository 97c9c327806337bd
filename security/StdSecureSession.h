// CStdSecureSession: the engine's own SSL 3.0 / TLS 1.0 session, an IInternetConnection over another
// connection (the transport). Its owner reads and writes plain bytes; the session speaks records to
// the peer: it holds written data back until its handshake ends and then carries it in MAC-protected
// CBC records, answers and sends alerts and change cipher spec, and routes handshake messages to the
// steps of its role. Suites: RSA key exchange with AES-256, AES-128 or triple DES in CBC and SHA-1
// MACs; versions TLS 1.0 and, only where the SSL 3.0 setting allows it (off by default), SSL 3.0.
//
// Contract: the owner sets the logger, the server role, the handshake trace flag and the SSL 3.0
// setting right after construction, then SetConnection with the transport and the buffered reader
// over it (the session owns the reader from then on and keeps a reference on the transport). Send
// answers the count accepted (held back during the handshake, sealed into records of at most 16,384
// plaintext bytes once established, 0 after a failure); Receive hands out opened application data.
// Every protection failure of a received record (length, padding or MAC) is refused with fatal alert
// 20, checked in constant time; a message shorter than the fields it must hold is refused with alert
// 50. A fatal alert disconnects a server-role session and reconnects (fresh, ready for a new
// handshake) a client-role one, unless the owner reconnects the client itself
// (SetReconnectOnFatalError(false)): then the session only fails (closed to its owner, nothing more
// sent, held data kept back) and the transport stays as it is, so that the alert leaves before the
// owner's reconnection closes it. No secret is ever logged.
//
// The record layer and the key steps below are what the handshake steps of both roles build on;
// InstallKeys and AssumeEstablished set key material agreed elsewhere (a captured handshake, tests).
//
// Threads: Send, Reset and every record built and sent hold the session's (recursive) mutex, so the
// write sequence and the chaining value never change on two threads at once; the record and
// handshake steps, which Send and the handshake call holding it, take it only when their thread
// does not hold it yet. The reading operations
// (Receive and the read-queue queries) belong to one reading thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/Md5.h"
#include "foundation/MemBlockPtr.h"
#include "foundation/MutualExclusion.h"
#include "foundation/Sha1.h"
#include "foundation/StickyPtr.h"
#include "security/RecordMac.h"
#include "transport/InternetConnection.h"

namespace tvx
{

class CBufferedConnectionReader;
class IBlockCipher;
class IBlockEncoder;
class CTlsCertificateCheck;
class CTlsServerIdentity;
class ILogger;
struct RsaPublicKey;
class IRandomizer;

// Record content types.
enum ETlsContentType : uint8_t
{
    etctChangeCipherSpec = 20,
    etctAlert = 21,
    etctHandshake = 22,
    etctApplicationData = 23,
};

// Alert levels and the descriptions the session sends.
enum ETlsAlert : uint8_t
{
    etalWarning = 1,
    etalFatal = 2,
    etadUnexpectedMessage = 10,
    etadBadRecordMac = 20,
    etadRecordOverflow = 22,
    etadHandshakeFailure = 40,
    etadNoCertificate = 41,
    etadBadCertificate = 42,
    etadDecodeError = 50,
    etadDecryptError = 51,
};

// CStdSecureSession read states and handshake states.
enum ETlsReadState : int
{
    etrsHeader = 0,
    etrsBody = 1,
    etrsStopped = 2,
};

enum ETlsHandshakeState : int
{
    ethsNotStarted = 0,
    ethsInProgress = 1,
    ethsEstablished = 2,
    ethsFailed = 3,
};

constexpr int TLS_RECORD_HEADER_SIZE = 5;
constexpr int TLS_MAX_PLAINTEXT = 16384;
// The longest protected record body a peer may send: plaintext, MAC and padding.
constexpr int TLS_MAX_CIPHERTEXT = TLS_MAX_PLAINTEXT + 2048;
constexpr int TLS_RANDOM_SIZE = 32;
constexpr int TLS_MASTER_SECRET_SIZE = 48;
constexpr int TLS_FINISHED_SIZE = 12;
constexpr int SSL3_FINISHED_SIZE = 36;

class CStdSecureSession : public IInternetConnection
{
public:
    CStdSecureSession();
    ~CStdSecureSession() override;
    CStdSecureSession(const CStdSecureSession&) = delete;
    CStdSecureSession& operator=(const CStdSecureSession&) = delete;

    // ---- The owner's setup
    void SetConnection(IConnection* pTransport, CBufferedConnectionReader* pReader);
    // Gives up the reader without deleting it (for an owner that keeps the reader its own).
    CBufferedConnectionReader* ReleaseReader()
    {
        CBufferedConnectionReader* pReader = m_pReader;
        m_pReader = nullptr;
        return pReader;
    }
    void SetLogger(ILogger* pLogger);
    void SetServerRole(bool bServer) { m_bServerRole = bServer; }
    bool IsServerRole() const { return m_bServerRole; }
    void SetHandshakeTrace(bool bTrace) { m_bHandshakeTrace = bTrace; }
    // SSL 3.0 (whose padding cannot be checked) is refused unless this is set; Reset keeps it.
    void SetSsl3Allowed(bool bAllowed) { m_bSsl3Allowed = bAllowed; }
    bool IsSsl3Allowed() const { return m_bSsl3Allowed; }
    // Client role: whether a fatal alert reconnects the transport (the default) or leaves that to
    // the owner; Reset keeps it.
    void SetReconnectOnFatalError(bool bReconnect) { m_bReconnectOnFatalError = bReconnect; }
    // True for 3.1, and for 3.0 when SSL 3.0 is allowed: a hello of another version is unusable.
    bool IsProtocolVersionUsable(uint8_t byMajor, uint8_t byMinor) const;
    // The certificate and key of the server role, read for each handshake (by default the
    // process-wide CTlsServerIdentity).
    void SetServerIdentity(CTlsServerIdentity* pIdentity) { m_pIdentity = pIdentity; }
    // The client role's check of the server's certificates (by default the process-wide
    // CTlsCertificateCheck), and the host name the server's certificate must carry: set by Connect (a Connect
    // without a host keeps it), or by the owner that connected the transport itself, before the first Send.
    // Reset keeps both.
    void SetCertificateCheck(CTlsCertificateCheck* pCheck) { m_pCertificateCheck = pCheck; }
    void SetTargetHost(const char* szHost) { m_sTargetHost = szHost != nullptr ? szHost : ""; }
    const std::string& GetTargetHost() const { return m_sTargetHost; }
    // The RSA public key of a DER certificate, found by walking its elements (nested levels are
    // followed to a bounded depth): the BIT STRING that follows an rsaEncryption algorithm
    // identifier. pKey must be initialised; false when no such key is there.
    static bool FindPublicKey(const uint8_t* pDer, int iLength, RsaPublicKey* pKey);

    // Back to a fresh session; the role, the flags, the transport, the reader and the logger stay.
    void Reset();
    // "TLS 1.0 with AES-128" and the like once established, "SSL Handshake" before.
    void GetDescription(std::string& sText) const;
    int GetHandshakeState() const { return m_iHandshakeState; }
    int GetReadState() const { return m_iReadState; }
    bool IsAlive() const { return m_bAlive; }
    bool IsEstablished() const { return m_bEstablished; }
    uint64_t GetWriteSequence() const { return m_ui64WriteSequence; }
    uint64_t GetReadSequence() const { return m_ui64ReadSequence; }

    // ---- IDisconnectable, ILink, IConnection
    void Disconnect() override;
    int GetCurrentWriteQueueLength() override;
    int Send(const void* pData, int iLength, IDataTransportHandler* pHandler) override;
    int Receive(void* pDestination, int iCapacity) override;
    int GetConnectionState() override;
    int Reconnect() override;
    int GetReadQueueState() override;
    int GetAvailableReadQueueLength() override;
    int GetAvailableWriteQueueLength() override;
    int GetMaximumWriteQueueLength() override;
    uint64_t GetOldestQueuedDataTime() override;
    // ---- IInternetConnection
    const char* GetLocalAddress() override;
    int GetLocalPort() override;
    void SetLocalAddress(const char* szAddress) override;
    void SetInterfaceName(const wchar_t* wszName) override;
    bool Connect(const char* szHost, bool bNameResolutionAllowed, int iPort,
                 IConnectionProtocolManagement* pProtocolManager) override;
    bool HasReceiveTimeoutElapsed(int64_t iMicroseconds) override;
    void HoldInput(bool bHold) override;

    // ---- Suites and keys
    // The row of the suite table (0 AES-256, 1 AES-128, 2 3DES) for a suite code, or -1.
    static int FindSupportedCipherSuite(uint16_t usSuite);
    // Agrees the suite and makes its cipher objects; false for a suite not in the table.
    bool SelectCipherSuite(uint16_t usSuite);
    // 1 for TLS 1.0; 0 (SSL 3.0) only when allowed; false otherwise.
    bool SetProtocolMinor(int iMinor);
    void SetRandoms(const uint8_t* pClientRandom, const uint8_t* pServerRandom);
    bool SetPreMasterSecret(const uint8_t* pSecret, int iLength);
    bool ComputeMasterSecret();
    bool ComputeKeyBlock();
    bool SetKeysFromKeyBlock();
    // Both Finished values over the handshake messages so far (the running hashes go on).
    void ComputeVerifyData();
    // Copies the client's or the server's Finished value as last computed; answers its size.
    int GetVerifyData(bool bClientValue, uint8_t* pOutput) const;
    // Minor, suite, randoms and a master secret agreed elsewhere: the key block is derived and set.
    bool InstallKeys(int iMinor, uint16_t usSuite, const uint8_t* pClientRandom, const uint8_t* pServerRandom,
                     const uint8_t* pMasterSecret);
    // Both directions switched to the keys and the handshake taken as verified.
    void AssumeEstablished();

    // ---- The record layer
    void UpdateHandshakeHash(const uint8_t* pBytes, int iLength);
    bool EncryptAndSendRecord(uint8_t byType, int iLength, const uint8_t* pData,
                              IDataTransportHandler* pHandler);
    bool EncryptAndSendContent(uint8_t byType, int iLength, const uint8_t* pData,
                               IDataTransportHandler* pHandler);
    void SendAlert(uint8_t byLevel, uint8_t byDescription);
    void SendChangeCipherSpec();
    bool SendFinished(bool bAddToHashes);
    void HandleConnectionFatalError();

private:
    bool CreateCipher();
    void DeleteCipher();
    void WipeSecrets();
    bool ComputeMasterSecretTls();
    bool ComputeMasterSecretSsl();
    void ComputeVerifyHashSsl(const char* szSender, uint8_t* pOutput);
    int GetFinishedSize() const { return m_byProtocolMinor == 0 ? SSL3_FINISHED_SIZE : TLS_FINISHED_SIZE; }

    int ReadRecords();
    bool DecryptTlsRecord();
    bool HandleTlsRecord(uint8_t byType, const uint8_t* pData, int iLength);
    void HandleChangeCipherSpecRecord();
    bool HandleAlertRecord(const uint8_t* pData, int iLength);
    bool HandleHandshakeRecord(const uint8_t* pData, int iLength);
    bool HandleHandshakeMessage(uint8_t byType, const uint8_t* pBody, int iLength);
    bool HandleApplicationRecord(const uint8_t* pData, int iLength);
    bool HandleFinishedHandshakeMessage(const uint8_t* pBody, int iLength);
    // After the peer's Finished: the server's own change cipher spec and Finished, then the data
    // held back; all under the mutex so that no writer slips in between.
    bool CompleteHandshake(const uint8_t* pBody, int iLength);
    bool SendPendingData();
    // Refuses the current input with a fatal alert; answers false for the routing.
    bool Refuse(uint8_t byDescription);

    // The role messages: each answers whether the handshake may go on. A hello of a version this
    // session does not speak (SSL 3.0 without the setting) is unusable: handshake failure.
    bool CheckHelloVersion(const uint8_t* pBody, int iLength);
    bool SendClientHello();
    bool HandleClientHello(const uint8_t* pBody, int iLength);
    bool SendServerHelloSequence();
    bool HandleServerHello(const uint8_t* pBody, int iLength);
    bool HandleServerCertificate(const uint8_t* pBody, int iLength);
    // The client's answer to the server's first flight: the certificate check, the key exchange,
    // change cipher spec and Finished; false with the alert sent when the handshake cannot go on.
    bool HandleServerHelloDone(const uint8_t* pBody, int iLength);
    bool CheckServerCertificate();
    bool CreatePreMasterSecret();
    // Collected into the client's flight; false when the server's key is unusable.
    bool SendClientKeyExchange();
    // The answer to a certificate request, in the client's flight before its key exchange: an empty
    // Certificate message (TLS 1.0, hashed) or a warning alert 41 (SSL 3.0).
    bool SendNoClientCertificate();
    // The key exchange with the private key; false only for a message whose framing is wrong
    // (alert sent). Any failure of the decrypted block gives a random pre-master secret instead, so
    // the peer learns of it only from the Finished that cannot match.
    bool HandleClientKeyExchange(const uint8_t* pBody, int iLength);
    bool HandleClientKeyExchangeAndKeys(const uint8_t* pBody, int iLength);
    // The key exchange's outcome, kept until the peer has had the answer to its Finished (or the
    // session ends): logged then, and once.
    void LogKeyExchangeOutcome();
    bool SendServerHello();
    bool SendCertificate();
    bool SendServerHelloDone();
    void FillRandom(uint8_t* pBytes, int iCount);
    // A plain handshake record to the transport, or into the flight being collected.
    bool SendPlainRecord(const uint8_t* pRecord, int iLength);

    // transport
    CStickyPtr<IConnection> m_Transport;
    IInternetConnection* m_pInternetTransport = nullptr;
    CBufferedConnectionReader* m_pReader = nullptr;
    CStickyPtr<ILogger> m_Logger;
    IRandomizer* m_pRandomizer = nullptr;
    CTlsServerIdentity* m_pIdentity = nullptr;
    CTlsCertificateCheck* m_pCertificateCheck = nullptr;
    std::string m_sTargetHost;
    CMutualExclusion m_Mutex;
    // roles and flags
    bool m_bServerRole = false;
    bool m_bHandshakeTrace = false;
    bool m_bSsl3Allowed = false;
    bool m_bReconnectOnFatalError = true;
    uint8_t m_byProtocolMinor = 0;
    bool m_bSuiteAgreed = false;
    bool m_bAlive = true;
    bool m_bPreMasterPresent = false;
    bool m_bLocalCipherChanged = false;
    bool m_bPeerCipherChanged = false;
    bool m_bEstablished = false;
    bool m_bSendFailureReporting = true;
    int m_iReadState = etrsHeader;
    int m_iHandshakeState = ethsNotStarted;
    // Counts resets, so that a reading step that reset the session (a client's reconnection) leaves
    // the fresh state alone.
    uint32_t m_uiResetCount = 0;
    // record reading
    uint8_t m_abyHeader[TLS_RECORD_HEADER_SIZE] = {};
    int m_iBytesRead = 0;
    uint8_t m_byRecordType = 0;
    uint8_t m_abyRecordVersion[2] = {};
    int m_iRecordLength = 0;
    CMemBlockPtr m_RecordBody;
    CMemBlockPtr m_DecryptionBuffer;
    const uint8_t* m_pRecordData = nullptr;
    CMemBlockPtr m_ReceiveBuffer;
    int m_iAvailable = 0;
    int m_iReadOffset = 0;
    CMemBlockPtr m_PendingData;
    int m_iPendingLength = 0;
    // handshake
    uint8_t m_abyClientVersion[2] = {};
    // The client asked for the renegotiation indication (suite 0x00FF or an empty extension).
    bool m_bRenegotiationInfo = false;
    // The key exchange's log line and level, waiting for LogKeyExchangeOutcome (null: none).
    const wchar_t* m_wszKeyExchangeOutcome = nullptr;
    int m_iKeyExchangeOutcomeLevel = 0;
    uint8_t m_abyClientRandom[TLS_RANDOM_SIZE] = {};
    uint8_t m_abyServerRandom[TLS_RANDOM_SIZE] = {};
    CMemBlockPtr m_PreMasterSecret;
    uint8_t m_abyMasterSecret[TLS_MASTER_SECRET_SIZE] = {};
    CMemBlockPtr m_KeyBlock;
    CMemBlockPtr m_ServerCertificate;
    // The client role: the server's certificates as received (its own first), and how far its
    // first flight has come.
    std::vector<std::vector<uint8_t>> m_PeerCertificates;
    bool m_bServerHelloSeen = false;
    bool m_bCertificateSeen = false;
    bool m_bCertificateRequested = false;
    bool m_bServerHelloDone = false;
    uint8_t m_abyClientFinished[SSL3_FINISHED_SIZE] = {};
    uint8_t m_abyServerFinished[SSL3_FINISHED_SIZE] = {};
    SMd5Context m_HandshakeMd5 = {};
    SSha1Context m_HandshakeSha1 = {};
    // cipher
    int m_iSuiteIndex = -1;
    int m_iCipherKind = 0;
    std::unique_ptr<IBlockCipher> m_pCipher;
    std::unique_ptr<IBlockEncoder> m_pEncoder;
    std::unique_ptr<IBlockEncoder> m_pDecoder;
    int m_iBlockSize = 0;
    int m_iKeySize = 0;
    int m_iIVSize = 0;
    int m_iKeyBlockLength = 0;
    uint8_t m_abyIVBackup[16] = {};
    uint64_t m_ui64WriteSequence = 0;
    uint64_t m_ui64ReadSequence = 0;
    CRecordMac m_SendMac;
    CRecordMac m_ReceiveMac;
    CMemBlockPtr m_OutgoingRecord;
    // The server's first flight, sent whole.
    CMemBlockPtr m_Flight;
    int m_iFlightLength = 0;
    bool m_bCollectFlight = false;
};

} // namespace tvx

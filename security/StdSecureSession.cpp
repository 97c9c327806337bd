/*
 * Runs an SSL 3.0 or TLS 1.0 session in either role as one connection laid over another. Outgoing
 * bytes are cut into records, given a MAC, padded and encrypted; incoming bytes are gathered into
 * records, decrypted, checked and dispatched by content type. Randoms and the pre-master secret
 * give the master secret, then the key block, then the cipher and MAC keys, in that order, while
 * running hashes of the handshake messages give both Finished values. Reading happens only when
 * the owner asks for data or queue state, and a reset counter tells running calls that a fatal
 * alert restarted the session beneath them.
 */
#include "security/StdSecureSession.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "foundation/Base64.h"
#include "foundation/BufferedConnectionReader.h"
#include "foundation/LogRecord.h"
#include "foundation/Logger.h"
#include "foundation/MutualExclusionLock.h"
#include "foundation/Randomizer.h"
#include "foundation/ReentrantLock.h"
#include "foundation/StateScope.h"
#include "foundation/StreamInterfaces.h"
#include "foundation/TextUtilities.h"
#include "platform/os/Clock.h"
#include "security/3DESCipher.h"
#include "security/AESCipher.h"
#include "security/ConstantTime.h"
#include "security/DerReader.h"
#include "security/IBlockCipher.h"
#include "security/IBlockEncoder.h"
#include "security/RsaKeys.h"
#include "security/RsaPrivateOperation.h"
#include "security/TlsCertificateCheck.h"
#include "security/TlsPseudoRandom.h"
#include "security/TlsServerIdentity.h"

namespace tvx
{

namespace
{

// One row of the suite table. A row's position is its rank, and the session remembers the agreed
// suite by that position in m_iSuiteIndex, so the table must not change order while a session
// lives.
struct SCipherSuite
{
    uint16_t m_usCode;
    // Selects the cipher in CreateCipher and its name in GetCipherName; a new kind needs a case in
    // both switches, or the suite is refused when it is selected.
    int m_iCipherKind;
};

// Server preference order; the client offers the rows in this order.
constexpr SCipherSuite CIPHER_SUITES[] = {{0x0035, 3}, {0x002F, 2}, {0x000A, 1}};

// Gives the text GetDescription shows. Kind 0, the value after a reset, falls to the default and
// reads as Undefined.
const char* GetCipherName(int iKind)
{
    switch (iKind)
    {
        case 1:
            return "3DES";
        case 2:
            return "AES-128";
        case 3:
            return "AES-256";
        default:
            return "Undefined";
    }
}

constexpr int MAC_SIZE = static_cast<int>(RECORD_MAC_SIZE);
// The key block opens with the client's and the server's MAC secret, so the cipher keys start at
// this offset.
constexpr int MAC_SECRETS_SIZE = 2 * MAC_SIZE;
constexpr int HANDSHAKE_HEADER_SIZE = 4;
constexpr uint8_t FINISHED_MESSAGE = 20;

// Zeroes the block's bytes through a volatile pointer, which keeps the compiler from dropping
// writes to memory that is about to be freed or reused. The block keeps its size; an empty block
// with a null pointer is left alone.
void WipeBlock(CMemBlockPtr& Block)
{
    volatile uint8_t* p = Block.GetData();
    for (int32_t i = 0; p != nullptr && i < Block.GetSize(); ++i)
    {
        p[i] = 0;
    }
}

// The same wipe for plain arrays, used on stack copies of secrets just before they go out of
// scope, where an ordinary memset could be optimised away.
void WipeBytes(uint8_t* p, size_t n)
{
    volatile uint8_t* pv = p;
    for (size_t i = 0; i < n; ++i)
    {
        pv[i] = 0;
    }
}

} // namespace

// Binds the process-wide randomizer, server identity and certificate check, then lets Reset give
// the rest of the handshake and record state its starting values, so that a new session and a
// reset one begin alike.
CStdSecureSession::CStdSecureSession()
    : m_pRandomizer(CRandomizer::GetActiveRandomizer())
    , m_pIdentity(&CTlsServerIdentity::GetInstance())
    , m_pCertificateCheck(&CTlsCertificateCheck::GetInstance())
{
    Reset();
}

// Logs a key exchange outcome that is still held back before the logger goes, and wipes the
// secrets while their buffers still exist. The reader belongs to the session and is deleted here.
CStdSecureSession::~CStdSecureSession()
{
    LogKeyExchangeOutcome();
    WipeSecrets();
    DeleteCipher();
    delete m_pReader;
    m_pReader = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Setup and state

void CStdSecureSession::SetConnection(IConnection* pTransport, CBufferedConnectionReader* pReader)
{
    // The internet view of the transport is refreshed together with the transport. It is null for
    // a transport that is no IInternetConnection, and the address, port and connect calls below
    // then give their fallback answers.
    if (m_Transport.Get() != pTransport)
    {
        m_Transport = pTransport;
        m_pInternetTransport = dynamic_cast<IInternetConnection*>(pTransport);
    }
    // The session takes ownership of the reader and deletes the one it replaces. Passing the same
    // reader again must leave it alone, hence the comparison before the delete.
    if (pReader != m_pReader)
    {
        delete m_pReader;
        m_pReader = pReader;
    }
}

void CStdSecureSession::SetLogger(ILogger* pLogger)
{
    m_Logger = pLogger;
}

// On the wire TLS 1.0 is version 3.1 and SSL 3.0 is 3.0. The first is accepted whatever the
// settings, the second only while m_bSsl3Allowed is set; 3.2 or 2.0, for example, are refused.
bool CStdSecureSession::IsProtocolVersionUsable(uint8_t byMajor, uint8_t byMinor) const
{
    return byMajor == 3 && (byMinor == 1 || (byMinor == 0 && m_bSsl3Allowed));
}

// Clears the pre-master secret, key block, master secret, both Finished values and the MAC
// secrets. It does not touch the flags that say whether they are present; Reset clears those
// itself.
void CStdSecureSession::WipeSecrets()
{
    WipeBlock(m_PreMasterSecret);
    WipeBlock(m_KeyBlock);
    WipeBytes(m_abyMasterSecret, sizeof(m_abyMasterSecret));
    WipeBytes(m_abyClientFinished, sizeof(m_abyClientFinished));
    WipeBytes(m_abyServerFinished, sizeof(m_abyServerFinished));
    m_SendMac.Clear();
    m_ReceiveMac.Clear();
}

// The encoder and decoder were created by the cipher object, so they are released before it.
void CStdSecureSession::DeleteCipher()
{
    m_pEncoder.reset();
    m_pDecoder.reset();
    m_pCipher.reset();
}

// Returns the session to its state before the first handshake message, dropping unread and pending
// application data along with the keys. Settings such as the target host, the role and the
// permission for SSL 3.0 are not touched, so the session can be connected again without being set
// up anew. The transport itself is not called.
void CStdSecureSession::Reset()
{
    TVX_STATE_SCOPE("SSS::Reset");
    CMutualExclusionLock Lock(m_Mutex);
    LogKeyExchangeOutcome();
    // Callers that may trigger a reset through SendAlert save this count first and compare it
    // afterwards. If it moved, the state they were working on belongs to a fresh session and they
    // must not write to it.
    ++m_uiResetCount;
    m_byRecordType = 0;
    m_byProtocolMinor = 0;
    memset(m_abyHeader, 0, sizeof(m_abyHeader));
    m_iBytesRead = 0;
    m_iRecordLength = 0;
    m_pRecordData = nullptr;
    m_iAvailable = 0;
    m_iReadOffset = 0;
    m_iKeyBlockLength = 0;
    m_iKeySize = 0;
    m_iBlockSize = 0;
    m_iIVSize = 0;
    m_iSuiteIndex = -1;
    m_ui64WriteSequence = 0;
    m_ui64ReadSequence = 0;
    m_bSuiteAgreed = false;
    m_bRenegotiationInfo = false;
    m_abyClientVersion[0] = 0;
    m_abyClientVersion[1] = 0;
    m_bPreMasterPresent = false;
    m_bLocalCipherChanged = false;
    m_bPeerCipherChanged = false;
    m_bEstablished = false;
    m_bAlive = true;
    m_bSendFailureReporting = true;
    m_iReadState = etrsHeader;
    m_iHandshakeState = ethsNotStarted;
    m_iCipherKind = 0;
    // The wipe has to come before the buffers are freed just below, since afterwards their old
    // memory is out of reach.
    WipeSecrets();
    m_PreMasterSecret.Free();
    m_KeyBlock.Free();
    m_ServerCertificate.Free();
    m_PeerCertificates.clear();
    m_bServerHelloSeen = false;
    m_bCertificateSeen = false;
    m_bCertificateRequested = false;
    m_bServerHelloDone = false;
    // The hashes start empty here, because they must cover the handshake messages from the first
    // hello on.
    Md5Init(&m_HandshakeMd5);
    Sha1Init(&m_HandshakeSha1);
    WipeBlock(m_ReceiveBuffer);
    WipeBlock(m_PendingData);
    m_iPendingLength = 0;
    if (m_pReader != nullptr)
    {
        m_pReader->Reset();
    }
    DeleteCipher();
}

// Names the version and cipher once the handshake is done, and a fixed text before that, when
// neither is settled.
void CStdSecureSession::GetDescription(std::string& sText) const
{
    if (!m_bEstablished)
    {
        sText = "SSL Handshake";
        return;
    }
    char szText[51];
    const bool bSsl3 = m_byProtocolMinor == 0;
    // The wire minor is one above the TLS minor, so minor 1 with kind 3 reads TLS 1.0 with
    // AES-256, while minor 0 reads SSL 3.0. Longer text would be cut to the 50 characters the
    // array holds.
    snprintf(szText, sizeof(szText), "%s.%d with %s", bSsl3 ? "SSL 3" : "TLS 1",
             bSsl3 ? 0 : m_byProtocolMinor - 1, GetCipherName(m_iCipherKind));
    sText = szText;
}

// ---------------------------------------------------------------------------------------------
// IConnection

void CStdSecureSession::Disconnect()
{
    TVX_STATE_SCOPE("SSS::Disc");
    LogMessageTextIfEnabled(m_Logger.Get(), ellWarning, L"Disconnecting secure session.");
    if (m_Transport)
    {
        m_Transport->Disconnect();
    }
}

int CStdSecureSession::GetCurrentWriteQueueLength()
{
    TVX_STATE_SCOPE("SSS::GCWQL");
    return m_Transport ? m_Transport->GetCurrentWriteQueueLength() : 0;
}

// Encrypts and sends at once when the handshake is done, and otherwise copies the bytes to the
// pending buffer for SendPendingData. The answer is the full length or 0, so a caller never has to
// deal with a partly accepted block. After a failed handshake the answer is 0.
int CStdSecureSession::Send(const void* pData, int iLength, IDataTransportHandler* pHandler)
{
    TVX_STATE_SCOPE("SSS::Send");
    if (iLength < 0 || (iLength > 0 && pData == nullptr))
    {
        return 0;
    }
    CMutualExclusionLock Lock(m_Mutex);
    // The first Send of a client is what starts its handshake, even with a length of 0. A server
    // leaves the state alone, because it waits for the client's hello.
    if (m_iHandshakeState == ethsNotStarted && !m_bServerRole)
    {
        m_iHandshakeState = ethsInProgress;
        // A session whose keys were installed (a handshake agreed elsewhere) starts none.
        if (!m_bPreMasterPresent)
        {
            SendClientHello();
        }
    }
    switch (m_iHandshakeState)
    {
        case ethsNotStarted:
        case ethsInProgress:
        {
            // The subtraction keeps the sum below the 32-bit limit before it is formed. At least
            // one byte is requested, so an empty first Send still goes through the same path.
            if (iLength > INT32_MAX - m_iPendingLength ||
                m_PendingData.EnsureSize(std::max(m_iPendingLength + iLength, 1)) == nullptr)
            {
                return 0;
            }
            if (iLength > 0)
            {
                memcpy(m_PendingData.GetData() + m_iPendingLength, pData, static_cast<size_t>(iLength));
            }
            m_iPendingLength += iLength;
            // The bytes are copied: the caller's block is free again.
            if (pHandler != nullptr)
            {
                pHandler->HandleDataTransport(pData, iLength, 0);
            }
            return iLength;
        }
        // The handler is passed down here, because the transport may still hold the bytes when
        // this returns; in the pending case above it is told at once.
        case ethsEstablished:
            return EncryptAndSendContent(etctApplicationData, iLength, static_cast<const uint8_t*>(pData),
                                         pHandler)
                       ? iLength
                       : 0;
        default:
            return 0;
    }
}

// Hands out decrypted bytes, reading further records only when none are left over. A result of 0
// can mean that only handshake traffic or part of a record arrived, so it does not by itself mean
// the end of the connection.
int CStdSecureSession::Receive(void* pDestination, int iCapacity)
{
    TVX_STATE_SCOPE("SSS::Rec");
    if (m_iAvailable == 0)
    {
        ReadRecords();
    }
    if (m_iAvailable == 0 || iCapacity <= 0)
    {
        return 0;
    }
    const int iCount = std::min(iCapacity, m_iAvailable);
    memcpy(pDestination, m_ReceiveBuffer.GetData() + m_iReadOffset, static_cast<size_t>(iCount));
    m_iReadOffset += iCount;
    m_iAvailable -= iCount;
    // With everything handed out, the next record can go to the front of the buffer again.
    // Otherwise the buffer would grow with the total received.
    if (m_iAvailable == 0)
    {
        m_iReadOffset = 0;
    }
    return iCount;
}

// A fatal alert makes the session closed for its owner even while the transport is still open.
int CStdSecureSession::GetConnectionState()
{
    TVX_STATE_SCOPE("SSS::GCS");
    if (!m_bAlive)
    {
        return ecsClosed;
    }
    return m_Transport ? m_Transport->GetConnectionState() : ecsClosed;
}

int CStdSecureSession::Reconnect()
{
    TVX_STATE_SCOPE("SSS::Recon");
    Reset();
    return m_Transport ? m_Transport->Reconnect() : errCannotReopen;
}

// Signals data only when decrypted application bytes are ready. The reader may hold bytes that are
// just handshake messages, alerts or a partial record, so those are processed first and the reader
// is asked again until it has nothing more or application data turns up.
int CStdSecureSession::GetReadQueueState()
{
    TVX_STATE_SCOPE("SSS::GRQS");
    if (m_iAvailable > 0)
    {
        return erqsOpenDataSignalled;
    }
    if (m_pReader == nullptr)
    {
        return erqsClosed;
    }
    int iState = m_pReader->GetReadQueueState();
    while (iState == erqsOpenDataSignalled)
    {
        // The reader reported data but nothing could be taken from it, as happens once reading has
        // stopped after a failure. Answering closed also ends the loop, which would otherwise spin
        // on the same state.
        if (ReadRecords() == 0)
        {
            return erqsClosed;
        }
        if (m_iAvailable > 0)
        {
            return erqsOpenDataSignalled;
        }
        iState = m_pReader->GetReadQueueState();
    }
    return iState;
}

// Counts decrypted bytes, not the encrypted ones waiting below, and so may process records and
// advance the handshake as a side effect.
int CStdSecureSession::GetAvailableReadQueueLength()
{
    TVX_STATE_SCOPE("SSS::GARQL");
    if (m_iAvailable <= 0)
    {
        ReadRecords();
    }
    return m_iAvailable;
}

// Before the handshake is done the answer is 0, although Send would still take data into the
// pending buffer. Afterwards 21 bytes are held back from the transport's room: 100 gives 79, 15
// gives 0, and an answer of 0 or below is passed on unchanged.
int CStdSecureSession::GetAvailableWriteQueueLength()
{
    TVX_STATE_SCOPE("SSS::GAWQL");
    if (!m_bEstablished || !m_Transport)
    {
        return 0;
    }
    const int iRoom = m_Transport->GetAvailableWriteQueueLength();
    if (iRoom > 21)
    {
        return iRoom - 21;
    }
    return iRoom >= 1 ? 0 : iRoom;
}

int CStdSecureSession::GetMaximumWriteQueueLength()
{
    TVX_STATE_SCOPE("SSS::GMWQL");
    return m_Transport ? m_Transport->GetMaximumWriteQueueLength() : 0;
}

uint64_t CStdSecureSession::GetOldestQueuedDataTime()
{
    TVX_STATE_SCOPE("SSS::GOQDT");
    return m_Transport ? m_Transport->GetOldestQueuedDataTime() : 0;
}

// Like the calls below it, answers with a harmless default when the transport has no internet
// interface.
const char* CStdSecureSession::GetLocalAddress()
{
    return m_pInternetTransport != nullptr ? m_pInternetTransport->GetLocalAddress() : "";
}

int CStdSecureSession::GetLocalPort()
{
    return m_pInternetTransport != nullptr ? m_pInternetTransport->GetLocalPort() : 0;
}

void CStdSecureSession::SetLocalAddress(const char* szAddress)
{
    if (m_pInternetTransport != nullptr)
    {
        m_pInternetTransport->SetLocalAddress(szAddress);
    }
}

void CStdSecureSession::SetInterfaceName(const wchar_t* wszName)
{
    if (m_pInternetTransport != nullptr)
    {
        m_pInternetTransport->SetInterfaceName(wszName);
    }
}

// Resets first, so that keys, sequence numbers and buffered data of an earlier connection cannot
// reach the new one. The TLS handshake does not begin here; a client starts it with its first
// Send.
bool CStdSecureSession::Connect(const char* szHost, bool bNameResolutionAllowed, int iPort,
                                IConnectionProtocolManagement* pProtocolManager)
{
    TVX_STATE_SCOPE("SSS::Con");
    Reset();
    // A transport that reopens to the peer it knows (the packet stream) is given no host: the name
    // set before stays the one the server's certificate must carry.
    if (szHost != nullptr && *szHost != '\0')
    {
        SetTargetHost(szHost);
    }
    return m_pInternetTransport != nullptr &&
           m_pInternetTransport->Connect(szHost, bNameResolutionAllowed, iPort, pProtocolManager);
}

// Without an internet transport the time counts as elapsed, so a caller that polls for a timeout
// does not wait forever.
bool CStdSecureSession::HasReceiveTimeoutElapsed(int64_t iMicroseconds)
{
    return m_pInternetTransport == nullptr || m_pInternetTransport->HasReceiveTimeoutElapsed(iMicroseconds);
}

void CStdSecureSession::HoldInput(bool bHold)
{
    if (m_pInternetTransport != nullptr)
    {
        m_pInternetTransport->HoldInput(bHold);
    }
}

// ---------------------------------------------------------------------------------------------
// Suites and keys

int CStdSecureSession::FindSupportedCipherSuite(uint16_t usSuite)
{
    TVX_STATE_SCOPE("SSS::FSCS");
    // Answers the row, not the code, since a lower row is the better choice for the server. With
    // the present table 0x002F gives 1 and an unknown code gives -1.
    for (int i = 0; i < static_cast<int>(std::size(CIPHER_SUITES)); ++i)
    {
        if (CIPHER_SUITES[i].m_usCode == usSuite)
        {
            return i;
        }
    }
    return -1;
}

// Builds the cipher for m_iCipherKind and takes the block, key and IV sizes from it.
// ComputeKeyBlock depends on these sizes, so this must run before it; the encoder and decoder have
// no keys until SetKeysFromKeyBlock.
bool CStdSecureSession::CreateCipher()
{
    TVX_STATE_SCOPE("SSS::CC");
    DeleteCipher();
    switch (m_iCipherKind)
    {
        case 1:
            m_pCipher = std::make_unique<C3DESCipher>();
            break;
        case 2:
            m_pCipher = std::make_unique<CAESCipher>(16);
            break;
        case 3:
            m_pCipher = std::make_unique<CAESCipher>(32);
            break;
        default:
            return false;
    }
    m_iBlockSize = static_cast<int>(m_pCipher->GetBlockSize());
    m_iKeySize = static_cast<int>(m_pCipher->GetKeySize());
    m_iIVSize = static_cast<int>(m_pCipher->GetIVSize());
    m_pEncoder.reset(m_pCipher->CreateEncoder());
    m_pDecoder.reset(m_pCipher->CreateDecoder());
    // EncryptAndSendRecord saves the IV in m_abyIVBackup before each record, so a cipher with a
    // longer IV is refused here rather than overrunning that array later.
    return m_pEncoder != nullptr && m_pDecoder != nullptr &&
           m_iIVSize <= static_cast<int>(sizeof(m_abyIVBackup));
}

// Records the row and the cipher kind and builds the cipher. m_bSuiteAgreed becomes true only when
// that worked, and the later handshake steps rely on it rather than on the row.
bool CStdSecureSession::SelectCipherSuite(uint16_t usSuite)
{
    const int iRow = FindSupportedCipherSuite(usSuite);
    if (iRow < 0)
    {
        return false;
    }
    m_iSuiteIndex = iRow;
    m_iCipherKind = CIPHER_SUITES[iRow].m_iCipherKind;
    m_bSuiteAgreed = CreateCipher();
    return m_bSuiteAgreed;
}

// Settles the version for all that follows: the record headers, the choice of key derivation, the
// MAC form and the size of the Finished message. It must therefore be called before the keys are
// made. The stored minor stays as it was on refusal.
bool CStdSecureSession::SetProtocolMinor(int iMinor)
{
    if (!IsProtocolVersionUsable(3, static_cast<uint8_t>(iMinor)) || iMinor < 0)
    {
        return false;
    }
    m_byProtocolMinor = static_cast<uint8_t>(iMinor);
    return true;
}

// Both arrays must hold TLS_RANDOM_SIZE bytes; they are copied, so the caller's memory is free
// afterwards.
void CStdSecureSession::SetRandoms(const uint8_t* pClientRandom, const uint8_t* pServerRandom)
{
    memcpy(m_abyClientRandom, pClientRandom, TLS_RANDOM_SIZE);
    memcpy(m_abyServerRandom, pServerRandom, TLS_RANDOM_SIZE);
}

// Replaces the secret, wiping the old one first. The presence flag follows the result, and it
// gates both directions: encrypted sending and the acceptance of the peer's change cipher spec.
bool CStdSecureSession::SetPreMasterSecret(const uint8_t* pSecret, int iLength)
{
    WipeBlock(m_PreMasterSecret);
    if (iLength <= 0 || !m_PreMasterSecret.Assign(pSecret, iLength))
    {
        m_bPreMasterPresent = false;
        return false;
    }
    m_bPreMasterPresent = true;
    return true;
}

// Turns the pre-master secret and the two randoms into the master secret, by the construction of
// the agreed version. The randoms and the version must already be set.
bool CStdSecureSession::ComputeMasterSecret()
{
    TVX_STATE_SCOPE("SSS::CMS");
    if (!m_bPreMasterPresent)
    {
        return false;
    }
    return m_byProtocolMinor == 0 ? ComputeMasterSecretSsl() : ComputeMasterSecretTls();
}

// The seed is the client's random followed by the server's. The key block uses the reverse order,
// and swapping either would give keys the peer does not have.
bool CStdSecureSession::ComputeMasterSecretTls()
{
    TVX_STATE_SCOPE("SSS::CMSTLS");
    uint8_t abySeed[2 * TLS_RANDOM_SIZE];
    memcpy(abySeed, m_abyClientRandom, TLS_RANDOM_SIZE);
    memcpy(abySeed + TLS_RANDOM_SIZE, m_abyServerRandom, TLS_RANDOM_SIZE);
    return TlsPrf(m_PreMasterSecret.GetData(), static_cast<size_t>(m_PreMasterSecret.GetSize()),
                  "master secret", abySeed, sizeof(abySeed), m_abyMasterSecret, TLS_MASTER_SECRET_SIZE);
}

// The SSL 3.0 derivation here takes a pre-master secret of exactly TLS_MASTER_SECRET_SIZE bytes;
// another length is refused before its bytes are read.
bool CStdSecureSession::ComputeMasterSecretSsl()
{
    TVX_STATE_SCOPE("SSS::CMSSSL");
    if (m_PreMasterSecret.GetSize() != TLS_MASTER_SECRET_SIZE)
    {
        return false;
    }
    return PrfSsl(m_PreMasterSecret.GetData(), TLS_MASTER_SECRET_SIZE, m_abyClientRandom, m_abyServerRandom,
                  m_abyMasterSecret, TLS_MASTER_SECRET_SIZE);
}

// Stretches the master secret into one run of bytes that holds the MAC secrets, keys and IVs of
// both directions. It needs the sizes CreateCipher left behind.
bool CStdSecureSession::ComputeKeyBlock()
{
    TVX_STATE_SCOPE("SSS::CKB");
    // With 20-byte MAC secrets, AES-256 needs 2 * (32 + 16) + 40 = 136 bytes and AES-128 needs 2 *
    // (16 + 16) + 40 = 104.
    m_iKeyBlockLength = 2 * (m_iKeySize + m_iIVSize) + MAC_SECRETS_SIZE;
    if (m_KeyBlock.Resize(m_iKeyBlockLength) == nullptr)
    {
        return false;
    }
    if (m_byProtocolMinor == 0)
    {
        return PrfSsl(m_abyMasterSecret, TLS_MASTER_SECRET_SIZE, m_abyServerRandom, m_abyClientRandom,
                      m_KeyBlock.GetData(), static_cast<size_t>(m_iKeyBlockLength));
    }
    uint8_t abySeed[2 * TLS_RANDOM_SIZE];
    memcpy(abySeed, m_abyServerRandom, TLS_RANDOM_SIZE);
    memcpy(abySeed + TLS_RANDOM_SIZE, m_abyClientRandom, TLS_RANDOM_SIZE);
    return TlsPrf(m_abyMasterSecret, TLS_MASTER_SECRET_SIZE, "key expansion", abySeed, sizeof(abySeed),
                  m_KeyBlock.GetData(), static_cast<size_t>(m_iKeyBlockLength));
}

// Cuts the key block into its six parts and hands them to the encoder, the decoder and the two
// MACs. Nothing is installed when the cipher is missing or the block is shorter than its computed
// length.
bool CStdSecureSession::SetKeysFromKeyBlock()
{
    TVX_STATE_SCOPE("SSS::SKFKB");
    if (!m_pEncoder || !m_pDecoder || m_KeyBlock.GetSize() < m_iKeyBlockLength || m_iKeyBlockLength == 0)
    {
        return false;
    }
    const uint8_t* pBlock = m_KeyBlock.GetData();
    // The order is fixed by the protocol: client then server, for MAC secrets, keys and IVs in
    // turn. For AES-128 with 20-byte MAC secrets the parts start at 0, 20, 40, 56, 72 and 88, and
    // end at 104.
    const uint8_t* pClientMac = pBlock;
    const uint8_t* pServerMac = pBlock + MAC_SIZE;
    const uint8_t* pClientKey = pBlock + MAC_SECRETS_SIZE;
    const uint8_t* pServerKey = pClientKey + m_iKeySize;
    const uint8_t* pClientIV = pServerKey + m_iKeySize;
    const uint8_t* pServerIV = pClientIV + m_iIVSize;
    // Each side sends with its own keys and receives with the other's, so the two roles use the
    // same parts crosswise.
    if (m_bServerRole)
    {
        m_pEncoder->SetKey(pServerKey, pServerIV);
        m_pDecoder->SetKey(pClientKey, pClientIV);
        m_SendMac.SetSecret(pServerMac, m_byProtocolMinor);
        m_ReceiveMac.SetSecret(pClientMac, m_byProtocolMinor);
    }
    else
    {
        m_pEncoder->SetKey(pClientKey, pClientIV);
        m_pDecoder->SetKey(pServerKey, pServerIV);
        m_SendMac.SetSecret(pClientMac, m_byProtocolMinor);
        m_ReceiveMac.SetSecret(pServerMac, m_byProtocolMinor);
    }
    return true;
}

// Computes both sides' Finished values from the handshake hashes as they stand now. Each value
// covers a different stretch of messages, so this is called again as messages are added, and only
// the value that is due at that point may be used.
void CStdSecureSession::ComputeVerifyData()
{
    if (m_byProtocolMinor == 0)
    {
        ComputeVerifyHashSsl("SRVR", m_abyServerFinished);
        ComputeVerifyHashSsl("CLNT", m_abyClientFinished);
        return;
    }
    TVX_STATE_SCOPE("SSS::CVHDTLS");
    uint8_t abyHashes[MD5_DIGEST_SIZE + SHA1_DIGEST_SIZE];
    // Finishing a hash uses up its context. Working on copies leaves the running hashes open for
    // the messages still to come.
    SMd5Context Md5 = m_HandshakeMd5;
    SSha1Context Sha1 = m_HandshakeSha1;
    Md5Final(&Md5, MD5_DIGEST_SIZE, abyHashes);
    Sha1Final(&Sha1, SHA1_DIGEST_SIZE, abyHashes + MD5_DIGEST_SIZE);
    TlsPrf(m_abyMasterSecret, TLS_MASTER_SECRET_SIZE, "client finished", abyHashes, sizeof(abyHashes),
           m_abyClientFinished, TLS_FINISHED_SIZE);
    TlsPrf(m_abyMasterSecret, TLS_MASTER_SECRET_SIZE, "server finished", abyHashes, sizeof(abyHashes),
           m_abyServerFinished, TLS_FINISHED_SIZE);
}

// The caller's buffer must hold GetFinishedSize() bytes for the agreed version; the number written
// is returned.
int CStdSecureSession::GetVerifyData(bool bClientValue, uint8_t* pOutput) const
{
    const int iSize = GetFinishedSize();
    memcpy(pOutput, bClientValue ? m_abyClientFinished : m_abyServerFinished, static_cast<size_t>(iSize));
    return iSize;
}

// Makes the SSL 3.0 value, an inner and an outer hash for each of MD5 and SHA-1. The output takes
// 16 + 20 = 36 bytes, and the four-byte sender text is all that sets the client's value apart from
// the server's.
void CStdSecureSession::ComputeVerifyHashSsl(const char* szSender, uint8_t* pOutput)
{
    TVX_STATE_SCOPE("SSS::CVPHDSSL");
    constexpr size_t MD5_PAD = 48;
    constexpr size_t SHA1_PAD = 40;
    uint8_t abyPad[MD5_PAD];
    SMd5Context Md5 = m_HandshakeMd5;
    SSha1Context Sha1 = m_HandshakeSha1;
    memset(abyPad, 0x36, sizeof(abyPad));
    Md5Update(&Md5, 4, szSender);
    Md5Update(&Md5, TLS_MASTER_SECRET_SIZE, m_abyMasterSecret);
    Md5Update(&Md5, MD5_PAD, abyPad);
    Sha1Update(&Sha1, 4, szSender);
    Sha1Update(&Sha1, TLS_MASTER_SECRET_SIZE, m_abyMasterSecret);
    // SHA-1 uses only the first 40 bytes of the shared 48-byte pad array; MD5 uses the whole of
    // it.
    Sha1Update(&Sha1, SHA1_PAD, abyPad);
    uint8_t abyInnerMd5[MD5_DIGEST_SIZE];
    uint8_t abyInnerSha1[SHA1_DIGEST_SIZE];
    Md5Final(&Md5, MD5_DIGEST_SIZE, abyInnerMd5);
    Sha1Final(&Sha1, SHA1_DIGEST_SIZE, abyInnerSha1);
    memset(abyPad, 0x5C, sizeof(abyPad));
    // The finished contexts are reused for the outer hash without a new Init call here, so
    // Md5Final and Sha1Final must leave them ready for a new message.
    Md5Update(&Md5, TLS_MASTER_SECRET_SIZE, m_abyMasterSecret);
    Md5Update(&Md5, MD5_PAD, abyPad);
    Md5Update(&Md5, MD5_DIGEST_SIZE, abyInnerMd5);
    Md5Final(&Md5, MD5_DIGEST_SIZE, pOutput);
    Sha1Update(&Sha1, TLS_MASTER_SECRET_SIZE, m_abyMasterSecret);
    Sha1Update(&Sha1, SHA1_PAD, abyPad);
    Sha1Update(&Sha1, SHA1_DIGEST_SIZE, abyInnerSha1);
    Sha1Final(&Sha1, SHA1_DIGEST_SIZE, pOutput + MD5_DIGEST_SIZE);
}

// Sets up the session from a master secret that was agreed elsewhere. Version and suite come
// first, because the key block's length and derivation depend on them. The handshake state is not
// changed; AssumeEstablished does that.
bool CStdSecureSession::InstallKeys(int iMinor, uint16_t usSuite, const uint8_t* pClientRandom,
                                    const uint8_t* pServerRandom, const uint8_t* pMasterSecret)
{
    CReentrantLock Lock(m_Mutex);
    if (!SetProtocolMinor(iMinor) || !SelectCipherSuite(usSuite))
    {
        return false;
    }
    SetRandoms(pClientRandom, pServerRandom);
    memcpy(m_abyMasterSecret, pMasterSecret, TLS_MASTER_SECRET_SIZE);
    // The keys stand for the pre-master secret that made them.
    m_bPreMasterPresent = true;
    return ComputeKeyBlock() && SetKeysFromKeyBlock();
}

// Marks both directions as encrypted and the handshake as done without exchanging a message. It
// installs no keys itself, so InstallKeys has to succeed first for records to be sent or read.
void CStdSecureSession::AssumeEstablished()
{
    CReentrantLock Lock(m_Mutex);
    m_bLocalCipherChanged = true;
    m_bPeerCipherChanged = true;
    m_bEstablished = true;
    m_iHandshakeState = ethsEstablished;
}

// ---------------------------------------------------------------------------------------------
// The record layer: out

void CStdSecureSession::UpdateHandshakeHash(const uint8_t* pBytes, int iLength)
{
    TVX_STATE_SCOPE("SSS::UHH");
    if (iLength <= 0)
    {
        return;
    }
    // Only handshake messages belong in these hashes, with their 4-byte headers but without the
    // 5-byte record header, and in the order they crossed the wire. Both peers must feed the same
    // bytes, or their Finished values differ.
    Md5Update(&m_HandshakeMd5, static_cast<size_t>(iLength), pBytes);
    Sha1Update(&m_HandshakeSha1, static_cast<size_t>(iLength), pBytes);
    if (m_bHandshakeTrace)
    {
        LogRecordIfEnabled(m_Logger.Get(), ellDebug, L"Update-Handshake",
                           [&](SLogRecord& Record)
                           {
                               std::string sHex;
                               BytesToHexString(pBytes, static_cast<size_t>(iLength), 0, sHex);
                               Record.AddUtf8StringParameter(L"Data", sHex);
                           });
    }
}

// Builds one encrypted record in m_OutgoingRecord: header, data, MAC, padding and padding count.
// On success the write sequence and the cipher's IV have moved on; on a failed send both are put
// back. The lock keeps the order of records equal to the order of their sequence numbers.
bool CStdSecureSession::EncryptAndSendRecord(uint8_t byType, int iLength, const uint8_t* pData,
                                             IDataTransportHandler* pHandler)
{
    TVX_STATE_SCOPE("SSS::EASR");
    CReentrantLock Lock(m_Mutex);
    if (!m_pEncoder || m_iBlockSize <= 0 || iLength < 0 || !m_Transport)
    {
        return false;
    }
    int iPadding = 0;
    // The data, MAC, padding and count byte must fill whole cipher blocks. With a 20-byte MAC and
    // 16-byte blocks, 100 data bytes make 121, so 7 padding bytes bring the body to 128.
    while ((iLength + MAC_SIZE + 1 + iPadding) % m_iBlockSize != 0)
    {
        ++iPadding;
    }
    const int iBody = iLength + MAC_SIZE + 1 + iPadding;
    // The header has two bytes for the body's length, so a longer body could not be described.
    if (iBody >= 65536)
    {
        return false;
    }
    uint8_t* pRecord = m_OutgoingRecord.EnsureSize(iBody + TLS_RECORD_HEADER_SIZE);
    if (pRecord == nullptr)
    {
        return false;
    }
    pRecord[0] = byType;
    pRecord[1] = 3;
    pRecord[2] = m_byProtocolMinor;
    pRecord[3] = static_cast<uint8_t>(iBody >> 8);
    pRecord[4] = static_cast<uint8_t>(iBody);
    uint8_t* pBody = pRecord + TLS_RECORD_HEADER_SIZE;
    if (iLength > 0)
    {
        memcpy(pBody, pData, static_cast<size_t>(iLength));
    }
    // The MAC is taken over the plain data and placed right behind it, before encryption. The
    // sequence number goes into it without being sent, so both sides must count the same records.
    m_SendMac.Compute(m_ui64WriteSequence, byType, pBody, static_cast<size_t>(iLength), pBody + iLength);
    // The padding bytes and the count byte after them all hold the padding length. In the example
    // above, eight bytes of value 7 are written.
    memset(pBody + iLength + MAC_SIZE, iPadding, static_cast<size_t>(iPadding) + 1);
    // Encryption moves the cipher's IV on to chain into the next record. The old value is kept so
    // that a record the transport does not take leaves the chain where it was.
    memcpy(m_abyIVBackup, m_pEncoder->GetIV(), static_cast<size_t>(m_iIVSize));
    m_pEncoder->Process(pBody, pBody, static_cast<size_t>(iBody));
    ++m_ui64WriteSequence;
    const int iRecord = iBody + TLS_RECORD_HEADER_SIZE;
    // While a flight is collected, the record is appended to it and goes out later with the rest.
    // Otherwise the transport must take all of it, since part of a record is of no use to the
    // peer.
    if (m_bCollectFlight ? SendPlainRecord(pRecord, iRecord)
                         : m_Transport->Send(pRecord, iRecord, pHandler) == iRecord)
    {
        m_bSendFailureReporting = true;
        return true;
    }
    // Only the first failure in a row is logged, so an owner that keeps retrying on a full
    // transport does not fill the log. The next success turns the logging on again.
    if (m_bSendFailureReporting)
    {
        LogRecordIfEnabled(m_Logger.Get(), ellWarning, L"Failed to send encrypted record",
                           [&](SLogRecord& Record)
                           {
                               Record.AddIntParameter(L"Size", iRecord);
                               Record.AddInt64Parameter(L"Sequence",
                                                        static_cast<int64_t>(m_ui64WriteSequence));
                           });
        m_bSendFailureReporting = false;
    }
    // Undone, so that the same record can go out later.
    --m_ui64WriteSequence;
    memcpy(m_pEncoder->GetIV(), m_abyIVBackup, static_cast<size_t>(m_iIVSize));
    return false;
}

// Splits content of any length into records of at most TLS_MAX_PLAINTEXT bytes. With a limit of
// 16,384, for example, 40,000 bytes become 16,384, 16,384 and 7,232. A length of 0 sends no record
// and answers true; without a pre-master secret nothing is sent.
bool CStdSecureSession::EncryptAndSendContent(uint8_t byType, int iLength, const uint8_t* pData,
                                              IDataTransportHandler* pHandler)
{
    TVX_STATE_SCOPE("SSS::EASC");
    CReentrantLock Lock(m_Mutex);
    if (!m_bPreMasterPresent)
    {
        return false;
    }
    int iDone = 0;
    while (iDone < iLength)
    {
        const int iPiece = std::min(TLS_MAX_PLAINTEXT, iLength - iDone);
        // The handler goes with the last piece alone, so that it is told once for the whole
        // content and not once per record.
        const bool bLast = iDone + iPiece == iLength;
        if (!EncryptAndSendRecord(byType, iPiece, pData + iDone, bLast ? pHandler : nullptr))
        {
            return false;
        }
        iDone += iPiece;
    }
    return true;
}

// Sends the alert, encrypted once this side has sent its change cipher spec and plain before that.
// A fatal alert then ends the session, and for a client set to reconnect this resets it, so
// callers must compare m_uiResetCount before they touch the state again.
void CStdSecureSession::SendAlert(uint8_t byLevel, uint8_t byDescription)
{
    TVX_STATE_SCOPE("SSS::SA");
    const uint8_t abyAlert[2] = {byLevel, byDescription};
    if (m_bLocalCipherChanged)
    {
        EncryptAndSendContent(etctAlert, 2, abyAlert, nullptr);
    }
    else if (m_Transport)
    {
        const uint8_t abyRecord[7] = {etctAlert, 3, m_byProtocolMinor, 0, 2, byLevel, byDescription};
        m_Transport->Send(abyRecord, sizeof(abyRecord), nullptr);
    }
    LogRecordIfEnabled(m_Logger.Get(), ellWarning, L"Sent Alert",
                       [&](SLogRecord& Record)
                       {
                           Record.AddIntParameter(L"Level", byLevel);
                           Record.AddIntParameter(L"Description", byDescription);
                           Record.AddBoolParameter(L"Local-cipher-changed", m_bLocalCipherChanged);
                       });
    // The outcome is written only after the alert has gone to the transport, so writing the log
    // line does not delay the peer's answer.
    LogKeyExchangeOutcome();
    if (byLevel == etalFatal)
    {
        HandleConnectionFatalError();
    }
}

// Ends the session after a fatal alert in either direction. A server disconnects, a client with
// m_bReconnectOnFatalError starts over at once, and any other client stays failed until its owner
// connects it again.
void CStdSecureSession::HandleConnectionFatalError()
{
    TVX_STATE_SCOPE("SSS::HCFE");
    m_bAlive = false;
    if (m_bServerRole)
    {
        Disconnect();
    }
    else if (m_bReconnectOnFatalError)
    {
        Reconnect();
    }
    else
    {
        // The owner sees the session closed and reconnects it at its pace (Connect or Reconnect
        // resets it); until then nothing is read or sent.
        m_iReadState = etrsStopped;
        m_iHandshakeState = ethsFailed;
    }
}

// Announces that later records from this side are encrypted. It goes out at most once per
// handshake, and the keys must already be installed, because the flag set here makes the next
// alert use them.
void CStdSecureSession::SendChangeCipherSpec()
{
    TVX_STATE_SCOPE("SSS::CC");
    CReentrantLock Lock(m_Mutex);
    if (m_bLocalCipherChanged || !m_Transport)
    {
        return;
    }
    const uint8_t abyRecord[6] = {etctChangeCipherSpec, 3, m_byProtocolMinor, 0, 1, 1};
    SendPlainRecord(abyRecord, sizeof(abyRecord));
    // Set only after the record was handed on, which itself travels unencrypted.
    m_bLocalCipherChanged = true;
    LogMessageTextIfEnabled(m_Logger.Get(), ellInformation, L"Sent Change Cipher Message");
}

// Sends this side's Finished value as the first encrypted handshake message, so
// SendChangeCipherSpec and ComputeVerifyData must come before it. The message is 4 header bytes
// plus the version's Finished size, which fits the last length byte.
bool CStdSecureSession::SendFinished(bool bAddToHashes)
{
    TVX_STATE_SCOPE("SSS::FH");
    const int iSize = GetFinishedSize();
    uint8_t abyMessage[HANDSHAKE_HEADER_SIZE + SSL3_FINISHED_SIZE] = {FINISHED_MESSAGE, 0, 0,
                                                                      static_cast<uint8_t>(iSize)};
    memcpy(abyMessage + HANDSHAKE_HEADER_SIZE, m_bServerRole ? m_abyServerFinished : m_abyClientFinished,
           static_cast<size_t>(iSize));
    // The client adds its own Finished, since the server's value covers it. The server sends last
    // and has no later value to compute, so it passes false.
    if (bAddToHashes)
    {
        UpdateHandshakeHash(abyMessage, HANDSHAKE_HEADER_SIZE + iSize);
    }
    const bool bSent =
        EncryptAndSendContent(etctHandshake, HANDSHAKE_HEADER_SIZE + iSize, abyMessage, nullptr);
    WipeBytes(abyMessage, sizeof(abyMessage));
    LogMessageTextIfEnabled(m_Logger.Get(), ellInformation, L"Sent Handshake Finish Message");
    return bSent;
}

// Sends what Send had stored during the handshake. The buffer is wiped and emptied only when all
// of it was accepted; after a failure the bytes stay.
bool CStdSecureSession::SendPendingData()
{
    CReentrantLock Lock(m_Mutex);
    if (m_iPendingLength == 0)
    {
        return true;
    }
    if (!EncryptAndSendContent(etctApplicationData, m_iPendingLength, m_PendingData.GetData(), nullptr))
    {
        return false;
    }
    WipeBlock(m_PendingData);
    m_iPendingLength = 0;
    return true;
}

// ---------------------------------------------------------------------------------------------
// The record layer: in

int CStdSecureSession::ReadRecords()
{
    // Takes in whatever the reader holds, record by record, and dispatches each complete one. A
    // header or body that arrives in parts is kept in the members, so the next call goes on where
    // this one stopped. The answer counts raw bytes taken from the reader, not decrypted
    // application data.
    int iNumIterations = 0;
    TVX_STATE_SCOPE("SSS::Read");
    TVX_STATE_VARIABLE(iNumIterations, esvtInt32);
    int iTaken = 0;
    while (m_pReader != nullptr && m_iReadState != etrsStopped)
    {
        ++iNumIterations;
        if (m_pReader->GetAvailableReadQueueSize() <= 0)
        {
            break;
        }
        if (m_iReadState == etrsHeader)
        {
            // m_iBytesRead counts within the current part, first the 5-byte header and then the
            // body. With 3 header bytes in hand, for example, the next read asks for the 2 that
            // are missing.
            const int32_t iRead =
                m_pReader->Read(m_abyHeader + m_iBytesRead, TLS_RECORD_HEADER_SIZE - m_iBytesRead, false);
            if (iRead <= 0)
            {
                break;
            }
            iTaken += iRead;
            m_iBytesRead += iRead;
            if (m_iBytesRead < TLS_RECORD_HEADER_SIZE)
            {
                LogRecordIfEnabled(m_Logger.Get(), ellInformation, L"Secure static record partial read",
                                   [&](SLogRecord& Record)
                                   { Record.AddIntParameter(L"Read-Size", m_iBytesRead); });
                continue;
            }
            m_byRecordType = m_abyHeader[0];
            m_abyRecordVersion[0] = m_abyHeader[1];
            m_abyRecordVersion[1] = m_abyHeader[2];
            m_iRecordLength = (m_abyHeader[3] << 8) | m_abyHeader[4];
            m_iBytesRead = 0;
            // Encrypted records may be longer than plain ones, because the MAC and padding are
            // counted in. DecryptTlsRecord checks the remaining plain length again.
            const int iLimit = m_bPeerCipherChanged ? TLS_MAX_CIPHERTEXT : TLS_MAX_PLAINTEXT;
            if (m_iRecordLength > iLimit)
            {
                LogRecordIfEnabled(m_Logger.Get(), ellError, L"Record too long",
                                   [&](SLogRecord& Record)
                                   {
                                       Record.AddIntParameter(L"Data-Length", m_iRecordLength);
                                       Record.AddIntParameter(L"Limit", iLimit);
                                   });
                // The alert below may reconnect a client and reset the session. Marking the
                // session as failed afterwards would then stop the new one, so it is done only if
                // the count is unchanged.
                const uint32_t uiReset = m_uiResetCount;
                SendAlert(etalFatal, etadRecordOverflow);
                if (uiReset == m_uiResetCount)
                {
                    m_iReadState = etrsStopped;
                    m_iHandshakeState = ethsFailed;
                }
                break;
            }
            if (m_RecordBody.EnsureSize(std::max(m_iRecordLength, 1)) == nullptr)
            {
                m_iReadState = etrsStopped;
                m_iHandshakeState = ethsFailed;
                break;
            }
            m_iReadState = etrsBody;
        }
        // A record with an empty body skips this and is handled straight away. Waiting for body
        // bytes would hold it back until the next record arrived.
        if (m_iBytesRead < m_iRecordLength)
        {
            const int32_t iRead =
                m_pReader->Read(m_RecordBody.GetData() + m_iBytesRead, m_iRecordLength - m_iBytesRead, false);
            if (iRead <= 0)
            {
                break;
            }
            iTaken += iRead;
            m_iBytesRead += iRead;
            if (m_iBytesRead < m_iRecordLength)
            {
                continue;
            }
        }
        // A whole record: a failure that reconnected a client leaves the fresh session as it is.
        const uint32_t uiReset = m_uiResetCount;
        m_pRecordData = m_RecordBody.GetData();
        // Before the peer's change cipher spec the body is used as it came. Afterwards decryption
        // replaces both m_pRecordData and m_iRecordLength, which is why the members and not the
        // raw body go to the handler below.
        if (m_bPeerCipherChanged && !DecryptTlsRecord())
        {
            if (uiReset == m_uiResetCount)
            {
                m_iHandshakeState = ethsFailed;
                LogMessageTextIfEnabled(m_Logger.Get(), ellError, L"Failed to decrypt TLS record");
                m_iReadState = etrsStopped;
                m_iBytesRead = 0;
            }
            break;
        }
        const bool bHandled = HandleTlsRecord(m_byRecordType, m_pRecordData, m_iRecordLength);
        if (uiReset != m_uiResetCount)
        {
            break;
        }
        m_iBytesRead = 0;
        // A record that was refused ends reading for good; since the reading position in the
        // stream is past it, later calls take no more bytes until a reset.
        m_iReadState = bHandled ? etrsHeader : etrsStopped;
        if (!bHandled)
        {
            m_iHandshakeState = ethsFailed;
        }
    }
    return iTaken;
}

// Decrypts the current record, checks its padding and MAC, and points m_pRecordData at the plain
// bytes without MAC and padding. The sequence number advances only for a record that passed, and
// the result is valid until the next record is decrypted.
bool CStdSecureSession::DecryptTlsRecord()
{
    TVX_STATE_SCOPE("SSS::DCTLSR");
    const int iLength = m_iRecordLength;
    // Room for the MAC and the padding count, in whole blocks.
    if (!m_pDecoder || iLength % m_iBlockSize != 0 || iLength < MAC_SIZE + 1)
    {
        LogRecordIfEnabled(m_Logger.Get(), ellError, L"Invalid encryption data length",
                           [&](SLogRecord& Record)
                           {
                               Record.AddIntParameter(L"Data-Length", iLength);
                               Record.AddIntParameter(L"Cipher-Block-Size", m_iBlockSize);
                           });
        SendAlert(etalFatal, etadBadRecordMac);
        return false;
    }
    uint8_t* pPlain = m_DecryptionBuffer.EnsureSize(iLength);
    if (pPlain == nullptr)
    {
        SendAlert(etalFatal, etadBadRecordMac);
        return false;
    }
    // Decryption moves the decoder's IV on, so records must be passed through here in the order
    // they arrived and each only once.
    m_pDecoder->Process(m_RecordBody.GetData(), pPlain, static_cast<size_t>(iLength));
    const SRecordCheck Check =
        m_ReceiveMac.CheckRecord(m_ui64ReadSequence, m_byRecordType, pPlain, static_cast<size_t>(iLength));
    // Both checks ran whole before either outcome is looked at.
    if (!Check.m_bPaddingValid)
    {
        LogRecordIfEnabled(m_Logger.Get(), ellError, L"Invalid encryption padding length",
                           [&](SLogRecord& Record)
                           {
                               Record.AddIntParameter(L"Padding-length", Check.m_byPadding);
                               Record.AddIntParameter(L"Data-Length", iLength);
                               Record.AddIntParameter(L"Remaining-Length", iLength - MAC_SIZE - 1);
                           });
        // Bad padding and a bad MAC send the same alert, so the peer's answer does not tell which
        // check failed. The log keeps them apart.
        SendAlert(etalFatal, etadBadRecordMac);
        return false;
    }
    if (!Check.m_bMacValid)
    {
        LogRecordIfEnabled(m_Logger.Get(), ellError, L"Invalid record hash value",
                           [&](SLogRecord& Record) {
                               Record.AddInt64Parameter(L"Seq-Num", static_cast<int64_t>(m_ui64ReadSequence));
                           });
        SendAlert(etalFatal, etadBadRecordMac);
        return false;
    }
    ++m_ui64ReadSequence;
    m_iRecordLength = static_cast<int>(Check.m_nPlaintextLength);
    m_pRecordData = pPlain;
    // The limit on the encrypted length leaves room for MAC and padding; a record with little
    // padding could use that room for data, so the plain length is checked by itself.
    if (m_iRecordLength > TLS_MAX_PLAINTEXT)
    {
        LogRecordIfEnabled(m_Logger.Get(), ellError, L"Record too long",
                           [&](SLogRecord& Record)
                           {
                               Record.AddIntParameter(L"Data-Length", m_iRecordLength);
                               Record.AddIntParameter(L"Limit", TLS_MAX_PLAINTEXT);
                           });
        SendAlert(etalFatal, etadRecordOverflow);
        return false;
    }
    return true;
}

// Sends a fatal alert and answers false, so that a handler can refuse a message in one return
// statement. The session may have been reset when it returns.
bool CStdSecureSession::Refuse(uint8_t byDescription)
{
    SendAlert(etalFatal, byDescription);
    return false;
}

// Hands the record to the handler for its content type. False stops reading and fails the
// handshake in ReadRecords; an unknown type is refused instead of skipped.
bool CStdSecureSession::HandleTlsRecord(uint8_t byType, const uint8_t* pData, int iLength)
{
    TVX_STATE_SCOPE("SSS::HCTLSR");
    switch (byType)
    {
        case etctChangeCipherSpec:
            HandleChangeCipherSpecRecord();
            return true;
        case etctAlert:
            return HandleAlertRecord(pData, iLength);
        case etctHandshake:
            return HandleHandshakeRecord(pData, iLength);
        case etctApplicationData:
            return HandleApplicationRecord(pData, iLength);
        default:
            LogRecordIfEnabled(m_Logger.Get(), ellWarning, L"Unknown TLS content type",
                               [&](SLogRecord& Record) { Record.AddIntParameter(L"Type", byType); });
            return Refuse(etadUnexpectedMessage);
    }
}

// From the next record on, ReadRecords decrypts what the peer sends and allows the longer
// ciphertext limit. Before a pre-master secret exists there are no keys to decrypt with, so the
// message is logged and the state stays plain.
void CStdSecureSession::HandleChangeCipherSpecRecord()
{
    TVX_STATE_SCOPE("SSS::HCCSR");
    if (m_bPreMasterPresent)
    {
        m_bPeerCipherChanged = true;
        LogMessageTextIfEnabled(m_Logger.Get(), ellInformation, L"Peer Changing Cipher");
    }
    else
    {
        LogMessageTextIfEnabled(m_Logger.Get(), ellError, L"Peer changing cipher without pre-master-secret");
    }
}

// An alert is two bytes, level and description. A fatal one ends the session without an alert in
// reply; a warning is logged and the session goes on.
bool CStdSecureSession::HandleAlertRecord(const uint8_t* pData, int iLength)
{
    if (iLength < 2)
    {
        LogRecordIfEnabled(m_Logger.Get(), ellError, L"Truncated alert",
                           [&](SLogRecord& Record) { Record.AddIntParameter(L"Size", iLength); });
        return Refuse(etadDecodeError);
    }
    LogRecordIfEnabled(m_Logger.Get(), ellError, L"Received alert",
                       [&](SLogRecord& Record)
                       {
                           Record.AddIntParameter(L"Type", pData[0]);
                           Record.AddIntParameter(L"Description", pData[1]);
                       });
    if (pData[0] == etalFatal)
    {
        HandleConnectionFatalError();
    }
    return true;
}

// Appends the data to the receive buffer, where Receive picks it up. One ReadRecords call can
// deliver several records, so unread bytes have to be kept. An empty record is valid and changes
// nothing.
bool CStdSecureSession::HandleApplicationRecord(const uint8_t* pData, int iLength)
{
    TVX_STATE_SCOPE("SSS::HAppRec");
    // Application data counts only under the keys the handshake agreed.
    if (!m_bPeerCipherChanged)
    {
        LogRecordIfEnabled(m_Logger.Get(), ellError, L"Application data before the cipher change",
                           [&](SLogRecord& Record) { Record.AddIntParameter(L"Size", iLength); });
        return Refuse(etadUnexpectedMessage);
    }
    if (iLength == 0)
    {
        return true;
    }
    if (m_iAvailable == 0)
    {
        m_iReadOffset = 0;
    }
    // New data goes behind the unread part. If 300 bytes were already handed out and 200 are
    // waiting, the next record is copied to offset 500.
    const int iEnd = m_iReadOffset + m_iAvailable;
    if (iEnd > INT32_MAX - iLength || m_ReceiveBuffer.EnsureSize(iEnd + iLength) == nullptr)
    {
        return Refuse(etadRecordOverflow);
    }
    memcpy(m_ReceiveBuffer.GetData() + iEnd, pData, static_cast<size_t>(iLength));
    m_iAvailable += iLength;
    return true;
}

// A record can carry several handshake messages one after another, each with a type byte and a
// 3-byte length. They are handled in order until one fails.
bool CStdSecureSession::HandleHandshakeRecord(const uint8_t* pData, int iLength)
{
    TVX_STATE_SCOPE("SSS::HHR");
    if (iLength < HANDSHAKE_HEADER_SIZE)
    {
        LogRecordIfEnabled(m_Logger.Get(), ellError, L"Truncated handshake message",
                           [&](SLogRecord& Record) { Record.AddIntParameter(L"Size", iLength); });
        return Refuse(etadDecodeError);
    }
    // The hashes take in the record before its messages are handled, because a key exchange must
    // already be covered when ComputeVerifyData runs for it. A Finished is compared with a value
    // computed earlier, so its own bytes do not disturb the check.
    UpdateHandshakeHash(pData, iLength);
    int iPosition = 0;
    while (iPosition < iLength)
    {
        const int iLeft = iLength - iPosition;
        const uint8_t* pMessage = pData + iPosition;
        // The length is read only when a full header is left. With 3 stray bytes at the end the
        // size becomes -1 and the record is refused below.
        const int iSize =
            iLeft < HANDSHAKE_HEADER_SIZE ? -1 : (pMessage[1] << 16) | (pMessage[2] << 8) | pMessage[3];
        // A message lies whole in its record.
        if (iSize < 0 || iSize > iLeft - HANDSHAKE_HEADER_SIZE)
        {
            LogRecordIfEnabled(m_Logger.Get(), ellError, L"Truncated handshake message",
                               [&](SLogRecord& Record)
                               {
                                   Record.AddIntParameter(L"Size", iSize);
                                   Record.AddIntParameter(L"Remaining-Length", iLeft);
                               });
            return Refuse(etadDecodeError);
        }
        if (!HandleHandshakeMessage(pMessage[0], pMessage + HANDSHAKE_HEADER_SIZE, iSize))
        {
            return false;
        }
        iPosition += HANDSHAKE_HEADER_SIZE + iSize;
    }
    return true;
}

// Enforces the order of the handshake: each case first checks that the message fits the role and
// comes at its turn. A message out of place leaves the switch and is refused as unexpected, while
// a step that was allowed but failed answers with its own alert.
bool CStdSecureSession::HandleHandshakeMessage(uint8_t byType, const uint8_t* pBody, int iLength)
{
    const uint32_t uiReset = m_uiResetCount;
    // A step that failed without an alert of its own ends the handshake with a handshake failure.
    auto Step = [&](bool bDone)
    {
        // A step that already sent a fatal alert has cleared m_bAlive or reset the session, so no
        // second alert follows it.
        if (!bDone && m_bAlive && uiReset == m_uiResetCount)
        {
            SendAlert(etalFatal, etadHandshakeFailure);
        }
        return bDone;
    };
    switch (byType)
    {
        case 1:
            if (!m_bServerRole)
            {
                break;
            }
            // One handshake per session: renegotiation is refused.
            if (m_bEstablished)
            {
                LogMessageTextIfEnabled(m_Logger.Get(), ellWarning, L"Renegotiation refused");
                return Refuse(etadHandshakeFailure);
            }
            if (m_iHandshakeState != ethsNotStarted)
            {
                break;
            }
            m_iHandshakeState = ethsInProgress;
            // The hello may be parsed without error and still leave no suite agreed; both must
            // hold, because the server hello names the suite by its row.
            if (!HandleClientHello(pBody, iLength) || !m_bSuiteAgreed)
            {
                return Step(false);
            }
            return Step(SendServerHelloSequence());
        case 2:
            // The seen flags are set before the message is parsed, so a second message of the same
            // kind is refused whatever became of the first.
            if (m_bServerRole || m_bServerHelloSeen)
            {
                break;
            }
            m_bServerHelloSeen = true;
            return Step(HandleServerHello(pBody, iLength));
        case 11:
            if (m_bServerRole || !m_bServerHelloSeen || m_bCertificateSeen || m_bServerHelloDone)
            {
                break;
            }
            m_bCertificateSeen = true;
            return Step(HandleServerCertificate(pBody, iLength));
        case 13:
            // Answered in the client's flight, after the server's hello done, with no certificate.
            if (m_bServerRole || !m_bServerHelloSeen || m_bCertificateRequested || m_bServerHelloDone)
            {
                break;
            }
            m_bCertificateRequested = true;
            LogMessageTextIfEnabled(m_Logger.Get(), ellInformation, L"Received Certificate Request");
            return true;
        case 14:
            if (m_bServerRole || !m_bServerHelloSeen || m_bServerHelloDone)
            {
                break;
            }
            m_bServerHelloDone = true;
            // This step sends its alerts itself, with a description that fits the cause, and so is
            // not wrapped in Step.
            return HandleServerHelloDone(pBody, iLength);
        case 16:
            if (!m_bServerRole)
            {
                break;
            }
            // Once per handshake, after the hello.
            if (!m_bSuiteAgreed || m_bPreMasterPresent)
            {
                break;
            }
            return Step(HandleClientKeyExchangeAndKeys(pBody, iLength));
        case FINISHED_MESSAGE:
            // The Finished travels under the keys it confirms.
            if (!m_bPeerCipherChanged || m_bEstablished)
            {
                break;
            }
            // A wrong Finished is answered with a decrypt error instead of the general handshake
            // failure that Step would send.
            if (!CompleteHandshake(pBody, iLength))
            {
                if (m_bAlive && uiReset == m_uiResetCount)
                {
                    SendAlert(etalFatal, etadDecryptError);
                }
                return false;
            }
            return true;
        default:
            LogRecordIfEnabled(m_Logger.Get(), ellDebug, L"Handshake Message Arrived",
                               [&](SLogRecord& Record)
                               {
                                   Record.AddIntParameter(L"Type", byType);
                                   Record.AddIntParameter(L"Size", iLength);
                               });
            break;
    }
    return Refuse(etadUnexpectedMessage);
}

// Verifies the peer's Finished and, as server, replies with its own change cipher spec and
// Finished. The client sent both before, so for it only the stored application data remains to be
// sent.
bool CStdSecureSession::CompleteHandshake(const uint8_t* pBody, int iLength)
{
    CReentrantLock Lock(m_Mutex);
    if (!HandleFinishedHandshakeMessage(pBody, iLength))
    {
        return false;
    }
    if (m_bServerRole)
    {
        // Change cipher spec and Finished leave in one transport call, so that no small send waits
        // behind the other for the peer's acknowledgement.
        m_iFlightLength = 0;
        m_bCollectFlight = true;
        SendChangeCipherSpec();
        // The client's Finished is in the hashes by now and the server's value must cover it, so
        // the values made at the key exchange are computed anew.
        ComputeVerifyData();
        const bool bFinished = SendFinished(false);
        m_bCollectFlight = false;
        if (bFinished && m_Transport)
        {
            m_Transport->Send(m_Flight.GetData(), m_iFlightLength, nullptr);
        }
        m_iFlightLength = 0;
        // The reply is with the transport by this time, so the held-back outcome can be logged.
        LogKeyExchangeOutcome();
    }
    // The stored data follows this side's change cipher spec and Finished, so the peer has
    // switched keys when it arrives.
    SendPendingData();
    return true;
}

// Compares the peer's value with the one computed for its role. The comparison takes the same time
// wherever the bytes differ, and a wrong length fails before any byte is compared. Success is the
// point at which the session counts as established.
bool CStdSecureSession::HandleFinishedHandshakeMessage(const uint8_t* pBody, int iLength)
{
    TVX_STATE_SCOPE("SSS::HFHM");
    const uint8_t* pExpected = m_bServerRole ? m_abyClientFinished : m_abyServerFinished;
    const int iSize = GetFinishedSize();
    if (iLength == iSize && ConstantTimeEquals(pBody, pExpected, static_cast<size_t>(iSize)))
    {
        LogMessageTextIfEnabled(m_Logger.Get(), ellInformation, L"Finished Handshake Verified");
        m_bEstablished = true;
        m_iHandshakeState = ethsEstablished;
        return true;
    }
    LogMessageTextIfEnabled(m_Logger.Get(), ellError, L"Failed to verify finished message");
    m_iHandshakeState = ethsFailed;
    return false;
}

// ---------------------------------------------------------------------------------------------
// The role messages: the hellos of both roles, the server role's certificate and key exchange.

bool CStdSecureSession::CheckHelloVersion(const uint8_t* pBody, int iLength)
{
    // Version (2 bytes) and random (32) open both hellos.
    if (iLength < 2 + TLS_RANDOM_SIZE)
    {
        LogRecordIfEnabled(m_Logger.Get(), ellError, L"Truncated handshake message",
                           [&](SLogRecord& Record) { Record.AddIntParameter(L"Size", iLength); });
        SendAlert(etalFatal, etadDecodeError);
        return false;
    }
    // A version that cannot be used answers false without an alert; Step in HandleHandshakeMessage
    // then sends the handshake failure.
    if (!IsProtocolVersionUsable(pBody[0], pBody[1]))
    {
        LogRecordIfEnabled(m_Logger.Get(), ellError, L"Unusable protocol version",
                           [&](SLogRecord& Record)
                           {
                               Record.AddIntParameter(L"Major", pBody[0]);
                               Record.AddIntParameter(L"Minor", pBody[1]);
                               Record.AddBoolParameter(L"SSL3-Allowed", m_bSsl3Allowed);
                           });
        return false;
    }
    return true;
}

// Reads the client's hello, settles the version and picks the suite this side ranks highest. Each
// length is checked against the rest of the message before it is used. Nothing is sent here apart
// from alerts; SendServerHelloSequence gives the reply.
bool CStdSecureSession::HandleClientHello(const uint8_t* pBody, int iLength)
{
    TVX_STATE_SCOPE("SSS::HCH");
    // Version, random and the session identifier's length byte.
    constexpr int FIXED_SIZE = 2 + TLS_RANDOM_SIZE + 1;
    auto Truncated = [&]()
    {
        LogRecordIfEnabled(m_Logger.Get(), ellError, L"Truncated handshake message",
                           [&](SLogRecord& Record) { Record.AddIntParameter(L"Size", iLength); });
        SendAlert(etalFatal, etadDecodeError);
        return false;
    };
    if (iLength < FIXED_SIZE - 1)
    {
        return Truncated();
    }
    const uint8_t byMajor = pBody[0];
    const uint8_t byClientMinor = pBody[1];
    if (byMajor < 3)
    {
        LogRecordIfEnabled(m_Logger.Get(), ellError, L"Client hello incompatible version",
                           [&](SLogRecord& Record)
                           {
                               Record.AddIntParameter(L"Client-Major", byMajor);
                               Record.AddIntParameter(L"Client-Minor", byClientMinor);
                           });
        return false;
    }
    // 3.0 is SSL 3.0; 3.1 and anything later is answered with TLS 1.0.
    const uint8_t byMinor = byMajor > 3 ? 1 : std::min<uint8_t>(byClientMinor, 1);
    if (!SetProtocolMinor(byMinor))
    {
        LogRecordIfEnabled(m_Logger.Get(), ellError, L"Unusable protocol version",
                           [&](SLogRecord& Record)
                           {
                               Record.AddIntParameter(L"Major", byMajor);
                               Record.AddIntParameter(L"Minor", byClientMinor);
                               Record.AddBoolParameter(L"SSL3-Allowed", m_bSsl3Allowed);
                           });
        return false;
    }
    // The version as offered is kept beside the one agreed, because the client repeats it inside
    // the encrypted pre-master secret. A client that offers 3.3 is answered with 3.1, yet must
    // send 3 and 3 there.
    m_abyClientVersion[0] = byMajor;
    m_abyClientVersion[1] = byClientMinor;
    memcpy(m_abyClientRandom, pBody + 2, TLS_RANDOM_SIZE);
    if (iLength < FIXED_SIZE)
    {
        return Truncated();
    }
    // Every field is read within the message: session identifier, suites, compression methods
    // and the extensions when there are any.
    int iPosition = FIXED_SIZE + pBody[FIXED_SIZE - 1];
    if (iPosition + 2 > iLength)
    {
        return Truncated();
    }
    // The suites come as 2-byte codes, so an odd length cannot be right, and the loop below relies
    // on reading them in pairs.
    const int iSuitesLength = (pBody[iPosition] << 8) | pBody[iPosition + 1];
    iPosition += 2;
    if (iSuitesLength % 2 != 0 || iSuitesLength > iLength - iPosition)
    {
        return Truncated();
    }
    int iBestRow = -1;
    m_bRenegotiationInfo = false;
    for (int i = 0; i < iSuitesLength; i += 2)
    {
        const uint16_t usSuite =
            static_cast<uint16_t>((pBody[iPosition + i] << 8) | pBody[iPosition + i + 1]);
        const int iRow = FindSupportedCipherSuite(usSuite);
        // Keeps the lowest row found, so this side's ranking decides and not the client's order. A
        // client listing 0x000A before 0x002F gives rows 2 and 1, and AES-128 is chosen.
        if (iRow >= 0 && (iBestRow < 0 || iRow < iBestRow))
        {
            iBestRow = iRow;
        }
        // This code is no cipher but a client's signal that it supports the renegotiation
        // indication. It has the same effect as the extension read further down.
        if (usSuite == 0x00FF)
        {
            m_bRenegotiationInfo = true;
        }
    }
    iPosition += iSuitesLength;
    // The compression methods are stepped over by their length byte; the reply names method 0. The
    // last byte of the list must still lie within the message.
    if (iPosition >= iLength || pBody[iPosition] > iLength - iPosition - 1)
    {
        return Truncated();
    }
    iPosition += 1 + pBody[iPosition];
    if (iPosition < iLength)
    {
        if (iPosition + 2 > iLength)
        {
            return Truncated();
        }
        // Extensions are optional, so a hello may end before this length. When present, they must
        // fit the message, and each entry must in turn fit the stated block.
        const int iExtensionsEnd = iPosition + 2 + ((pBody[iPosition] << 8) | pBody[iPosition + 1]);
        if (iExtensionsEnd > iLength)
        {
            return Truncated();
        }
        iPosition += 2;
        while (iPosition < iExtensionsEnd)
        {
            if (iPosition + 4 > iExtensionsEnd)
            {
                return Truncated();
            }
            const int iType = (pBody[iPosition] << 8) | pBody[iPosition + 1];
            const int iSize = (pBody[iPosition + 2] << 8) | pBody[iPosition + 3];
            iPosition += 4;
            if (iSize > iExtensionsEnd - iPosition)
            {
                return Truncated();
            }
            if (iType == 0xFF01)
            {
                // A first handshake carries an empty renegotiated connection.
                if (iSize != 1 || pBody[iPosition] != 0)
                {
                    LogMessageTextIfEnabled(m_Logger.Get(), ellError, L"Invalid renegotiation info");
                    return false;
                }
                m_bRenegotiationInfo = true;
            }
            // Extensions other than the renegotiation one are passed over by their size, so
            // unknown ones do not disturb the handshake.
            iPosition += iSize;
        }
    }
    if (iBestRow < 0)
    {
        LogMessageTextIfEnabled(m_Logger.Get(), ellError, L"Client Hello: Failed to find cipher");
        return false;
    }
    if (!SelectCipherSuite(CIPHER_SUITES[iBestRow].m_usCode))
    {
        return false;
    }
    LogRecordIfEnabled(m_Logger.Get(), ellInformation, L"Received Client Hello",
                       [&](SLogRecord& Record)
                       {
                           Record.AddIntParameter(L"Client-Minor", byClientMinor);
                           Record.AddIntParameter(L"Protocol-Minor", m_byProtocolMinor);
                           Record.AddIntParameter(L"Selected-Suite", CIPHER_SUITES[iBestRow].m_usCode);
                       });
    return true;
}

bool CStdSecureSession::SendServerHelloSequence()
{
    // The three records leave in one transport call.
    m_iFlightLength = 0;
    m_bCollectFlight = true;
    // The messages must be built in this order, since each adds itself to the handshake hashes.
    // The chain stops at the first failure, and then nothing of the flight is sent.
    const bool bBuilt = SendServerHello() && SendCertificate() && SendServerHelloDone();
    m_bCollectFlight = false;
    return bBuilt && m_Transport &&
           m_Transport->Send(m_Flight.GetData(), m_iFlightLength, nullptr) == m_iFlightLength;
}

// Passes on a finished record: straight to the transport, or to the end of the flight while one is
// being collected. Encrypted records come through here too during a flight. True means only that
// the flight holds the record, so whoever collects it must still send it.
bool CStdSecureSession::SendPlainRecord(const uint8_t* pRecord, int iLength)
{
    if (!m_bCollectFlight)
    {
        return m_Transport && m_Transport->Send(pRecord, iLength, nullptr) == iLength;
    }
    uint8_t* pFlight = m_Flight.EnsureSize(m_iFlightLength + iLength);
    if (pFlight == nullptr)
    {
        return false;
    }
    memcpy(pFlight + m_iFlightLength, pRecord, static_cast<size_t>(iLength));
    m_iFlightLength += iLength;
    return true;
}

// Makes one randomizer call per byte and keeps its low 8 bits.
void CStdSecureSession::FillRandom(uint8_t* pBytes, int iCount)
{
    for (int i = 0; i < iCount; ++i)
    {
        pBytes[i] = static_cast<uint8_t>(m_pRandomizer->Random());
    }
}

// Builds the server hello in a fixed array, sets the server random that the key derivation needs
// and adds the message to the handshake hashes. HandleClientHello must have agreed a suite before,
// since m_iSuiteIndex is used without a further check.
bool CStdSecureSession::SendServerHello()
{
    TVX_STATE_SCOPE("SSS::SSH");
    // The renegotiation indication adds its empty extension (7 bytes) for a client that asked.
    constexpr int BASE_BODY = 42;
    // The 42 bytes are 2 for the version, 32 random, 1 + 4 for the session identifier, 2 for the
    // suite and 1 for compression. With the extension it is 49, so the message length in the
    // record header is 46 or 53.
    const int iBody = BASE_BODY + (m_bRenegotiationInfo ? 7 : 0);
    uint8_t abyRecord[TLS_RECORD_HEADER_SIZE + HANDSHAKE_HEADER_SIZE + BASE_BODY + 7] = {};
    const int iMessage = HANDSHAKE_HEADER_SIZE + iBody;
    uint8_t* p = abyRecord;
    *p++ = etctHandshake;
    *p++ = 3;
    *p++ = m_byProtocolMinor;
    *p++ = static_cast<uint8_t>(iMessage >> 8);
    *p++ = static_cast<uint8_t>(iMessage);
    *p++ = 2;
    *p++ = 0;
    *p++ = 0;
    *p++ = static_cast<uint8_t>(iBody);
    *p++ = 3;
    *p++ = m_byProtocolMinor;
    // The first four bytes of the random come from the randomizer's seed value, high byte first,
    // and the other 28 are drawn one by one.
    const uint32_t uiNow = static_cast<uint32_t>(m_pRandomizer->GetSeedValue());
    m_abyServerRandom[0] = static_cast<uint8_t>(uiNow >> 24);
    m_abyServerRandom[1] = static_cast<uint8_t>(uiNow >> 16);
    m_abyServerRandom[2] = static_cast<uint8_t>(uiNow >> 8);
    m_abyServerRandom[3] = static_cast<uint8_t>(uiNow);
    FillRandom(m_abyServerRandom + 4, TLS_RANDOM_SIZE - 4);
    memcpy(p, m_abyServerRandom, TLS_RANDOM_SIZE);
    p += TLS_RANDOM_SIZE;
    // A session identifier that is never looked up: 4 random bytes.
    *p++ = 4;
    FillRandom(p, 4);
    p += 4;
    const uint16_t usSuite = CIPHER_SUITES[m_iSuiteIndex].m_usCode;
    *p++ = static_cast<uint8_t>(usSuite >> 8);
    *p++ = static_cast<uint8_t>(usSuite);
    *p++ = 0;
    // The block reads: 5 bytes of extensions, type 0xFF01, 1 byte of content, and a 0 for the
    // empty renegotiated connection.
    if (m_bRenegotiationInfo)
    {
        const uint8_t abyExtension[7] = {0, 5, 0xFF, 0x01, 0, 1, 0};
        memcpy(p, abyExtension, sizeof(abyExtension));
        p += sizeof(abyExtension);
    }
    const int iRecord = static_cast<int>(p - abyRecord);
    UpdateHandshakeHash(abyRecord + TLS_RECORD_HEADER_SIZE, iMessage);
    if (!SendPlainRecord(abyRecord, iRecord))
    {
        return false;
    }
    LogMessageTextIfEnabled(m_Logger.Get(), ellDebug, L"Sent Server Hello Message");
    return true;
}

// Decodes the identity's Base64 certificate straight to its place in the record, behind room for
// the headers, and fills those in afterwards. Only this one certificate is sent.
bool CStdSecureSession::SendCertificate()
{
    TVX_STATE_SCOPE("SSS::SdCer");
    std::string sCertificate;
    std::string sKey;
    if (m_pIdentity != nullptr)
    {
        m_pIdentity->Get(sCertificate, sKey);
    }
    // The identity gives the key along with the certificate. It is not needed for this message, so
    // its copy is wiped at once.
    WipeBytes(reinterpret_cast<uint8_t*>(sKey.data()), sKey.size());
    // The certificate's DER fits the 3-byte lengths and a record's 2-byte length.
    constexpr int HEADERS = TLS_RECORD_HEADER_SIZE + HANDSHAKE_HEADER_SIZE + 6;
    constexpr int MAX_DER = 65535 - 10;
    // Decoded bytes take less room than their Base64 text, so a buffer for the text's length is
    // large enough for the result.
    uint8_t* pRecord = m_ServerCertificate.EnsureSize(HEADERS + static_cast<int>(sCertificate.size()));
    const int iDer = pRecord == nullptr
                         ? 0
                         : static_cast<int>(Base64Decode(sCertificate.data(), sCertificate.size(),
                                                         pRecord + HEADERS, sCertificate.size()));
    if (iDer <= 0 || iDer > MAX_DER)
    {
        LogRecordIfEnabled(m_Logger.Get(), ellError, L"No server certificate",
                           [&](SLogRecord& Record) { Record.AddIntParameter(L"Size", iDer); });
        return false;
    }
    // Four nested lengths: the record, the message body, the certificate list and the certificate.
    // A certificate of 1,000 bytes gives 1,010, 1,006, 1,003 and 1,000; the first takes two bytes,
    // the others three each.
    const int iValues[] = {iDer + 10, iDer + 6, iDer + 3, iDer};
    uint8_t* p = pRecord;
    *p++ = etctHandshake;
    *p++ = 3;
    *p++ = m_byProtocolMinor;
    *p++ = static_cast<uint8_t>(iValues[0] >> 8);
    *p++ = static_cast<uint8_t>(iValues[0]);
    *p++ = 11;
    for (int i = 1; i < 4; ++i)
    {
        *p++ = static_cast<uint8_t>(iValues[i] >> 16);
        *p++ = static_cast<uint8_t>(iValues[i] >> 8);
        *p++ = static_cast<uint8_t>(iValues[i]);
    }
    const int iRecord = iDer + 15;
    UpdateHandshakeHash(pRecord + TLS_RECORD_HEADER_SIZE, iDer + 10);
    if (!SendPlainRecord(pRecord, iRecord))
    {
        return false;
    }
    LogMessageTextIfEnabled(m_Logger.Get(), ellInformation, L"Sent Certificate Message");
    return true;
}

// An empty message that tells the client the server's part of this flight is over. Its 4 header
// bytes are still part of the handshake hashes.
bool CStdSecureSession::SendServerHelloDone()
{
    TVX_STATE_SCOPE("SSS::SSHD");
    const uint8_t abyRecord[9] = {etctHandshake, 3, m_byProtocolMinor, 0, 4, 14, 0, 0, 0};
    UpdateHandshakeHash(abyRecord + TLS_RECORD_HEADER_SIZE, HANDSHAKE_HEADER_SIZE);
    if (!SendPlainRecord(abyRecord, sizeof(abyRecord)))
    {
        return false;
    }
    LogMessageTextIfEnabled(m_Logger.Get(), ellDebug, L"Sent Server Hello Done Message");
    return true;
}

// ---------------------------------------------------------------------------------------------
// The client role

bool CStdSecureSession::SendClientHello()
{
    TVX_STATE_SCOPE("SSS::SCH");
    // Records carry the version offered until the server chooses.
    m_byProtocolMinor = 1;
    // Counts 2 for the version, 32 random, 1 + 4 for the session identifier, 2 for the suites'
    // length, 6 for three suites and 2 for compression. A row added to CIPHER_SUITES needs 2 more
    // here, or the loop below writes past the array.
    constexpr int BODY = 49;
    uint8_t abyRecord[TLS_RECORD_HEADER_SIZE + HANDSHAKE_HEADER_SIZE + BODY] = {
        etctHandshake, 3, 1, 0, HANDSHAKE_HEADER_SIZE + BODY, 1, 0, 0, BODY, 3, 1};
    uint8_t* p = abyRecord + TLS_RECORD_HEADER_SIZE + HANDSHAKE_HEADER_SIZE + 2;
    const uint32_t uiNow = static_cast<uint32_t>(m_pRandomizer->GetSeedValue());
    m_abyClientRandom[0] = static_cast<uint8_t>(uiNow >> 24);
    m_abyClientRandom[1] = static_cast<uint8_t>(uiNow >> 16);
    m_abyClientRandom[2] = static_cast<uint8_t>(uiNow >> 8);
    m_abyClientRandom[3] = static_cast<uint8_t>(uiNow);
    FillRandom(m_abyClientRandom + 4, TLS_RANDOM_SIZE - 4);
    memcpy(p, m_abyClientRandom, TLS_RANDOM_SIZE);
    p += TLS_RANDOM_SIZE;
    // A session identifier that is never looked up: 4 random bytes.
    *p++ = 4;
    FillRandom(p, 4);
    p += 4;
    *p++ = 0;
    *p++ = static_cast<uint8_t>(2 * std::size(CIPHER_SUITES));
    for (const SCipherSuite& Suite : CIPHER_SUITES)
    {
        *p++ = static_cast<uint8_t>(Suite.m_usCode >> 8);
        *p++ = static_cast<uint8_t>(Suite.m_usCode);
    }
    *p++ = 1;
    *p++ = 0;
    // The client's hello is the first message of the handshake and opens the hashes; the server
    // does the same when it receives it.
    UpdateHandshakeHash(abyRecord + TLS_RECORD_HEADER_SIZE, HANDSHAKE_HEADER_SIZE + BODY);
    if (!SendPlainRecord(abyRecord, sizeof(abyRecord)))
    {
        return false;
    }
    LogMessageTextIfEnabled(m_Logger.Get(), ellDebug, L"Sent Client Hello Message");
    return true;
}

// Takes the version, the server's random and the suite from the reply. The random and version must
// be in place before HandleServerHelloDone derives the keys.
bool CStdSecureSession::HandleServerHello(const uint8_t* pBody, int iLength)
{
    TVX_STATE_SCOPE("SSS::HSH");
    // Version, random and the session identifier's length byte.
    constexpr int FIXED_SIZE = 2 + TLS_RANDOM_SIZE + 1;
    if (iLength < 2 + TLS_RANDOM_SIZE)
    {
        return CheckHelloVersion(pBody, iLength);
    }
    // The server answers with the version offered (3.1) or, where allowed, SSL 3.0: any other
    // ends the handshake at once.
    if (!CheckHelloVersion(pBody, iLength) || !SetProtocolMinor(pBody[1]))
    {
        return false;
    }
    memcpy(m_abyServerRandom, pBody + 2, TLS_RANDOM_SIZE);
    // A hello that ends before the identifier's length byte gets its own length as position, so
    // the check below refuses it without reading that byte. Otherwise an identifier of 32 bytes,
    // for example, puts the suite at offset 67.
    const int iPosition = iLength < FIXED_SIZE ? iLength : FIXED_SIZE + pBody[FIXED_SIZE - 1];
    // Suite (2 bytes) and compression method (1) after the session identifier; extensions after
    // them are not read (none were offered).
    if (iPosition + 3 > iLength)
    {
        LogRecordIfEnabled(m_Logger.Get(), ellError, L"Truncated handshake message",
                           [&](SLogRecord& Record) { Record.AddIntParameter(L"Size", iLength); });
        return Refuse(etadDecodeError);
    }
    const uint16_t usSuite = static_cast<uint16_t>((pBody[iPosition] << 8) | pBody[iPosition + 1]);
    const uint8_t byCompression = pBody[iPosition + 2];
    // Compression was offered as none only. A reply with another method or a suite outside the
    // table leaves m_bSuiteAgreed false; the function still answers true, and
    // HandleServerHelloDone ends the handshake on that flag.
    if (byCompression != 0 || !SelectCipherSuite(usSuite))
    {
        m_bSuiteAgreed = false;
        LogRecordIfEnabled(m_Logger.Get(), ellError, L"Invalid server cipher and/or compression method",
                           [&](SLogRecord& Record)
                           {
                               Record.AddIntParameter(L"Cipher0", pBody[iPosition]);
                               Record.AddIntParameter(L"Cipher1", pBody[iPosition + 1]);
                               Record.AddIntParameter(L"Compression-Method", byCompression);
                           });
        return true;
    }
    LogRecordIfEnabled(m_Logger.Get(), ellInformation, L"Received Server Hello",
                       [&](SLogRecord& Record)
                       {
                           Record.AddIntParameter(L"Client-Minor", pBody[1]);
                           Record.AddIntParameter(L"Protocol-Minor", m_byProtocolMinor);
                           Record.AddIntParameter(L"Suite-Code", usSuite);
                       });
    return true;
}

// Splits the server's chain into m_PeerCertificates, the server's own certificate first, without
// judging it. A malformed list also answers true: the missing entries are noticed in
// HandleServerHelloDone, which sends the alert.
bool CStdSecureSession::HandleServerCertificate(const uint8_t* pBody, int iLength)
{
    TVX_STATE_SCOPE("SSS::HSC");
    m_PeerCertificates.clear();
    const int iListLength = iLength < 3 ? -1 : (pBody[0] << 16) | (pBody[1] << 8) | pBody[2];
    // A list that runs past its message is not walked: nothing is kept.
    if (iListLength < 0 || iListLength > iLength - 3)
    {
        return true;
    }
    int iPosition = 3;
    const int iEnd = 3 + iListLength;
    int iCount = 0;
    while (iPosition + 3 <= iEnd)
    {
        const int iSize = (pBody[iPosition] << 16) | (pBody[iPosition + 1] << 8) | pBody[iPosition + 2];
        iPosition += 3;
        // An entry that claims more than the list has left ends the walk. The certificates before
        // it are kept.
        if (iSize > iEnd - iPosition)
        {
            break;
        }
        m_PeerCertificates.emplace_back(pBody + iPosition, pBody + iPosition + iSize);
        iPosition += iSize;
        ++iCount;
    }
    LogRecordIfEnabled(m_Logger.Get(), ellInformation, L"Received Certificates",
                       [&](SLogRecord& Record)
                       {
                           Record.AddIntParameter(L"count", iCount);
                           Record.AddIntParameter(L"total-size", iListLength);
                       });
    return true;
}

// Does the client's main work: checks the certificate, makes the pre-master secret, derives the
// keys and sends the key exchange, change cipher spec and Finished. The client then waits for the
// server's Finished. An earlier step that left something missing is caught here before any secret
// is made.
bool CStdSecureSession::HandleServerHelloDone(const uint8_t*, int)
{
    TVX_STATE_SCOPE("SSS::HHR");
    LogMessageTextIfEnabled(m_Logger.Get(), ellInformation, L"Received Server Hello Done");
    const uint32_t uiReset = m_uiResetCount;
    // The state is set before the alert is sent, because the alert may reset the session for a
    // reconnect; setting it afterwards would mark the fresh session as failed.
    auto Fail = [&](uint8_t byDescription)
    {
        if (m_bAlive && uiReset == m_uiResetCount)
        {
            m_iHandshakeState = ethsFailed;
            SendAlert(etalFatal, byDescription);
        }
        return false;
    };
    if (m_PeerCertificates.empty() || m_PeerCertificates[0].empty())
    {
        LogMessageTextIfEnabled(m_Logger.Get(), ellError, L"No server certificate");
        return Fail(etadNoCertificate);
    }
    if (!m_bSuiteAgreed)
    {
        return Fail(etadHandshakeFailure);
    }
    if (!CheckServerCertificate())
    {
        return Fail(etadBadCertificate);
    }
    CReentrantLock Lock(m_Mutex);
    // Certificate, key exchange, change cipher spec and Finished leave in one transport call.
    m_iFlightLength = 0;
    m_bCollectFlight = true;
    // The empty certificate, when one was requested, has to precede the key exchange, and the
    // pre-master secret must exist before it can be encrypted.
    bool bBuilt = (!m_bCertificateRequested || SendNoClientCertificate()) && CreatePreMasterSecret() &&
                  SendClientKeyExchange();
    if (!bBuilt)
    {
        m_bCollectFlight = false;
        m_iFlightLength = 0;
        return Fail(etadBadCertificate);
    }
    // The keys must be installed before the change cipher spec, since the Finished right after it
    // is encrypted with them.
    bBuilt = ComputeMasterSecret() && ComputeKeyBlock() && SetKeysFromKeyBlock();
    if (bBuilt)
    {
        SendChangeCipherSpec();
        // At this point the hashes end with the client's key exchange, which is what the client's
        // Finished has to cover.
        ComputeVerifyData();
        bBuilt = SendFinished(true);
        // The server's Finished covers the client's own.
        ComputeVerifyData();
    }
    m_bCollectFlight = false;
    const bool bSent = bBuilt && m_Transport &&
                       m_Transport->Send(m_Flight.GetData(), m_iFlightLength, nullptr) == m_iFlightLength;
    m_iFlightLength = 0;
    if (!bSent)
    {
        // The server never saw the change cipher spec: the alert goes plain.
        m_bLocalCipherChanged = false;
        return Fail(etadBadCertificate);
    }
    return true;
}

// Passes the received chain, the target host and the current time to the certificate check, then
// compares the key that check read with the one this code finds by itself. The handshake encrypts
// to the latter, so a difference would mean encrypting to a key that was not the one checked.
bool CStdSecureSession::CheckServerCertificate()
{
    std::vector<uint8_t> Modulus;
    std::vector<uint8_t> Exponent;
    std::string sReason;
    // Turns microseconds since 1601 into whole seconds since 1970, the form the check takes.
    const int64_t iNow =
        static_cast<int64_t>((GetUtcMicrosecondsSince1601() - UNIX_EPOCH_MICROSECONDS_SINCE_1601) / 1000000);
    bool bPassed =
        m_pCertificateCheck != nullptr &&
        m_pCertificateCheck->Check(m_PeerCertificates, m_sTargetHost, iNow, Modulus, Exponent, sReason);
    if (m_pCertificateCheck == nullptr)
    {
        sReason = "no certificate check";
    }
    // Our own walk must find the very key libcrypto read (a certificate without an RSA key is left to
    // the key exchange, which refuses it).
    if (bPassed && !Modulus.empty())
    {
        RsaPublicKey Key;
        if (RsaPublicKeyInit(&Key))
        {
            const std::vector<uint8_t>& Der = m_PeerCertificates[0];
            if (FindPublicKey(Der.data(), static_cast<int>(Der.size()), &Key))
            {
                std::vector<uint8_t> OurModulus(static_cast<size_t>(MpByteLength(&Key.m_N)));
                std::vector<uint8_t> OurExponent(static_cast<size_t>(MpByteLength(&Key.m_E)));
                MpToBytes(OurModulus.size(), OurModulus.data(), &Key.m_N);
                MpToBytes(OurExponent.size(), OurExponent.data(), &Key.m_E);
                // Both numbers are compared byte for byte in their shortest form, so the check
                // must deliver them without leading zero bytes.
                if (OurModulus != Modulus || OurExponent != Exponent)
                {
                    bPassed = false;
                    sReason = "the certificate's key is read differently";
                }
            }
            RsaPublicKeyFree(&Key);
        }
    }
    if (!bPassed)
    {
        LogRecordIfEnabled(m_Logger.Get(), ellError, L"Server certificate refused",
                           [&](SLogRecord& Record)
                           {
                               Record.AddUtf8StringParameter(L"Host", m_sTargetHost);
                               Record.AddUtf8StringParameter(L"Reason", sReason);
                           });
        return false;
    }
    LogRecordIfEnabled(m_Logger.Get(), ellInformation, L"Server certificate verified",
                       [&](SLogRecord& Record) { Record.AddUtf8StringParameter(L"Host", m_sTargetHost); });
    return true;
}

// Answers a certificate request when the client has none to show. The two versions do so in
// different ways, and only the TLS form counts as a handshake message and enters the hashes.
bool CStdSecureSession::SendNoClientCertificate()
{
    if (m_byProtocolMinor == 0)
    {
        // SSL 3.0 says so with a warning alert, which is no handshake message.
        const uint8_t abyRecord[7] = {etctAlert, 3, 0, 0, 2, etalWarning, etadNoCertificate};
        LogMessageTextIfEnabled(m_Logger.Get(), ellInformation, L"Sent No Certificate Alert");
        return SendPlainRecord(abyRecord, sizeof(abyRecord));
    }
    // A certificate message whose list is empty: message type 11 with a body of 3 bytes, and these
    // hold a list length of 0. Record length 7 is the 4-byte header plus those 3.
    const uint8_t abyRecord[12] = {etctHandshake, 3, m_byProtocolMinor, 0, 7, 11, 0, 0, 3, 0, 0, 0};
    UpdateHandshakeHash(abyRecord + TLS_RECORD_HEADER_SIZE, 7);
    LogMessageTextIfEnabled(m_Logger.Get(), ellInformation, L"Sent Empty Certificate Message");
    return SendPlainRecord(abyRecord, sizeof(abyRecord));
}

// Makes the 48 bytes from which both sides derive the keys: the version offered and 46 random
// bytes. The server compares the version with the client's hello, so it must stay equal to what
// SendClientHello offers. The stack copy is wiped once it is stored.
bool CStdSecureSession::CreatePreMasterSecret()
{
    TVX_STATE_SCOPE("SSS::CPMS");
    // The version offered, whatever the server chose.
    uint8_t abySecret[TLS_MASTER_SECRET_SIZE] = {3, 1};
    FillRandom(abySecret + 2, TLS_MASTER_SECRET_SIZE - 2);
    const bool bSet = SetPreMasterSecret(abySecret, TLS_MASTER_SECRET_SIZE);
    WipeBytes(abySecret, sizeof(abySecret));
    return bSet;
}

namespace
{

constexpr uint8_t RSA_ENCRYPTION_OID[9] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
constexpr uint32_t RSA_PUBLIC_KEY_MAX_BITS = 4096;

// One level whose first element is current (iResult): constructed elements are searched first,
// then read as an algorithm identifier; a BIT STRING right after an rsaEncryption identifier is
// read as the key. The reader's depth limit bounds the recursion.
bool FindPublicKeyInLevel(DerReader* pLevel, int iResult, RsaPublicKey* pKey)
{
    // Says that the element just before the current one was an algorithm identifier for RSA
    // encryption. A bit string counts as a key only in that position, which keeps the
    // certificate's signature, also a bit string, from being taken for one.
    bool bRsaSeen = false;
    for (; iResult == DER_PRIMITIVE || iResult == DER_CONSTRUCTED; iResult = DerNext(pLevel))
    {
        if (iResult == DER_CONSTRUCTED)
        {
            // Searches inside this element first. The key information lies several levels deep in
            // a certificate, and the first key found ends the search on all levels.
            DerReader Inner;
            const int iInner = DerInitNested(&Inner, pLevel, pLevel->m_uiLength, pLevel->m_pContent);
            if (FindPublicKeyInLevel(&Inner, iInner, pKey))
            {
                return true;
            }
            // A second reader starts again at the element's beginning, since the search above has
            // moved its own. Only the first inner element is looked at, where an algorithm
            // identifier keeps its object identifier.
            DerReader First;
            const int iFirst = DerInitNested(&First, pLevel, pLevel->m_uiLength, pLevel->m_pContent);
            bRsaSeen = iFirst == DER_PRIMITIVE && First.m_iTag == DER_TAG_OBJECT_IDENTIFIER &&
                       First.m_uiLength == sizeof(RSA_ENCRYPTION_OID) &&
                       memcmp(First.m_pContent, RSA_ENCRYPTION_OID, sizeof(RSA_ENCRYPTION_OID)) == 0;
            continue;
        }
        // A bit string begins with the number of unused bits in its last byte. It must be 0 for a
        // key, which is whole bytes, and the key's own structure starts one byte further on.
        if (bRsaSeen && pLevel->m_iTag == DER_TAG_BIT_STRING && pLevel->m_uiLength > 1 &&
            pLevel->m_pContent[0] == 0)
        {
            DerReader Key;
            const int iKey = DerInitNested(&Key, pLevel, pLevel->m_uiLength - 1, pLevel->m_pContent + 1);
            if (iKey == DER_CONSTRUCTED && ParseRsaPublicKey(pKey, RSA_PUBLIC_KEY_MAX_BITS, &Key) == 1 &&
                pKey->m_iBytes > 0)
            {
                return true;
            }
        }
        // Any other primitive element breaks the pair, so the identifier and the bit string must
        // be direct neighbours.
        bRsaSeen = false;
    }
    return false;
}

} // namespace

// Finds the first RSA key in a DER certificate by walking its structure, without checking the
// certificate itself. The caller initialises pKey beforehand and frees it afterwards, also when
// nothing was found.
bool CStdSecureSession::FindPublicKey(const uint8_t* pDer, int iLength, RsaPublicKey* pKey)
{
    TVX_STATE_SCOPE("SSS::FPK");
    if (pDer == nullptr || iLength <= 0 || pKey == nullptr)
    {
        return false;
    }
    DerReader Reader;
    const int iResult = DerInit(&Reader, static_cast<uint32_t>(iLength), pDer);
    return FindPublicKeyInLevel(&Reader, iResult, pKey);
}

// Encrypts the pre-master secret under the server certificate's key and sends it as the client key
// exchange. CreatePreMasterSecret must have run and at least one certificate must be stored. The
// big numbers and the key are released on each way out, and the padded plain block is wiped once
// it was used.
bool CStdSecureSession::SendClientKeyExchange()
{
    TVX_STATE_SCOPE("SSS::SCKE");
    RsaPublicKey Key;
    if (!RsaPublicKeyInit(&Key))
    {
        return false;
    }
    const std::vector<uint8_t>& Der = m_PeerCertificates[0];
    if (!FindPublicKey(Der.data(), static_cast<int>(Der.size()), &Key))
    {
        RsaPublicKeyFree(&Key);
        LogMessageTextIfEnabled(m_Logger.Get(), ellWarning,
                                L"Failed to find server public key in certificate");
        return false;
    }
    const int k = Key.m_iBytes;
    // The block needs the 48-byte secret and 3 fixed bytes besides its random padding. This test
    // admits keys from 60 bytes on, which leaves 9 or more bytes of padding.
    if (k - TLS_MASTER_SECRET_SIZE <= 3 + 8)
    {
        RsaPublicKeyFree(&Key);
        return false;
    }
    // 00 02, k - 51 non-zero random bytes, 00, the pre-master secret.
    CMemBlockPtr Block;
    const bool bTls = m_byProtocolMinor != 0;
    // TLS puts a 2-byte length before the ciphertext and SSL 3.0 does not. For a 2,048-bit key k
    // is 256, so under TLS the body is 258 and the whole record 267 bytes.
    const int iBody = k + (bTls ? 2 : 0);
    const int iRecord = TLS_RECORD_HEADER_SIZE + HANDSHAKE_HEADER_SIZE + iBody;
    uint8_t* pBlock = Block.EnsureSize(k);
    CMemBlockPtr Record;
    uint8_t* pRecord = Record.EnsureSize(iRecord);
    MultiPrecisionInt Message;
    MultiPrecisionInt Encrypted;
    bool bDone = pBlock != nullptr && pRecord != nullptr;
    if (bDone)
    {
        pBlock[0] = 0;
        pBlock[1] = 2;
        const int iPadding = k - TLS_MASTER_SECRET_SIZE - 3;
        for (int i = 0; i < iPadding; ++i)
        {
            // A zero marks the end of the padding, so one drawn by chance is drawn again.
            // Otherwise the server would look for the secret in the wrong place.
            do
            {
                FillRandom(pBlock + 2 + i, 1);
            } while (pBlock[2 + i] == 0);
        }
        pBlock[2 + iPadding] = 0;
        memcpy(pBlock + k - TLS_MASTER_SECRET_SIZE, m_PreMasterSecret.GetData(), TLS_MASTER_SECRET_SIZE);
        uint8_t* p = pRecord;
        *p++ = etctHandshake;
        *p++ = 3;
        *p++ = m_byProtocolMinor;
        *p++ = static_cast<uint8_t>((iRecord - TLS_RECORD_HEADER_SIZE) >> 8);
        *p++ = static_cast<uint8_t>(iRecord - TLS_RECORD_HEADER_SIZE);
        *p++ = 16;
        *p++ = 0;
        *p++ = static_cast<uint8_t>(iBody >> 8);
        *p++ = static_cast<uint8_t>(iBody);
        if (bTls)
        {
            *p++ = static_cast<uint8_t>(k >> 8);
            *p++ = static_cast<uint8_t>(k);
        }
        // Each number is freed only if its own initialisation worked, so both results are kept
        // apart from bDone.
        const bool bInit = MpInit(&Message);
        const bool bInitEncrypted = MpInit(&Encrypted);
        // At this point p stands right behind the headers, and the result is written at the full
        // width of k bytes to fill the length announced there.
        bDone = bInit && bInitEncrypted && MpFromBytes(&Message, pBlock, static_cast<size_t>(k)) &&
                MpModExp(&Encrypted, &Message, &Key.m_E, &Key.m_N) &&
                MpToBytes(static_cast<size_t>(k), p, &Encrypted);
        if (bInit)
        {
            MpFree(&Message);
        }
        if (bInitEncrypted)
        {
            MpFree(&Encrypted);
        }
        WipeBlock(Block);
    }
    RsaPublicKeyFree(&Key);
    if (!bDone)
    {
        return false;
    }
    // The key exchange must be in the hashes before the client's Finished value is computed in
    // HandleServerHelloDone.
    UpdateHandshakeHash(pRecord + TLS_RECORD_HEADER_SIZE, iRecord - TLS_RECORD_HEADER_SIZE);
    if (!SendPlainRecord(pRecord, iRecord))
    {
        return false;
    }
    LogMessageTextIfEnabled(m_Logger.Get(), ellDebug, L"Sent Client Key Exchange Message");
    return true;
}

// ---------------------------------------------------------------------------------------------
// The server role's key exchange

namespace
{
const wchar_t* const KEY_EXCHANGE_ACCEPTED = L"Client Key Exchange Accepted";
const wchar_t* const KEY_EXCHANGE_FAILED = L"Client Key Exchange Failed";
} // namespace

// Runs the whole key step of the server: recovers the pre-master secret, derives and installs the
// keys, and prepares the value expected in the client's Finished. All of it must be done before
// the client's change cipher spec is read, since the next record already needs the keys.
bool CStdSecureSession::HandleClientKeyExchangeAndKeys(const uint8_t* pBody, int iLength)
{
    if (!HandleClientKeyExchange(pBody, iLength))
    {
        return false;
    }
    if (!ComputeMasterSecret() || !ComputeKeyBlock() || !SetKeysFromKeyBlock())
    {
        return Refuse(etadHandshakeFailure);
    }
    // The client's Finished covers every message up to its key exchange.
    ComputeVerifyData();
    return true;
}

// Decrypts the client's pre-master secret and stores it, or stores random bytes when the block is
// not valid. An invalid block is not reported here: the handshake goes on and fails when the
// client's Finished does not fit, just as with a wrong secret. Alerts are sent only for causes
// that do not depend on the decrypted bytes.
bool CStdSecureSession::HandleClientKeyExchange(const uint8_t* pBody, int iLength)
{
    TVX_STATE_SCOPE("SSS::HCKE");
    // Drawn before the private operation: it stands in for the pre-master secret whatever fails.
    uint8_t abyRandomSecret[TLS_MASTER_SECRET_SIZE];
    FillRandom(abyRandomSecret, sizeof(abyRandomSecret));
    const uint8_t* pCipher = pBody;
    int iCipherLength = iLength;
    if (m_byProtocolMinor != 0)
    {
        // TLS puts a 2-byte length before the ciphertext, which must fit the message; in SSL 3.0
        // the whole body is the ciphertext. A body too short for the length gives -1 and is
        // refused.
        const int iDeclared = iLength < 2 ? -1 : (pBody[0] << 8) | pBody[1];
        if (iDeclared < 0 || iLength - 2 < iDeclared)
        {
            LogRecordIfEnabled(m_Logger.Get(), ellWarning, L"Invalid cipher length",
                               [&](SLogRecord& Record)
                               {
                                   Record.AddIntParameter(L"Cipher-length", iDeclared);
                                   Record.AddIntParameter(L"Total-length", iLength);
                               });
            WipeBytes(abyRandomSecret, sizeof(abyRandomSecret));
            return Refuse(etadDecryptError);
        }
        pCipher = pBody + 2;
        iCipherLength = iDeclared;
    }
    // The key's operation is prepared once and kept by the identity until the key changes.
    int iKeyStatus = etksNoKeyStructure;
    // The shared pointer keeps the prepared operation alive for this exchange even if the identity
    // replaces its key meanwhile. The status is used only to choose the log text when there is
    // none.
    const std::shared_ptr<CRsaPrivateOperation> pOperation =
        m_pIdentity != nullptr ? m_pIdentity->GetPrivateOperation(iKeyStatus) : nullptr;
    if (!pOperation)
    {
        LogMessageTextIfEnabled(m_Logger.Get(), ellError,
                                iKeyStatus == etksUnreadableKey
                                    ? L"Failed to read private key using iterator"
                                    : L"Failed to initialize private key iterator");
        WipeBytes(abyRandomSecret, sizeof(abyRandomSecret));
        return Refuse(etadDecryptError);
    }
    const int k = pOperation->GetKeyBytes();
    CMemBlockPtr Block;
    uint8_t* pBlock = Block.EnsureSize(k);
    bool bDecrypted = false;
    // A ciphertext of another length than the key's fails like a wrong block: its length is public,
    // but the answer to it must not differ.
    if (pBlock != nullptr && iCipherLength == k)
    {
        memset(pBlock, 0, static_cast<size_t>(k));
        bDecrypted = pOperation->Decrypt(static_cast<size_t>(k), pBlock, pCipher, static_cast<size_t>(k));
    }
    // A valid block has at least 2 opening bytes, 8 of padding, a zero and the 48-byte secret,
    // which makes 59. A shorter key could never hold one, and the length comes from the server's
    // own key, so refusing it says nothing about the ciphertext.
    if (pBlock == nullptr || k < TLS_MASTER_SECRET_SIZE + 11)
    {
        WipeBytes(abyRandomSecret, sizeof(abyRandomSecret));
        return Refuse(etadDecryptError);
    }
    // Whatever a failed decryption left behind is replaced with zeros, so the checks below run
    // over defined bytes. uiGood is already false for this case and stays so.
    if (!bDecrypted)
    {
        memset(pBlock, 0, static_cast<size_t>(k));
    }
    // 00 02, at least eight non-zero padding bytes, 00, then 48 bytes opening with the version the
    // client offered: every check runs whole, without a branch on the block's bytes.
    uint64_t uiGood = CtMaskEqual(bDecrypted ? 1 : 0, 1);
    uiGood &= CtMaskEqual(pBlock[0], 0) & CtMaskEqual(pBlock[1], 2);
    uint64_t uiZeroFound = 0;
    uint64_t uiZeroIndex = 0;
    for (int i = 2; i < k; ++i)
    {
        // Finds the first zero after the two opening bytes by masks, always walking the whole
        // block. The index is taken only while no zero was found before, so later ones do not move
        // it.
        const uint64_t uiZero = CtMaskEqual(pBlock[i], 0);
        uiZeroIndex = CtSelect(uiZero & ~uiZeroFound, static_cast<uint64_t>(i), uiZeroIndex);
        uiZeroFound |= uiZero;
    }
    uiGood &= uiZeroFound;
    uiGood &= ~CtMaskLess(uiZeroIndex, 10);
    // Exactly 48 bytes must follow the separator. With k = 256 the first zero has to be at index
    // 207, since 256 - 1 - 207 = 48; the check before it demands index 10 or higher, which leaves
    // eight or more padding bytes.
    uiGood &= CtMaskEqual(static_cast<uint64_t>(k) - 1 - uiZeroIndex, TLS_MASTER_SECRET_SIZE);
    const uint8_t* pSecret = pBlock + k - TLS_MASTER_SECRET_SIZE;
    uiGood &= CtMaskEqual(pSecret[0], m_abyClientVersion[0]) & CtMaskEqual(pSecret[1], m_abyClientVersion[1]);
    uint8_t abySecret[TLS_MASTER_SECRET_SIZE];
    // Each byte is picked from the decrypted or the random secret by the same mask, and both are
    // read each time, so neither the steps nor the memory touched depend on the outcome.
    for (int i = 0; i < TLS_MASTER_SECRET_SIZE; ++i)
    {
        abySecret[i] = static_cast<uint8_t>(CtSelect(uiGood, pSecret[i], abyRandomSecret[i]));
    }
    WipeBlock(Block);
    WipeBytes(abyRandomSecret, sizeof(abyRandomSecret));
    const bool bSet = SetPreMasterSecret(abySecret, TLS_MASTER_SECRET_SIZE);
    WipeBytes(abySecret, sizeof(abySecret));
    // Chosen without a branch and logged once the peer has its answer (LogKeyExchangeOutcome): a
    // line written now for one outcome only would lengthen the answer to the Finished for it.
    m_wszKeyExchangeOutcome =
        reinterpret_cast<const wchar_t*>(CtSelect(uiGood, reinterpret_cast<uintptr_t>(KEY_EXCHANGE_ACCEPTED),
                                                  reinterpret_cast<uintptr_t>(KEY_EXCHANGE_FAILED)));
    m_iKeyExchangeOutcomeLevel = static_cast<int>(CtSelect(uiGood, ellInformation, ellError));
    // With a fixed length above 0, storing the secret fails only when its buffer cannot be had,
    // which is unrelated to the block's validity and so may be answered with an alert.
    return bSet || Refuse(etadDecryptError);
}

// Writes the stored outcome once and forgets it. It is called wherever the peer's answer has been
// sent or the session ends, so the line appears whether the handshake completes, fails or is
// abandoned.
void CStdSecureSession::LogKeyExchangeOutcome()
{
    if (m_wszKeyExchangeOutcome != nullptr)
    {
        LogMessageTextIfEnabled(m_Logger.Get(), m_iKeyExchangeOutcomeLevel, m_wszKeyExchangeOutcome);
        m_wszKeyExchangeOutcome = nullptr;
    }
}

} // namespace tvx

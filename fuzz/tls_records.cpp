// The TLS session fed a hostile record stream as if from its peer: raw bytes in pieces of the
// fuzzer's choosing, and records of any type and body sealed properly under the peer's keys (so
// that the fuzzer reaches past the MAC into alerts, handshake messages and application data),
// interleaved with reads, writes and resets as an owner would make them. Whatever arrives, the
// session never reads or writes outside its buffers, never hands out more than asked, and a
// failed session refuses writes until it is reset.
//
// With bit 1 of the role byte the session starts without keys, as a conversation does: a client
// sends its hello on its first write and takes the server's hello, certificate and key exchange
// from the raw bytes; a server presents a fixed identity (a key made for this target alone) and
// takes the client's hello and key exchange. Sealed records then come under keys it does not have.
//
// Input: a role byte (bit 0: server, bit 1: no keys), then operations, each an operation byte and its
// arguments (16-bit values little-endian):
//   0 raw bytes: length, bytes   1 sealed record: type, length, body   2 the peer's change cipher
//   spec   3 read into a capacity   4 write of a length of pattern bytes   5 read-queue queries
//   6 reset with the keys set again (at most 8 per input; writes stop after 128 KiB in all)
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "FuzzInput.h"
#include "foundation/StickyPtr.h"
#include "security/StdSecureSession.h"
#include "security/TlsServerIdentity.h"
#include "tests/security/TlsTestSupport.h"

namespace
{

// A certificate and RSA key of 1,024 bits made for this target alone (base64 of their DER).
const char* const IDENTITY_CERTIFICATE =
    "MIICBDCCAW2gAwIBAgIUNjr1AGFH0Bwi+9KoESY6ia3HNXwwDQYJKoZIhvcNAQELBQAwFDESMBAGA1UEAwwJMTI3LjAuMC4x"
    "MB4XDTI2MTIxNjA5MDYxNloXDTM2MTIxMzA5MDYxNlowFDESMBAGA1UEAwwJMTI3LjAuMC4xMIGfMA0GCSqGSIb3DQEBAQUA"
    "A4GNADCBiQKBgQDftgkbd/csWZmHKXCzVPtJEDG3IvOwoaNXMc6XkF2H1KWwL8k8LirPV+qAqQTkCbyGYOWcPzdvqLDq7phi"
    "bV32FaHlzGRFpMu8bZA1lpy81Sk7alOWjRGJA/bJxy12VHdsfrhyjgYfNlDx7hm9W9qQQS9LtxYlhC36cLZZvw3XRQIDAQAB"
    "o1MwUTAdBgNVHQ4EFgQUhGCm4wtbWArp6tORxKhES9CpBgEwHwYDVR0jBBgwFoAUhGCm4wtbWArp6tORxKhES9CpBgEwDwYD"
    "VR0TAQH/BAUwAwEB/zANBgkqhkiG9w0BAQsFAAOBgQCwSZ9xqW5Kb6TZKfkfFe93TaVSfXC2WLveZG7s9Gn5HFNWLLZfuUft"
    "PVSvdKT3FADKq2TWb4yaqDFlKhWn15y/TXDo53tOHgMfIYY8XdU1FzslmZTPYCTYOcoD33ciiPpEde4ycdxhIV/Hn4lktMBb"
    "RNMURmnt73ghihmtmHOdSg==";
const char* const IDENTITY_KEY =
    "MIICXAIBAAKBgQDftgkbd/csWZmHKXCzVPtJEDG3IvOwoaNXMc6XkF2H1KWwL8k8LirPV+qAqQTkCbyGYOWcPzdvqLDq7phi"
    "bV32FaHlzGRFpMu8bZA1lpy81Sk7alOWjRGJA/bJxy12VHdsfrhyjgYfNlDx7hm9W9qQQS9LtxYlhC36cLZZvw3XRQIDAQAB"
    "AoGBALOtREFQqDBxwnKhoQgYAD+dhyCdLPa3zDYzJcfrxoNbEryglNMGDZI8/XbaybfR7h5L4v8Mcxz2cyot+ixLxQNpyoHO"
    "7+rfuwOYsrjtAFB/sLJ+XPQY3cUCW05WlMuHbhMlAvnKGZ/fw66jBC1jBU2DLBPrF04I4lBhIpD4cww9AkEA8aoU1k7h3+Qv"
    "nQsruLf6TwE9q3pni4ioWC2C8jkwKo4IZKYgcxbmrkb7GvhS17dlMCg9dudJyF9VYE286y2nswJBAOz7UKe25w+feyvQ1An1"
    "6TaRp5kZv8sRqgTwAFiAYFkDARhdKAaeG4YKzHmPdKVXjOX6VRJ5i+X7VY2tlNT8CScCQFbgVe1VHk5msdc7FNSrDwkn4Qus"
    "TV0UG7DXa6O4e2BQ/yNvtWqqaPNuAQeJDf8OpwnQ7Ye5TgUCgKbGS4wgNZECQGpsJflbSwKaFR9FJaPfej7WRFSd2qKgKSEU"
    "gqM764itr7U4SHxIToXwnYjNoo2J9q1ksQWd7fR23SHF3PuUv6sCQGMqAockTd8z4XjIrd/kHexFWS5YmUxtYS6M24AT/Obs"
    "JNesw5+s+2YvJZq1Fephmyb1hx9AmDvN5spyJ3CVD3o=";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize)
{
    static constexpr int MAX_OPERATIONS = 256;
    static constexpr int MAX_RESETS = 8;
    static constexpr int MAX_WRITTEN = 0x20000;
    int iResets = 0;
    int iWritten = 0;
    static const tvx::test::STestKeys Keys;
    static std::vector<uint8_t> Buffer(0x20000);
    static const std::vector<uint8_t> Pattern(0x10000, 0x5A);

    tvx::fuzz::CFuzzInput Input(pData, uSize);
    static tvx::CTlsServerIdentity* pIdentity = []
    {
        auto* p = new tvx::CTlsServerIdentity();
        p->Set(IDENTITY_CERTIFICATE, IDENTITY_KEY);
        return p;
    }();
    const uint8_t byRole = Input.Byte();
    const bool bServer = (byRole & 1) != 0;
    const bool bKeyed = (byRole & 2) == 0;
    tvx::CStickyPtr<tvx::test::CPipeEnd> Ours(new tvx::test::CPipeEndObject());
    tvx::CStickyPtr<tvx::test::CPipeEnd> Theirs(new tvx::test::CPipeEndObject());
    Theirs->m_pPeer = Ours.Get();
    tvx::CStickyPtr<tvx::CStdSecureSession> Session = tvx::test::MakeSession(Ours.Get(), bServer, nullptr);
    tvx::CStickyPtr<tvx::CStdSecureSession> Peer = tvx::test::MakeSession(Theirs.Get(), !bServer, nullptr);
    Session->SetServerIdentity(pIdentity);
    auto SetKeys = [&]
    {
        if (bKeyed)
        {
            Session->InstallKeys(1, 0x002F, Keys.m_abyClientRandom, Keys.m_abyServerRandom, Keys.m_abyMaster);
        }
        Peer->Reset();
        Peer->InstallKeys(1, 0x002F, Keys.m_abyClientRandom, Keys.m_abyServerRandom, Keys.m_abyMaster);
        Peer->AssumeEstablished();
    };
    SetKeys();
    for (int iOperation = 0; iOperation < MAX_OPERATIONS && !Input.Empty(); ++iOperation)
    {
        switch (Input.Byte() % 7)
        {
            case 0:
            {
                size_t uLength = 0;
                const uint8_t* pBytes = Input.Bytes(Input.Word(), &uLength);
                Ours->m_Inbound.append(reinterpret_cast<const char*>(pBytes), uLength);
                break;
            }
            case 1:
            {
                const uint8_t byType = Input.Byte();
                size_t uLength = 0;
                const uint8_t* pBytes = Input.Bytes(Input.Word(), &uLength);
                Peer->EncryptAndSendRecord(byType, static_cast<int>(uLength), pBytes, nullptr);
                break;
            }
            case 2:
                Ours->m_Inbound += std::string("\x14\x03\x01\x00\x01\x01", 6);
                break;
            case 3:
            {
                const int iCapacity = Input.Word() + 1;
                const int iRead = Session->Receive(Buffer.data(), iCapacity);
                TVX_FUZZ_CHECK(iRead >= 0 && iRead <= iCapacity);
                break;
            }
            case 4:
            {
                // Writes before the handshake is done wait in the session, and a reset wipes all
                // it holds: a bounded total keeps each input quick under the sanitizers.
                const int iLength = std::min<int>(Input.Word(), MAX_WRITTEN - iWritten);
                iWritten += iLength;
                const int iResult = Session->Send(Pattern.data(), iLength, nullptr);
                TVX_FUZZ_CHECK(iResult == iLength || iResult == 0);
                if (Session->GetHandshakeState() == tvx::ethsFailed)
                {
                    TVX_FUZZ_CHECK(Session->Send(Pattern.data(), 1, nullptr) == 0);
                }
                break;
            }
            case 5:
            {
                const int iState = Session->GetReadQueueState();
                TVX_FUZZ_CHECK(iState >= 2 && iState <= 4);
                TVX_FUZZ_CHECK(Session->GetAvailableReadQueueLength() >= 0);
                break;
            }
            default:
                if (++iResets > MAX_RESETS)
                {
                    break;
                }
                Session->Reset();
                TVX_FUZZ_CHECK(Session->GetHandshakeState() == tvx::ethsNotStarted);
                SetKeys();
                break;
        }
        // Nothing the session keeps exceeds what a record can carry beyond the bytes queued.
        TVX_FUZZ_CHECK(Session->GetReadState() >= tvx::etrsHeader &&
                       Session->GetReadState() <= tvx::etrsStopped);
    }
    return 0;
}

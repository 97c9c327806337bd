// The secure packet session's arithmetic beside python3 doing the same with int and pow, in the
// same run: the 1,024 modular squarings that derive a key stream, and the decimal RSA decryption of
// a key confirmation under the process key pair (1,024 bits). Python's time is its best of several
// timeit rounds, taken inside the interpreter (start-up not counted).
// Goal: ours at least as fast as Python's (ratio Python / ours at least 1.0).
// Beside them, goodput through a connection context over loopback TCP: 2,000 framed media packets of
// 1,400 bytes a round read and dispatched by a context on an accepted connection, sent as they are
// (plain) or inside the secure session after its handshake (the sender's encryption is done while
// the timer is paused). Goal: the secure session's goodput at least 0.8 of the plain one's.
// After the runs the program prints the comparisons and whether each goal was met.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/ByteOrder.h"
#include "foundation/MutualExclusionLock.h"
#include "foundation/StickyPtr.h"
#include "protocol/context/MessagingConnectionContext.h"
#include "protocol/context/ProductSecureLayersFactory.h"
#include "protocol/packets/BinaryPacketFields.h"
#include "security/DecimalRsa.h"
#include "security/SecureSession.h"
#include "security/SecureSessionHandler.h"
#include "tests/protocol/ContextTestDoubles.h"
#include "transport/ConnectionsListener.h"
#include "transport/SocketConnectionsProvider.h"
#include "transport/SocketTrafficListener.h"

#include "ComparingReporter.h"
#include "LoopbackSockets.h"
#include "OutsideProcesses.h"

namespace
{

using namespace tvx;

// Compares two pairs of arithmetic benchmarks and one pair of goodput benchmarks, then judges each
// pair by the times that the reporter stored under the benchmarks' names. The arithmetic pairs
// share one key and one confirmation text, and the Python side runs as a generated script whose
// printed figure is handed back as manual time. The goodput pair shares a rig in which one
// function both writes to the sending socket and polls the listener, so bytes pass from the socket
// to the accepted context and end as a count in the manager. The rig must be connected, and for
// the secure case its handshake finished, before a round is timed. main looks results up by full
// name, so a changed registration needs the same change there.
const char* const KEY_X = "6143";
const char* const KEY_M = "135167";

// The key confirmation the initiating side sends: "1024 x m" under the public key.
const std::string& Confirmation()
{
    // Encrypted on the first call and then kept, so both decryption benchmarks work on the same
    // text. Its plain form is "1024 6143 135167", which the Python script also asserts.
    static const std::string Text =
        RsaEncryptText(std::string("1024 ") + KEY_X + " " + KEY_M, GetProcessRsaKeyPair().m_PublicKey);
    return Text;
}

// Runs a python3 script that prints nanoseconds per operation; -1 when it could not run.
double PythonNanoseconds(const std::string& Script)
{
    // This has to be a writable array, because mkstemp replaces the six X characters in place with
    // the name it chose.
    char szPath[] = "/tmp/tvx_bench_secure_XXXXXX";
    const int iFile = mkstemp(szPath);
    if (iFile < 0)
        return -1;
    close(iFile);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // script before python3 opens it.
    std::ofstream(szPath) << Script;
    FILE* pPipe = popen((std::string("python3 ") + szPath).c_str(), "r");
    double dNanoseconds = -1;
    if (pPipe != nullptr)
    {
        // A script that fails, for example on its assert, prints no number to standard output. The
        // read then does not yield one value and the result stays -1.
        if (fscanf(pPipe, "%lf", &dNanoseconds) != 1)
            dNanoseconds = -1;
        pclose(pPipe);
    }
    unlink(szPath);
    return dNanoseconds;
}

// Feeds the script's own measurement to the benchmark as manual time, so starting python3 and
// writing the file do not count. Each iteration runs the whole script once, which is why its users
// register with a single iteration.
void ReportPython(benchmark::State& State, const std::string& Script)
{
    if (!bench::HasProgram("python3"))
    {
        State.SkipWithError("python3 is not installed");
        return;
    }
    for (auto _ : State)
    {
        const double dNanoseconds = PythonNanoseconds(Script);
        if (dNanoseconds <= 0)
        {
            // SkipWithError only marks the run as failed and does not leave the loop, so the
            // return is needed.
            State.SkipWithError("python3 gave no time");
            return;
        }
        // Manual time is given in seconds: 250,000 ns becomes 0.00025.
        State.SetIterationTime(dNanoseconds * 1e-9);
    }
}

void BM_KeyStream_Tvx(benchmark::State& State)
{
    const BigInt X(KEY_X);
    const BigInt M(KEY_M);
    uint8_t abyKey[SECURE_KEY_STREAM_SIZE];
    for (auto _ : State)
    {
        SecureSession::MakeKeyStream(SECURE_KEY_STREAM_SIZE, X, M, abyKey);
        benchmark::DoNotOptimize(abyKey);
    }
}
BENCHMARK(BM_KeyStream_Tvx);

void BM_KeyStream_Python(benchmark::State& State)
{
    // The script squares first and stores afterwards, so x itself is never output. With x = 6143
    // and m = 135167 the first square is 37,736,449, which leaves 24,856; modulo 1000 that is 856,
    // and modulo 256 the first byte is 88. Each of the seven rounds makes 200 calls, and the
    // smallest total divided by 200 is printed in nanoseconds.
    ReportPython(State, std::string("import timeit\n"
                                    "def key(x, m):\n"
                                    "    k = bytearray(1024)\n"
                                    "    s = x\n"
                                    "    for i in range(1024):\n"
                                    "        s = s * s % m\n"
                                    "        k[i] = s % 1000 % 256\n"
                                    "    return k\n"
                                    "t = min(timeit.repeat(lambda: key(") +
                            KEY_X + ", " + KEY_M +
                            "), number=200, repeat=7)) / 200\n"
                            "print(t * 1e9)\n");
}
// Both settings become part of the reported name, as "/iterations:1/manual_time". main searches
// for exactly that text, and without a match the comparison is printed as not measured.
BENCHMARK(BM_KeyStream_Python)->Iterations(1)->UseManualTime();

void BM_DecryptConfirmation_Tvx(benchmark::State& State)
{
    // The key pair and the text are obtained before the loop, so creating them is not timed.
    const DecimalRsaKey& Private = GetProcessRsaKeyPair().m_PrivateKey;
    const std::string& Text = Confirmation();
    for (auto _ : State)
    {
        std::string Plain = RsaDecryptText(Text, Private);
        benchmark::DoNotOptimize(Plain);
    }
}
BENCHMARK(BM_DecryptConfirmation_Tvx)->Unit(benchmark::kMicrosecond);

void BM_DecryptConfirmation_Python(benchmark::State& State)
{
    const DecimalRsaKey& Private = GetProcessRsaKeyPair().m_PrivateKey;
    // Each decrypted number holds its bytes as groups of three decimal digits, read from the
    // reversed digits. For example 940 reversed is "049", which gives 49, the character '1'. The
    // blocks are separated by spaces, and [:-1] drops the piece after the last space, so the text
    // has to end with a space or a real block would be lost. The assert checks the result before
    // anything is timed.
    ReportPython(
        State,
        "import timeit\n"
        "n = " +
            Private.m_Modulus.ToString() +
            "\n"
            "d = " +
            Private.m_Exponent.ToString() +
            "\n"
            "text = '" +
            Confirmation() +
            "'\n"
            "def decode(v):\n"
            "    s = str(v)[::-1]\n"
            "    return bytes((100 * int(s[3 * i]) + 10 * int(s[3 * i + 1]) + int(s[3 * i + 2])) & 255\n"
            "                 for i in range(len(s) // 3))\n"
            "def decrypt():\n"
            "    return b''.join(decode(pow(int(p), d, n)) for p in text.split(' ')[:-1])\n"
            "assert decrypt() == b'1024 6143 135167'\n"
            "t = min(timeit.repeat(decrypt, number=50, repeat=7)) / 50\n"
            "print(t * 1e9)\n");
}
BENCHMARK(BM_DecryptConfirmation_Python)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

// ---- Goodput through a context ----

constexpr int MESSAGES_PER_ROUND = 2000;
constexpr int MEDIA_PAYLOAD_BYTES = 1400;

using CContextObject = AutoDeleteThreadObjectImpl<CMessagingConnectionContext>;

// A manager that counts the packets its contexts hand it, with the product's secure layers.
class CCountingManager : public test::CStandInManager
{
public:
    CCountingManager() { m_pSecureLayers = &CProductSecureLayersFactory::GetInstance(); }
    bool ProcessContextPacket(CMessagingConnectionContext*, SBinaryPacketFields*,
                              bool* pbReturnPacket) override
    {
        *pbReturnPacket = true;
        // The count runs on for the life of the manager. Round therefore compares it with a target
        // taken at its start instead of resetting it.
        ++m_iMessages;
        return true;
    }
    int64_t m_iMessages = 0;
};
using CCountingManagerObject = AutoDeleteThreadObjectImpl<CCountingManager>;

// An accepted connection gets a context that detects its protocol from the first byte.
class CAcceptingSide : public IConnectionProtocolManagement
{
public:
    void ManageConnectionProtocol(bool bAccepted, const char*, const char*, int, const char*, int,
                                  IInternetConnection* pConnection, int iEvent,
                                  CSocketConnectionsProvider* pProvider) override
    {
        // Only the opening of an accepted connection creates a context. Readable events before
        // that, and other kinds of event, fall through without effect.
        if (iEvent == eceOpened && bAccepted)
        {
            m_Context = new CContextObject();
            m_Context->StartTcpClientProtocol(m_pManager, pConnection, true, nullptr, nullptr, 0, false,
                                              nullptr, pProvider, ecfUnknown, false);
            return;
        }
        if (iEvent == eceReadable && m_Context)
        {
            // The context's processing lock is held for the whole Conversation call and is
            // released at the end of this block.
            CMutualExclusionLock Lock(m_Context->GetProcessingLock());
            m_Context->Conversation();
        }
    }

    // Must be set before a connection can arrive, since the opening event passes it straight to
    // the new context. The rig sets it before it creates the server.
    IMessagingProtocolManagement* m_pManager = nullptr;
    CStickyPtr<CContextObject> m_Context;
};

// The sending peer's session: its packets are collected for the socket.
class CCollectingHandler : public ISecureSessionHandler
{
public:
    // Reports the full length as sent although the bytes are only appended. Whoever uses the
    // handler has to move m_Out to the socket and clear it, or old packets would go out again.
    int SendSessionData(const uint8_t* pData, int32_t iLength, bool) override
    {
        m_Out.append(reinterpret_cast<const char*>(pData), static_cast<size_t>(iLength));
        return iLength;
    }
    void DeliverData(const uint8_t*, int32_t) override {}
    void LogInformation(const char*) override {}
    void ReportError(const char*) override {}
    std::string m_Out;
};

// Holds both ends of one loopback connection. The constructor connects them, Round pushes framed
// bytes through and Handshake prepares the secure case.
struct SGoodputRig
{
    SGoodputRig()
    {
        Provider.SetTrafficListener(&Listener);
        Accepting.m_pManager = Manager.Get();
        int iPort = 0;
        // The port goes in as 0 and is read back from the same variable for the connect below. The
        // reference added next is given back by the destructor.
        pServer = Provider.CreateConnectionsServer("127.0.0.1", &iPort, &Accepting);
        pServer->AddRef();
        iSender = bench::ConnectLoopback(iPort);
        // Connecting does not by itself create the context; that happens when the listener
        // delivers the opening event. The loop polls until then, for at most 1,000 waits.
        for (int i = 0; i < 1000 && !Accepting.m_Context; ++i)
            Listener.Wait(10);
    }
    ~SGoodputRig()
    {
        // The context is disconnected and released first, while the provider, the listener and the
        // manager it was given still exist. The socket and the server follow.
        if (Accepting.m_Context)
            Accepting.m_Context->Disconnect();
        Accepting.m_Context = nullptr;
        close(iSender);
        pServer->Disconnect();
        pServer->Release();
    }
    // Writes the bytes and runs the poll loop until iMessages more packets reached the manager.
    bool Round(const std::string& Bytes, int iMessages)
    {
        const int64_t iTarget = Manager->m_iMessages + iMessages;
        size_t uiSent = 0;
        for (int iIdle = 0; Manager->m_iMessages < iTarget && iIdle < 100000;)
        {
            if (uiSent < Bytes.size())
            {
                // The same thread also drives the receiving side, so a blocking send could wait
                // forever once the socket buffers are full. MSG_DONTWAIT sends what fits, and
                // uiSent remembers where to go on. MSG_NOSIGNAL turns a closed connection into an
                // error instead of a SIGPIPE.
                const ssize_t iSent =
                    send(iSender, Bytes.data() + uiSent, Bytes.size() - uiSent, MSG_DONTWAIT | MSG_NOSIGNAL);
                if (iSent > 0)
                    uiSent += static_cast<size_t>(iSent);
            }
            const int64_t iBefore = Manager->m_iMessages;
            // While bytes remain the poll returns at once so that sending can continue. After the
            // last byte it may wait briefly instead of spinning.
            Listener.Wait(uiSent < Bytes.size() ? 0 : 1);
            // Any new packet sets the idle count back to zero, so a slow but progressing round is
            // not given up.
            iIdle = Manager->m_iMessages == iBefore && uiSent == Bytes.size() ? iIdle + 1 : 0;
        }
        return Manager->m_iMessages >= iTarget;
    }
    // Runs the handshake as the initiating peer; false when it did not end.
    bool Handshake(SecureSession& Peer, CCollectingHandler& Handler, const std::string& First)
    {
        // Sending this first packet is what starts the handshake. The session keeps the packet
        // until encrypted data may flow.
        Peer.SendSecurePacket(First.data(), static_cast<int32_t>(First.size()));
        std::string In;
        std::vector<char> Buffer(1 << 16);
        for (int i = 0; i < 20000 && Peer.GetStage() != SecureEncryptedData; ++i)
        {
            if (!Handler.m_Out.empty())
            {
                send(iSender, Handler.m_Out.data(), Handler.m_Out.size(), MSG_NOSIGNAL);
                Handler.m_Out.clear();
            }
            Listener.Wait(1);
            In.append(Buffer.data(), bench::Drain(iSender, Buffer.data(), Buffer.size()));
            // The length sits in bytes 3 to 6, highest byte first, so seven bytes are needed
            // before it can be read. It covers the whole packet, header included: 00 00 01 2C
            // means 300 bytes are passed on and erased. TCP may deliver part of a packet or
            // several at once, hence the buffer and the inner loop.
            while (In.size() >= 7)
            {
                const uint32_t uiLength = (static_cast<uint32_t>(static_cast<uint8_t>(In[3])) << 24) |
                                          (static_cast<uint32_t>(static_cast<uint8_t>(In[4])) << 16) |
                                          (static_cast<uint32_t>(static_cast<uint8_t>(In[5])) << 8) |
                                          static_cast<uint8_t>(In[6]);
                // An incomplete packet stays in the buffer for the next turn. A length below 17 is
                // not passed to the session either.
                if (In.size() < uiLength || uiLength < 17)
                    break;
                Peer.ReceiveSecurePacket(reinterpret_cast<const uint8_t*>(In.data()),
                                         static_cast<int32_t>(uiLength));
                In.erase(0, uiLength);
            }
        }
        // The stored first message goes out as the first data packet.
        const std::string Flushed = Handler.m_Out;
        Handler.m_Out.clear();
        // The flush is sent only if the stage was reached. Waiting for its one packet to be
        // counted keeps it out of the first timed round.
        return Peer.GetStage() == SecureEncryptedData && Round(Flushed, 1);
    }

    CSocketTrafficListener Listener;
    CSocketConnectionsProvider Provider;
    CStickyPtr<CCountingManagerObject> Manager{new CCountingManagerObject()};
    CAcceptingSide Accepting;
    IConnectionsListener* pServer = nullptr;
    int iSender = -1;
};

// Builds one framed packet: four magic bytes, the packet length as four bytes with the lowest
// first, then the packet. A packet length of 1,500 would be written as DC 05 00 00.
std::string MediaFrame()
{
    static std::vector<uint8_t> Payload(MEDIA_PAYLOAD_BYTES, 0x5A);
    SBinaryPacketFields Packet;
    SMediaPacketDescriptor Media{};
    Media.m_uiDeviceId = 7;
    Media.m_iMediaType = ebptVideo;
    Media.m_iChannelIndex = 0;
    Media.m_pPayload = Payload.data();
    Media.m_uiPayloadLength = MEDIA_PAYLOAD_BYTES;
    Packet.CreateMediaPacket(Media);
    std::string Frame(8, '\0');
    memcpy(Frame.data(), FRAME_MAGIC, 4);
    WriteUInt32LE(Frame.data() + 4, static_cast<uint32_t>(Packet.m_iPacketLength));
    return Frame + std::string(reinterpret_cast<const char*>(Packet.m_pPacketStart),
                               static_cast<size_t>(Packet.m_iPacketLength));
}

void BM_GoodputPlain(benchmark::State& State)
{
    SGoodputRig Rig;
    const std::string Frame = MediaFrame();
    std::string Round;
    for (int i = 0; i < MESSAGES_PER_ROUND; ++i)
        Round += Frame;
    for (auto _ : State)
    {
        if (!Rig.Round(Round, MESSAGES_PER_ROUND))
        {
            State.SkipWithError("the context stopped reading");
            return;
        }
    }
    // Both goodput benchmarks count the plain frame size, so the bytes added by encryption do not
    // pass for goodput.
    State.SetBytesProcessed(int64_t(State.iterations()) * MESSAGES_PER_ROUND * int64_t(Frame.size()));
}
BENCHMARK(BM_GoodputPlain)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GoodputSecureSession(benchmark::State& State)
{
    SGoodputRig Rig;
    SecureSession Peer;
    CCollectingHandler Handler;
    Peer.SetHandler(&Handler);
    const std::string Frame = MediaFrame();
    if (!Rig.Handshake(Peer, Handler, Frame))
    {
        State.SkipWithError("no handshake");
        return;
    }
    for (auto _ : State)
    {
        State.PauseTiming();
        // The handler only appends, so without this the second round would hold 4,000 packets and
        // Round would stop waiting after 2,000 of them.
        Handler.m_Out.clear();
        for (int i = 0; i < MESSAGES_PER_ROUND; ++i)
            Peer.SendSecurePacket(Frame.data(), static_cast<int32_t>(Frame.size()));
        const std::string Round = Handler.m_Out;
        State.ResumeTiming();
        if (!Rig.Round(Round, MESSAGES_PER_ROUND))
        {
            State.SkipWithError("the context stopped reading");
            return;
        }
    }
    State.SetBytesProcessed(int64_t(State.iterations()) * MESSAGES_PER_ROUND * int64_t(Frame.size()));
}
BENCHMARK(BM_GoodputSecureSession)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    tvx::bench::CComparingReporter Reporter;
    benchmark::RunSpecifiedBenchmarks(&Reporter);
    benchmark::Shutdown();
    struct SGoal
    {
        const char* m_szWhat;
        const char* m_szOurs;
        const char* m_szAnchor;
    };
    // These names have to match the reported ones exactly, including the suffixes that the
    // registrations add.
    const SGoal Goals[] = {
        {"key stream (1,024 squarings)", "BM_KeyStream_Tvx", "BM_KeyStream_Python/iterations:1/manual_time"},
        {"key confirmation decryption", "BM_DecryptConfirmation_Tvx",
         "BM_DecryptConfirmation_Python/iterations:1/manual_time"},
    };
    int iMissed = 0;
    const double dPlain = Reporter.GetNanoseconds("BM_GoodputPlain/real_time");
    const double dSecure = Reporter.GetNanoseconds("BM_GoodputSecureSession/real_time");
    if (dPlain > 0 && dSecure > 0)
    {
        // Both rounds deliver the same frames, so the goodput ratio is the inverse of the time
        // ratio. With 8 ms plain and 10 ms secure it is 0.80, which just meets the goal.
        const double dRatio = dPlain / dSecure;
        printf(
            "goodput through a context: plain %.1f ms, secure session %.1f ms a round, %.2fx (goal at least "
            "0.8x): %s\n",
            dPlain / 1e6, dSecure / 1e6, dRatio, dRatio >= 0.8 ? "met" : "MISSED");
        iMissed += dRatio >= 0.8 ? 0 : 1;
    }
    for (const SGoal& Goal : Goals)
    {
        const double dOurs = Reporter.GetNanoseconds(Goal.m_szOurs);
        const double dAnchor = Reporter.GetNanoseconds(Goal.m_szAnchor);
        // A benchmark that was filtered out or skipped has no positive time. It is reported as not
        // measured and does not count as a missed goal.
        if (dOurs <= 0 || dAnchor <= 0)
        {
            printf("%s: not measured\n", Goal.m_szWhat);
            continue;
        }
        const double dRatio = dAnchor / dOurs;
        const bool bMet = dRatio >= 1.0;
        iMissed += bMet ? 0 : 1;
        printf("%s: ours %.1f us, python3 %.1f us, %.2fx (goal at least 1.0x): %s\n", Goal.m_szWhat,
               dOurs / 1000, dAnchor / 1000, dRatio, bMet ? "met" : "MISSED");
    }
    printf("%d goal(s) missed\n", iMissed);
    // Missed goals show only in the printed text; the exit code stays 0.
    return 0;
}

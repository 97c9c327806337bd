// The secure connection fed a hostile byte stream as if from its peer, in pieces of the fuzzer's
// choosing, interleaved with reads, writes (which start the handshake from this side) and resets
// as the connection context would make them. Whatever arrives, the connection never reads or
// writes outside its buffers, never hands out more than it decoded, and a failed connection
// refuses writes until it is reset.
//
// Input: operations, each an operation byte and its arguments (16-bit values are little-endian):
//   0 raw bytes: length, bytes (one receive's worth)   1 read into a capacity
//   2 write of a length of pattern bytes   3 read-queue state and lengths   4 reconnect (reset)
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "FuzzInput.h"
#include "foundation/AutoDeleteSimpleObjectImpl.h"
#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/BufferedConnectionReader.h"
#include "foundation/StickyPtr.h"
#include "security/SecureInternetConnection.h"
#include "tests/foundation/ScriptedConnection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize)
{
    static constexpr int MAX_OPERATIONS = 256;

    tvx::fuzz::CFuzzInput Input(pData, uSize);
    tvx::CStickyPtr<tvx::CScriptedConnection> pInner(new tvx::CScriptedConnectionObject());
    auto pReader =
        std::make_unique<tvx::CBufferedConnectionReader>(pInner.Get(), tvx::DEFAULT_READER_BUFFER_SIZE);
    tvx::CStickyPtr<tvx::CSecureInternetConnection> pConnection(
        new tvx::AutoDeleteThreadObjectImpl<tvx::CSecureInternetConnection>());
    pConnection->SetConnection(pInner.Get(), pReader.get());
    static std::vector<uint8_t> Buffer(0x20000);
    static const std::vector<uint8_t> Pattern(0x20000, 0x5A);
    for (int iOperation = 0; iOperation < MAX_OPERATIONS && !Input.Empty(); ++iOperation)
    {
        switch (Input.Byte() % 5)
        {
            case 0:
            {
                size_t uLength = 0;
                const uint8_t* pBytes = Input.Bytes(Input.Word(), &uLength);
                pInner->Add(std::string(reinterpret_cast<const char*>(pBytes), uLength));
                break;
            }
            case 1:
            {
                const int iCapacity = Input.Word() + 1;
                const int iAvailable = pConnection->GetAvailableReadQueueLength();
                const int iRead = pConnection->Receive(Buffer.data(), iCapacity);
                TVX_FUZZ_CHECK(iRead >= 0 && iRead <= iCapacity);
                TVX_FUZZ_CHECK(iAvailable == 0 || iRead <= iAvailable);
                break;
            }
            case 2:
            {
                const int iLength = Input.Word() * 2;
                const int iResult = pConnection->Send(Pattern.data(), iLength, nullptr);
                TVX_FUZZ_CHECK(iResult == iLength || iResult == -1);
                if (pConnection->IsFailed())
                {
                    TVX_FUZZ_CHECK(pConnection->Send(Pattern.data(), 1, nullptr) == -1);
                }
                break;
            }
            case 3:
            {
                const int iState = pConnection->GetReadQueueState();
                TVX_FUZZ_CHECK(iState >= 2 && iState <= 4);
                TVX_FUZZ_CHECK(pConnection->GetAvailableReadQueueLength() <= 0x20000);
                break;
            }
            default:
                pConnection->Reconnect();
                TVX_FUZZ_CHECK(!pConnection->IsFailed());
                break;
        }
    }
    return 0;
}

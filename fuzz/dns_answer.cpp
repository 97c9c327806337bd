// DNS and NetBIOS answers as they come back to the resolver (after their id and sender were
// accepted), the name readers on their own, and hosts-file text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "transport/HostAddressResolution.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize)
{
    if (uSize < 1 || uSize > 4096)
    {
        return 0;
    }
    const uint8_t bySelector = pData[0];
    // Exactly the datagram's bytes, so any read past them is caught.
    const std::vector<uint8_t> Datagram(pData + 1, pData + uSize);
    const int iLength = static_cast<int>(Datagram.size());
    switch (bySelector % 3)
    {
        case 0:
        case 1:
        {
            uint32_t uiAddress = 0;
            tvx::CHostAddressResolution::ExamineAnswer(Datagram.data(), iLength, bySelector % 3 == 1,
                                                       &uiAddress);
            // Names at any offset, as a pointer inside an answer may lead anywhere.
            const int iOffset = iLength > 0 ? (bySelector >> 2) % (iLength + 1) : 0;
            std::string sName;
            const int iTaken =
                tvx::CHostAddressResolution::ReadDnsName(Datagram.data(), iLength, iOffset, &sName);
            TVX_FUZZ_CHECK(iTaken == -1 || (iTaken > 0 && iTaken <= iLength - iOffset));
            std::string sNetBiosName;
            const int iNetBiosTaken = tvx::CHostAddressResolution::ReadNetBiosName(Datagram.data(), iLength,
                                                                                   iOffset, &sNetBiosName);
            TVX_FUZZ_CHECK(iNetBiosTaken == -1 || (iNetBiosTaken > 0 && iNetBiosTaken <= iLength - iOffset));
            break;
        }
        default:
        {
            const std::string Text(Datagram.begin(), Datagram.end());
            std::string sAddress;
            tvx::CHostAddressResolution::FindHostInHostsText(Text, "server", &sAddress);
            tvx::CHostAddressResolution::FindHostInHostsText(Text, "", &sAddress);
            break;
        }
    }
    return 0;
}

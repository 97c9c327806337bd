/*
 * Resolves a host name to an IPv4 address without blocking for the answer. Resolve tries dotted
 * text, the last resolved name and the hosts file in that order, then sends queries: by DNS for a
 * name with a dot, by NetBIOS broadcast for one without. Each query sent is recorded as pending,
 * and ParsePacket accepts a datagram only if it matches such a record; the first usable address is
 * cached and passed to the handler. All this state is guarded by m_Lock, while listeners are
 * closed and the handler is called with the lock released.
 */
#include "transport/HostAddressResolution.h"

#include <atomic>
#include <cstring>

#include "foundation/AutoDeleteThreadObjectImpl.h"
#include "foundation/ByteOrder.h"
#include "foundation/MutualExclusionLock.h"
#include "foundation/Randomizer.h"
#include "foundation/ReturnablePacket.h"
#include "foundation/StateScope.h"
#include "transport/AddressResolutionHandler.h"
#include "transport/DatagramsListener.h"
#include "transport/NetworkConnectionsProvider.h"
#include "transport/NetworkInterfaces.h"
#include "transport/PacketsSender.h"
#include "transport/net/NameServiceFiles.h"
#include "transport/net/Socket.h"

namespace tvx
{

namespace
{

constexpr int HEADER_BYTES = 12;
constexpr uint16_t DNS_FLAGS = 0x0100;
// The DNS flag is recursion desired; the NetBIOS flags add the broadcast bit, 0x0010.
constexpr uint16_t NETBIOS_FLAGS = 0x0110;
constexpr uint16_t TYPE_A = 1;
constexpr uint16_t TYPE_NB = 32;
constexpr uint16_t CLASS_IN = 1;
constexpr int NETBIOS_NAME_BYTES = 16;
constexpr int MAXIMUM_LABEL_BYTES = 63;
constexpr int MAXIMUM_SCOPE_CHARACTERS = 64;
constexpr int MAXIMUM_SCOPE_LABELS = 10;

// The ports are shared by all resolvers of the process and are atomic because no object's lock
// covers them. A pending query remembers the port it went to.
std::atomic<int> g_iDnsServerPort{CHostAddressResolution::DEFAULT_DNS_PORT};
std::atomic<int> g_iNetBiosPort{CHostAddressResolution::DEFAULT_NETBIOS_PORT};

// Writes the 12-byte header that DNS and NetBIOS share: id, flags, a question count of 1 and three
// zero counts for the other sections. The buffer must have room for it.
void WriteHeader(uint8_t* pBuffer, uint16_t uiTransactionId, uint16_t uiFlags)
{
    WriteUInt16BE(pBuffer, uiTransactionId);
    WriteUInt16BE(pBuffer + 2, uiFlags);
    WriteUInt16BE(pBuffer + 4, 1);
    memset(pBuffer + 6, 0, 6);
}

uint16_t NewTransactionId()
{
    // Two 15-bit draws of the strong generator make the 16 bits of the id.
    IRandomizer* pRandom = CRandomizer::GetActiveRandomizer();
    // Only the low byte of each draw is used: bytes 0x12 and 0x34 make the id 0x1234.
    const uint32_t uiHigh = static_cast<uint32_t>(pRandom->Random()) & 0xFF;
    const uint32_t uiLow = static_cast<uint32_t>(pRandom->Random()) & 0xFF;
    return static_cast<uint16_t>((uiHigh << 8) | uiLow);
}

bool IsDottedAddress(const char* szText, uint32_t* puiAddress)
{
    return szText && *szText && ParseIPv4Address(szText, puiAddress);
}

// Reads a name of labels with compression pointers. With bNetBios the first label is the encoded
// NetBIOS name and the others its scope.
int ReadName(const uint8_t* pData, int iLength, int iOffset, std::string* pName, bool bNetBios)
{
    if (!pData || iOffset < 0 || iOffset >= iLength)
        return -1;
    std::string Name;
    int iPosition = iOffset;
    // The return value is the number of bytes the name takes at iOffset, not the bytes visited
    // through pointers. It is therefore fixed at the first pointer and left alone afterwards. A
    // label "www" at offset 12 followed by a pointer gives 4 + 2 = 6, wherever the pointer leads.
    int iConsumed = -1;
    int iPointers = 0;
    int iLabels = 0;
    while (true)
    {
        if (iPosition >= iLength)
            return -1;
        const uint8_t uiByte = pData[iPosition];
        if (uiByte == 0 && bNetBios && iLabels == 0)
            return -1; // the encoded NetBIOS name comes first and is never empty
        if (uiByte == 0)
        {
            if (iConsumed < 0)
                iConsumed = iPosition + 1 - iOffset;
            break;
        }
        if (uiByte >= 192)
        {
            // A pointer takes two bytes, so the second must lie inside the data. Counting the
            // pointers ends a chain that loops back on itself, which would otherwise never finish.
            if (iPosition + 1 >= iLength || ++iPointers > CHostAddressResolution::MAXIMUM_NAME_POINTERS)
                return -1;
            // The low 14 bits are an offset from the start of the message: the bytes 0xC0 0x0C
            // point to 12, just after the header.
            const int iTarget = ((uiByte & 0x3F) << 8) | pData[iPosition + 1];
            if (iConsumed < 0)
                iConsumed = iPosition + 2 - iOffset;
            if (iTarget >= iLength)
                return -1;
            iPosition = iTarget;
            continue;
        }
        if (uiByte > MAXIMUM_LABEL_BYTES)
            return -1; // the reserved label kinds 64 to 191
        const int iLabelLength = uiByte;
        // A label may end exactly at the end of the data, but the next pass then finds no closing
        // byte and fails, so an unterminated name is never accepted.
        if (iPosition + 1 + iLabelLength > iLength)
            return -1;
        const char* pLabel = reinterpret_cast<const char*>(pData + iPosition + 1);
        if (bNetBios && iLabels == 0)
        {
            // Pairs of 'A' to 'P' carry the high and low halves of each byte.
            if (iLabelLength % 2 != 0)
                return -1;
            std::string Decoded;
            for (int i = 0; i + 1 < iLabelLength && static_cast<int>(Decoded.size()) < NETBIOS_NAME_BYTES;
                 i += 2)
            {
                // For example "EG" gives 4 and 6, which make 0x46, the letter F.
                const char cHigh = pLabel[i], cLow = pLabel[i + 1];
                if (cHigh < 'A' || cHigh > 'P' || cLow < 'A' || cLow > 'P')
                    return -1;
                Decoded.push_back(static_cast<char>(((cHigh - 'A') << 4) | (cLow - 'A')));
            }
            // Only a full name of 16 bytes loses its suffix and padding; a shorter one is kept as
            // decoded.
            if (static_cast<int>(Decoded.size()) == NETBIOS_NAME_BYTES)
            {
                Decoded.resize(NETBIOS_NAME_BYTES - 1); // the 16th byte is the suffix
                while (!Decoded.empty() && Decoded.back() == ' ')
                    Decoded.pop_back();
            }
            Name = Decoded;
        }
        else
        {
            // For NetBIOS the dot is added even when the decoded name is empty after trimming, so
            // that a scope cannot be mistaken for the name.
            if (!Name.empty() || (bNetBios && iLabels > 0))
                Name.push_back('.');
            Name.append(pLabel, static_cast<size_t>(iLabelLength));
            if (bNetBios && (iLabels >= MAXIMUM_SCOPE_LABELS ||
                             static_cast<int>(Name.size()) > NETBIOS_NAME_BYTES + MAXIMUM_SCOPE_CHARACTERS))
                return -1;
            if (static_cast<int>(Name.size()) > CHostAddressResolution::MAXIMUM_NAME_CHARACTERS)
                return -1;
        }
        ++iLabels;
        iPosition += 1 + iLabelLength;
    }
    // The caller's string is written only on success; each error return leaves it as it was.
    if (pName)
        *pName = Name;
    return iConsumed;
}

} // namespace

CHostAddressResolution::CHostAddressResolution() = default;

CHostAddressResolution::~CHostAddressResolution()
{
    DropListener();
}

// The wrapper is built without arguments, so the setters fill in the requester, provider, address
// and interface before the pointer is given out.
CHostAddressResolution* CHostAddressResolution::Create(int32_t iRequesterKind,
                                                       INetworkConnectionsProvider* pProvider,
                                                       const char* szLocalAddress,
                                                       const wchar_t* wszInterfaceName)
{
    auto* pResolver = new AutoDeleteThreadObjectImpl<CHostAddressResolution>();
    pResolver->SetRequesterKind(iRequesterKind);
    pResolver->SetProvider(pProvider);
    pResolver->SetLocalAddress(szLocalAddress);
    pResolver->SetInterfaceName(wszInterfaceName);
    return pResolver;
}

void CHostAddressResolution::SetDnsServerPort(int iPort)
{
    g_iDnsServerPort = iPort;
}

int CHostAddressResolution::GetDnsServerPort()
{
    return g_iDnsServerPort;
}

void CHostAddressResolution::SetNetBiosPort(int iPort)
{
    g_iNetBiosPort = iPort;
}

int CHostAddressResolution::GetNetBiosPort()
{
    return g_iNetBiosPort;
}

void CHostAddressResolution::SetLocalAddress(const char* szAddress)
{
    CMutualExclusionLock Lock(m_Lock);
    m_LocalAddress = szAddress ? szAddress : "";
}

void CHostAddressResolution::SetInterfaceName(const wchar_t* wszName)
{
    CMutualExclusionLock Lock(m_Lock);
    m_InterfaceName = wszName ? wszName : L"";
}

void CHostAddressResolution::SetRequesterKind(int32_t iKind)
{
    CMutualExclusionLock Lock(m_Lock);
    m_iRequesterKind = iKind;
}

void CHostAddressResolution::SetProvider(INetworkConnectionsProvider* pProvider)
{
    CMutualExclusionLock Lock(m_Lock);
    m_pProvider = pProvider;
}

// The interval in which LookUp repeats the last unresolved state for the same name instead of
// sending new queries.
void CHostAddressResolution::SetRequeryInterval(uint64_t uiMicroseconds)
{
    CMutualExclusionLock Lock(m_Lock);
    m_uiRequeryMicroseconds = uiMicroseconds;
}

int32_t CHostAddressResolution::GetResult()
{
    CMutualExclusionLock Lock(m_Lock);
    return m_iResult;
}

std::string CHostAddressResolution::GetResolvedAddressText()
{
    CMutualExclusionLock Lock(m_Lock);
    return m_ResolvedAddressText;
}

int32_t CHostAddressResolution::GetRequesterKind()
{
    CMutualExclusionLock Lock(m_Lock);
    return m_iRequesterKind;
}

// Counts from the last lookup that got as far as sending queries; LookUp answers from the cache or
// the hosts file without restarting the stopwatch.
uint64_t CHostAddressResolution::GetLookupElapsedMicroseconds()
{
    CMutualExclusionLock Lock(m_Lock);
    return m_LookupStopwatch.GetElapsedMicroseconds();
}

// The listener is taken out under the lock but closed after it, so that Disconnect never runs with
// m_Lock held. Callers must have released the lock as well.
void CHostAddressResolution::DropListener()
{
    CStickyPtr<IPacketsReceiver> Listener;
    {
        CMutualExclusionLock Lock(m_Lock);
        Listener = std::move(m_Listener);
    }
    if (Listener)
        Listener->Disconnect();
}

// Gives the cached network answer without starting a lookup. The name must equal the cached one
// exactly, including case. Dotted addresses and hosts file hits are not found here, because they
// never enter this cache.
bool CHostAddressResolution::GetAnswerFor(const char* szHost, uint32_t* puiAddress, std::string* pText)
{
    CMutualExclusionLock Lock(m_Lock);
    if (m_iResult != erResolved || !szHost || m_LastHostName.empty() || m_LastHostName != szHost)
        return false;
    // Fifteen characters for the longest dotted address and the closing zero.
    char szText[16];
    if (puiAddress)
        *puiAddress = m_uiAddress;
    if (pText)
        *pText = FormatIPv4Address(m_uiAddress, szText, sizeof(szText)) ? szText : "";
    return true;
}

void CHostAddressResolution::Disconnect()
{
    {
        CMutualExclusionLock Lock(m_Lock);
        m_pHandler = nullptr;
        m_PendingQueries.clear();
        // A lookup cut short is asked afresh next time; a resolved name stays cached.
        if (m_iResult != erResolved)
        {
            // Without this, a new Resolve of the same name within the requery interval would
            // return the old waiting state and send nothing, although the pending queries are
            // gone.
            m_LastHostName.clear();
            m_iResult = erNothingYet;
        }
    }
    DropListener();
}

// Returns true when the address is known at once; the handler is then not called by this request.
// False means either that queries are under way or that they could not be sent, which GetResult
// tells apart. The lock is held throughout, and the helpers below rely on that.
bool CHostAddressResolution::Resolve(const char* szHost, int, uint32_t* puiAddress,
                                     IAddressResolutionHandler* pHandler)
{
    TVX_STATE_SCOPE("HAR::Resolve");
    CMutualExclusionLock Lock(m_Lock);
    uint32_t uiAddress = 0;
    if (IsDottedAddress(szHost, &uiAddress))
    {
        if (puiAddress)
            *puiAddress = uiAddress;
        m_ResolvedAddressText = szHost;
        return true;
    }
    m_pHandler = pHandler;
    return LookUp(szHost ? szHost : "", puiAddress) == erResolved;
}

// Needs m_Lock held. A resolved name is answered from the cache without a time limit, until a
// network lookup of another name replaces it.
int32_t CHostAddressResolution::LookUp(const char* szHost, uint32_t* puiAddress)
{
    TVX_STATE_SCOPE("HAR::ResLL2");
    if (m_LastHostName == szHost && !m_LastHostName.empty())
    {
        if (m_iResult == erResolved)
        {
            char szText[16];
            m_ResolvedAddressText = FormatIPv4Address(m_uiAddress, szText, sizeof(szText)) ? szText : "";
            if (puiAddress)
                *puiAddress = m_uiAddress;
            return erResolved;
        }
        // Repeated calls while an answer is due get the same state back, which limits the traffic
        // to one round of queries per interval.
        if (m_LookupStopwatch.GetElapsedMicroseconds() <= m_uiRequeryMicroseconds)
            return m_iResult;
    }
    std::string HostsText;
    std::string Address;
    uint32_t uiAddress = 0;
    if (ReadHostsFileText(HostsText) && FindHostInHostsText(HostsText, szHost, &Address) &&
        IsDottedAddress(Address.c_str(), &uiAddress))
    {
        // The cache of the last name resolved by the network stays as it is.
        m_ResolvedAddressText = Address;
        if (puiAddress)
            *puiAddress = uiAddress;
        return erResolved;
    }
    // A slow server's answer to an earlier round of the same name still counts; answers about
    // another name do not.
    if (m_LastHostName != szHost)
        m_PendingQueries.clear();
    m_LastHostName = szHost;
    m_LookupStopwatch.Start();
    // The dot decides the protocol: "printer" goes out as a NetBIOS broadcast and
    // "printer.example" to the DNS servers.
    if (strchr(szHost, '.'))
        m_iResult = LookUpByDns(szHost);
    else
        m_iResult = LookUpByNetBios(szHost);
    return m_iResult;
}

// Each server is asked without waiting for the one before, and the first usable answer wins. An
// unusable answer leaves the other queries pending, so a slower server can still resolve the name.
// The value returned is that of the last send.
int32_t CHostAddressResolution::LookUpByDns(const char* szHost)
{
    TVX_STATE_SCOPE("HAR::RLLDNS");
    if (!m_pProvider)
        return erNoProvider;
    std::vector<std::string> Servers;
    m_pProvider->GetDnsServerAddresses(m_InterfaceName.c_str(), m_LocalAddress.c_str(), &Servers);
    if (Servers.empty())
        return erNoDnsServer;
    int32_t iResult = erNoDnsServer;
    for (const std::string& Server : Servers)
        iResult = SendQuery(szHost, Server.c_str(), GetDnsServerPort(), false);
    return iResult;
}

int32_t CHostAddressResolution::LookUpByNetBios(const char* szHost)
{
    TVX_STATE_SCOPE("HAR::RLLSMB");
    std::vector<std::string> Targets;
    INetworkInterfaces* pInterfaces = m_pProvider ? m_pProvider->GetNetworkInterfaces() : nullptr;
    if (pInterfaces)
    {
        const int iCount = pInterfaces->GetCount();
        for (int i = 0; i < iCount; ++i)
        {
            const wchar_t* wszName = pInterfaces->GetName(i);
            const char* szAddress = pInterfaces->GetAddress(i);
            const char* szBroadcast = pInterfaces->GetAnycastAddress(i);
            if (!wszName || !szAddress || !szBroadcast || !*szBroadcast)
                continue;
            // An empty interface name or local address does not filter, so a resolver without them
            // asks on each interface that has a broadcast address.
            if (!m_InterfaceName.empty() && m_InterfaceName != wszName)
                continue;
            if (!m_LocalAddress.empty() && m_LocalAddress != szAddress)
                continue;
            Targets.emplace_back(szBroadcast);
        }
    }
    // The general broadcast address is added in every case, so there is a target even when no
    // interface matches.
    Targets.emplace_back("255.255.255.255");
    int32_t iResult = erNothingYet;
    for (const std::string& Target : Targets)
        iResult = SendQuery(szHost, Target.c_str(), GetNetBiosPort(), true);
    return iResult;
}

// Sends one query through the shared listener and records it as pending only if all its bytes went
// out. Needs m_Lock held, which also guards m_QueryBuffer. The result is erWaiting on success;
// erBadServerAddress stands both for a server that is not a dotted address and for a name that
// cannot be encoded.
int32_t CHostAddressResolution::SendQuery(const char* szHost, const char* szServer, int iPort, bool bNetBios)
{
    TVX_STATE_SCOPE("HAR::ResLL4");
    uint32_t uiServer = 0;
    if (!IsDottedAddress(szServer, &uiServer))
        return erBadServerAddress;
    const uint16_t uiTransactionId = NewTransactionId();
    const int iQueryLength =
        bNetBios ? BuildNetBiosQuery(szHost, uiTransactionId, m_QueryBuffer, QUERY_BUFFER_BYTES)
                 : BuildDnsQuery(szHost, uiTransactionId, m_QueryBuffer, QUERY_BUFFER_BYTES);
    if (iQueryLength < 0)
        return erBadServerAddress;
    if (!m_pProvider)
        return erNoProvider;
    // A listener closed after an earlier answer cannot send any more: a new one is taken.
    if (!CDatagramsListener::EnsureOpen(m_Listener, m_pProvider, m_InterfaceName.c_str(),
                                        m_LocalAddress.c_str(), this, nullptr))
        return erNoListener;
    CStickyPtr<IPacketsSender> Sender(m_Listener->CreateSender());
    if (!Sender)
        return erNoSender;
    Sender->SetTarget(szServer, false, bNetBios, iPort);
    const int iSent = Sender->Send(m_QueryBuffer, iQueryLength, nullptr, 0);
    Sender->Disconnect();
    if (iSent != iQueryLength)
        return erNotSentWhole;
    // The oldest record makes room for the new one, so a late answer to that query is no longer
    // accepted.
    if (m_PendingQueries.size() >= MAXIMUM_PENDING_QUERIES)
        m_PendingQueries.erase(m_PendingQueries.begin());
    // Recording after the send loses no answer: ParsePacket needs m_Lock, which the caller still
    // holds, before it can look for the record.
    m_PendingQueries.push_back(SPendingQuery{uiServer, iPort, uiTransactionId, bNetBios});
    return erWaiting;
}

// Returns the length of the query, or -1 for a name that does not fit or has an empty or overlong
// label. The buffer may be partly written by then.
int CHostAddressResolution::BuildDnsQuery(const char* szName, uint16_t uiTransactionId, uint8_t* pBuffer,
                                          int iSize)
{
    if (!szName || !pBuffer)
        return -1;
    size_t uiNameLength = strlen(szName);
    if (uiNameLength > 0 && szName[uiNameLength - 1] == '.')
        --uiNameLength; // a fully qualified name's final dot names the root
    if (uiNameLength == 0)
        return -1;
    // Labels, each with its length byte, and the closing zero byte.
    const int iEncoded = static_cast<int>(uiNameLength) + 2;
    if (iEncoded > MAXIMUM_NAME_CHARACTERS || HEADER_BYTES + iEncoded + 4 > iSize)
        return -1;
    WriteHeader(pBuffer, uiTransactionId, DNS_FLAGS);
    int iPosition = HEADER_BYTES;
    size_t uiStart = 0;
    // The comparison includes the end so that an empty last label is still seen and refused: "a.."
    // loses one dot above and then fails on the empty label after the other. A good name leaves
    // the loop with uiStart one past the end.
    while (uiStart <= uiNameLength)
    {
        size_t uiEnd = uiStart;
        while (uiEnd < uiNameLength && szName[uiEnd] != '.')
            ++uiEnd;
        const size_t uiLabel = uiEnd - uiStart;
        if (uiLabel == 0 || uiLabel > MAXIMUM_LABEL_BYTES)
            return -1;
        pBuffer[iPosition++] = static_cast<uint8_t>(uiLabel);
        memcpy(pBuffer + iPosition, szName + uiStart, uiLabel);
        iPosition += static_cast<int>(uiLabel);
        uiStart = uiEnd + 1;
    }
    pBuffer[iPosition++] = 0;
    WriteUInt16BE(pBuffer + iPosition, TYPE_A);
    WriteUInt16BE(pBuffer + iPosition + 2, CLASS_IN);
    return iPosition + 4;
}

int CHostAddressResolution::BuildNetBiosQuery(const char* szName, uint16_t uiTransactionId, uint8_t* pBuffer,
                                              int iSize)
{
    // Header, length byte, 32 encoded characters, closing zero, then type and class: 12 + 1 + 32 +
    // 1 + 4 = 50 bytes, whatever the length of the name.
    constexpr int QUERY_BYTES = HEADER_BYTES + 1 + 2 * NETBIOS_NAME_BYTES + 1 + 4;
    if (!szName || !pBuffer || !*szName || iSize < QUERY_BYTES)
        return -1;
    uint8_t Name[NETBIOS_NAME_BYTES];
    const bool bWildcard = strcmp(szName, "*") == 0;
    // Names are padded with spaces to 15 bytes, but the wildcard "*" with zeros. The 16th byte is
    // the suffix and stays 0, so a longer name is cut after 15 characters.
    memset(Name, bWildcard ? 0 : ' ', NETBIOS_NAME_BYTES - 1);
    Name[NETBIOS_NAME_BYTES - 1] = 0;
    for (int i = 0; i < NETBIOS_NAME_BYTES - 1 && szName[i]; ++i)
    {
        char c = szName[i];
        // Only ASCII letters are raised to upper case, independent of the locale; other bytes go
        // through unchanged.
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        Name[i] = static_cast<uint8_t>(c);
    }
    WriteHeader(pBuffer, uiTransactionId, NETBIOS_FLAGS);
    int iPosition = HEADER_BYTES;
    pBuffer[iPosition++] = 2 * NETBIOS_NAME_BYTES;
    for (uint8_t uiByte : Name)
    {
        // Each half byte becomes a letter from A to P, the reverse of the decoding in ReadName. A
        // padding space, 0x20, becomes "CA".
        pBuffer[iPosition++] = static_cast<uint8_t>('A' + (uiByte >> 4));
        pBuffer[iPosition++] = static_cast<uint8_t>('A' + (uiByte & 0x0F));
    }
    pBuffer[iPosition++] = 0;
    WriteUInt16BE(pBuffer + iPosition, TYPE_NB);
    WriteUInt16BE(pBuffer + iPosition + 2, CLASS_IN);
    return iPosition + 4;
}

int CHostAddressResolution::ReadDnsName(const uint8_t* pData, int iLength, int iOffset, std::string* pName)
{
    TVX_STATE_SCOPE("HAR::ParseDNSN");
    return ReadName(pData, iLength, iOffset, pName, false);
}

int CHostAddressResolution::ReadNetBiosName(const uint8_t* pData, int iLength, int iOffset,
                                            std::string* pName)
{
    TVX_STATE_SCOPE("HAR::PnmbN");
    return ReadName(pData, iLength, iOffset, pName, true);
}

bool CHostAddressResolution::FindHostInHostsText(const std::string& Text, const char* szHost,
                                                 std::string* pAddress)
{
    TVX_STATE_SCOPE("HAR::FHIHF");
    // An empty host must be refused here, since the scan below meets empty names at trailing
    // blanks and would match them.
    if (!szHost || !*szHost)
        return false;
    const size_t uiHostLength = strlen(szHost);
    size_t uiPosition = 0;
    const size_t uiSize = Text.size();
    auto IsBlank = [](char c) { return c == ' ' || c == '\t'; };
    auto IsLineEnd = [](char c) { return c == '\r' || c == '\n'; };
    while (uiPosition < uiSize)
    {
        size_t uiLineEnd = uiPosition;
        while (uiLineEnd < uiSize && !IsLineEnd(Text[uiLineEnd]))
            ++uiLineEnd;
        size_t i = uiPosition;
        while (i < uiLineEnd && IsBlank(Text[i]))
            ++i;
        // An address has to start with a digit or a dot, which passes over comments, blank lines
        // and anything else at once.
        if (i < uiLineEnd && ((Text[i] >= '0' && Text[i] <= '9') || Text[i] == '.'))
        {
            const size_t uiAddressStart = i;
            while (i < uiLineEnd && !IsBlank(Text[i]) && Text[i] != '#')
                ++i;
            const std::string Address = Text.substr(uiAddressStart, i - uiAddressStart);
            uint32_t uiAddress = 0;
            // Lines of other address families are passed over: the resolver answers IPv4 only.
            const bool bIPv4 = ParseIPv4Address(Address.c_str(), &uiAddress);
            while (bIPv4 && i < uiLineEnd && Text[i] != '#')
            {
                while (i < uiLineEnd && IsBlank(Text[i]))
                    ++i;
                const size_t uiNameStart = i;
                while (i < uiLineEnd && !IsBlank(Text[i]) && Text[i] != '#')
                    ++i;
                if (i - uiNameStart == uiHostLength && Text.compare(uiNameStart, uiHostLength, szHost) == 0)
                {
                    if (pAddress)
                        *pAddress = Address;
                    return true;
                }
            }
        }
        // Steps over one line end character; with "\r\n" the second one forms an empty line that
        // matches nothing.
        uiPosition = uiLineEnd + 1;
    }
    return false;
}

// Needs m_Lock held. Id, protocol and port must all come from the same pending query. The record
// is not removed here, so a further answer can match until ParsePacket clears the list on success.
bool CHostAddressResolution::IsExpectedAnswer(const char* szSenderAddress, int iSenderPort,
                                              uint16_t uiTransactionId, bool bNetBios)
{
    uint32_t uiSender = 0;
    if (!IsDottedAddress(szSenderAddress, &uiSender))
        return false;
    for (const SPendingQuery& Query : m_PendingQueries)
    {
        if (Query.m_uiTransactionId != uiTransactionId || Query.m_bNetBios != bNetBios ||
            Query.m_iPort != iSenderPort)
            continue;
        // A broadcast query is answered by whichever host owns the name; a DNS answer must come
        // from the server that was asked.
        if (bNetBios || Query.m_uiServer == uiSender)
            return true;
    }
    return false;
}

// Walks the answer section to the first IPv4 address record and writes puiAddress only when it
// returns erResolved. Records of other kinds, such as an alias before the address, are stepped
// over by their data length.
int32_t CHostAddressResolution::ExamineAnswer(const uint8_t* pData, int iLength, bool bNetBios,
                                              uint32_t* puiAddress)
{
    if (iLength <= 0)
        return erEmptyDatagram;
    // This also keeps the fixed header reads below inside the data.
    if (iLength <= 25)
        return erAnswerTooShort;
    const bool bResponse = (pData[2] & 0x80) != 0;
    const int iQuestions = ReadUInt16BE(pData + 4);
    const int iAnswers = ReadUInt16BE(pData + 6);
    // The top bit of the third byte marks a response. A DNS answer must repeat the one question
    // that was asked; for NetBIOS the question count is not checked and the answers are read
    // directly after the header.
    if (!bResponse || (!bNetBios && iQuestions != 1))
        return erNotUsable;
    if (iAnswers == 0)
        return erNoAnswers;
    int iPosition = HEADER_BYTES;
    if (!bNetBios)
    {
        const int iNameLength = ReadDnsName(pData, iLength, iPosition, nullptr);
        // The 4 bytes after the question's name are its type and class.
        if (iNameLength < 0 || iPosition + iNameLength + 4 > iLength)
            return erCannotParse;
        iPosition += iNameLength + 4;
    }
    for (int iAnswer = 0; iAnswer < iAnswers; ++iAnswer)
    {
        const int iNameLength = bNetBios ? ReadNetBiosName(pData, iLength, iPosition, nullptr)
                                         : ReadDnsName(pData, iLength, iPosition, nullptr);
        if (iNameLength < 0)
            return erCannotParse;
        iPosition += iNameLength;
        // The fixed part of a record is 10 bytes: type 2, class 2, time to live 4 and data length
        // 2. It must lie within the data before any of it is read.
        if (iPosition + 10 > iLength)
            return erCannotParse;
        const uint16_t uiType = ReadUInt16BE(pData + iPosition);
        const uint16_t uiClass = ReadUInt16BE(pData + iPosition + 2);
        const int iDataLength = ReadUInt16BE(pData + iPosition + 8);
        iPosition += 10;
        if (iPosition + iDataLength > iLength)
            return erCannotParse;
        if (uiType == TYPE_A && uiClass == CLASS_IN && iDataLength == 4)
        {
            // The bytes are copied in packet order, so the value holds the address in network byte
            // order in memory.
            memcpy(puiAddress, pData + iPosition, 4);
            return erResolved;
        }
        if (uiType == TYPE_NB && uiClass == CLASS_IN && iDataLength == 6)
        {
            // NetBIOS record data is 2 bytes of flags and then the 4-byte address.
            memcpy(puiAddress, pData + iPosition + 2, 4);
            return erResolved;
        }
        iPosition += iDataLength;
    }
    return erNotUsable;
}

// Takes a datagram from the listener, examines it under the lock and does all outside calls after
// releasing it. The handler hears of success only; a failed examination shows in GetResult and
// leaves the handler and pending queries in place for another answer.
void CHostAddressResolution::ParsePacket(IPacketsReceiver*, INetworkConnectionsProvider*,
                                         const char* szSenderAddress, int iSenderPort, uint8_t* pData,
                                         int iLength, IReturnablePacket* pPacket)
{
    TVX_STATE_SCOPE("HAR::PP");
    IAddressResolutionHandler* pHandler = nullptr;
    std::string AddressText;
    uint32_t uiAddress = 0;
    CStickyPtr<IPacketsReceiver> ClosedListener;
    {
        CMutualExclusionLock Lock(m_Lock);
        // The sender's port alone decides which format is read, and IsExpectedAnswer then requires
        // a pending query of that same kind.
        const bool bNetBios = iSenderPort == GetNetBiosPort();
        // Only an answer that carries the id of one of our queries, from where it was sent,
        // is looked at; anything else could be forged by whoever can reach the port.
        if (m_iResult != erResolved && pData && iLength >= HEADER_BYTES &&
            IsExpectedAnswer(szSenderAddress, iSenderPort, ReadUInt16BE(pData), bNetBios))
        {
            m_iResult = erExamining;
            const int32_t iResult = ExamineAnswer(pData, iLength, bNetBios, &uiAddress);
            if (iResult == erResolved)
            {
                m_uiAddress = uiAddress;
                char szText[16];
                m_ResolvedAddressText = FormatIPv4Address(uiAddress, szText, sizeof(szText)) ? szText : "";
                // A local copy is passed to the handler, since another thread may change the
                // member once the lock is released.
                AddressText = m_ResolvedAddressText;
                m_PendingQueries.clear();
                ClosedListener = std::move(m_Listener);
                pHandler = m_pHandler;
                // Clearing the member lets a handler be called once at most for each Resolve that
                // stored it.
                m_pHandler = nullptr;
            }
            m_iResult = iResult;
        }
    }
    // Nothing reads pData from here on, so the packet can go back before the calls that may take
    // longer.
    if (pPacket)
        pPacket->ReturnToPool();
    if (ClosedListener)
        ClosedListener->Disconnect();
    // Comes last and without the lock, so the handler may call back into this resolver. Both
    // arguments point to locals and are valid only during the call.
    if (pHandler)
        pHandler->HandleAddressResolution(AddressText.c_str(), &uiAddress);
}

IReturnablePacket* CHostAddressResolution::AllocatePacketBuffer(uint8_t**, int*)
{
    return nullptr;
}

} // namespace tvx

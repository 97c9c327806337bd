/*
 * Wraps the Linux socket, poll and eventfd calls in small functions that work on bare descriptors
 * and keep no state between calls. A connection runs from creation or accept through its options,
 * connect and transfers to one of the two closing calls, and the caller owns the descriptor
 * throughout. Failures are told by the return value with the reason in errno, so the error number
 * has to be fetched before another call can overwrite it. Transfers and accepts repeat themselves
 * when a signal interrupts them; a poll does not.
 */
#include "transport/net/Socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tvx
{

// The header declares these extern with only a forward declaration of pollfd, so its users need
// not include poll.h; the values are bound here.
const short POLL_READ_EVENTS = POLLIN;
const short POLL_WRITE_EVENTS = POLLOUT;
const short POLL_ERROR_EVENTS = POLLERR | POLLHUP | POLLNVAL;

namespace
{

// strerror_r comes in two flavours; these overloads take whichever the C library offers.
[[maybe_unused]] const char* PickErrorText(int iResult, const char* szBuffer)
{
    // The POSIX flavour returns a status and writes into the buffer, so the text counts only when
    // the status is 0.
    return iResult == 0 ? szBuffer : nullptr;
}
[[maybe_unused]] const char* PickErrorText(const char* szResult, const char*)
{
    // The GNU flavour returns the text itself, which may be a constant string outside the buffer;
    // reading the buffer instead could give nothing.
    return szResult;
}

constexpr int CONNECTION_SOCKET_BUFFER_BYTES = 262144;

} // namespace

int GetLastSocketError()
{
    return errno;
}

std::string GetSocketErrorText(int iError)
{
    char szBuffer[256] = {};
    const char* szText = PickErrorText(strerror_r(iError, szBuffer, sizeof(szBuffer)), szBuffer);
    std::string Text = (szText && *szText) ? szText : "Unknown error " + std::to_string(iError);
    while (!Text.empty() && (Text.back() == '\n' || Text.back() == '\r'))
        Text.pop_back();
    return Text;
}

bool IsSocketWouldBlockError(int iError)
{
    // POSIX lets the two names have different values, so both are compared.
    return iError == EAGAIN || iError == EWOULDBLOCK;
}

bool IsSocketConnectInProgressError(int iError)
{
    return iError == EINPROGRESS || iError == EAGAIN || iError == EALREADY;
}

SocketHandle CreateTcpSocket()
{
    // The flags are given at creation rather than set afterwards, so a program started by another
    // thread in between cannot inherit the descriptor.
    return socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
}

bool SetSocketNonBlocking(SocketHandle Socket)
{
    int iFlags = fcntl(Socket, F_GETFL, 0);
    if (iFlags < 0)
        return false;
    // The present flags are read first and kept in the F_SETFL call, which replaces the whole set;
    // a socket that is already non-blocking costs no second call.
    if (iFlags & O_NONBLOCK)
        return true;
    return fcntl(Socket, F_SETFL, iFlags | O_NONBLOCK) == 0;
}

bool SetSocketIntOption(SocketHandle Socket, int iLevel, int iName, int iValue)
{
    return setsockopt(Socket, iLevel, iName, &iValue, sizeof(iValue)) == 0;
}

bool GetSocketIntOption(SocketHandle Socket, int iLevel, int iName, int* piValue)
{
    socklen_t iLength = sizeof(*piValue);
    // An option whose value is not as long as an int fails instead of being taken half filled.
    return getsockopt(Socket, iLevel, iName, piValue, &iLength) == 0 && iLength == sizeof(*piValue);
}

void SetTcpConnectionOptions(SocketHandle Socket)
{
    // The results are not looked at: where the system refuses an option, the connection goes on
    // with the system's own value.
    SetSocketIntOption(Socket, SOL_SOCKET, SO_KEEPALIVE, 1);
    SetSocketIntOption(Socket, SOL_SOCKET, SO_SNDBUF, CONNECTION_SOCKET_BUFFER_BYTES);
    SetSocketIntOption(Socket, SOL_SOCKET, SO_RCVBUF, CONNECTION_SOCKET_BUFFER_BYTES);
    SetSocketIntOption(Socket, IPPROTO_TCP, TCP_NODELAY, 1);
}

bool SetSocketReuseAddress(SocketHandle Socket)
{
    return SetSocketIntOption(Socket, SOL_SOCKET, SO_REUSEADDR, 1);
}

bool BindSocketIPv4(SocketHandle Socket, uint32_t uiAddressNetworkOrder, int iPort)
{
    // Checked before the cast to 16 bits, which would turn 65536 into 0, and port 0 asks the
    // system to choose a free port. errno is set by hand because no system call has failed.
    if (iPort < 0 || iPort > 65535)
    {
        errno = EINVAL;
        return false;
    }
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_addr.s_addr = uiAddressNetworkOrder;
    Address.sin_port = htons(static_cast<uint16_t>(iPort));
    return bind(Socket, reinterpret_cast<const sockaddr*>(&Address), sizeof(Address)) == 0;
}

int ConnectSocketIPv4(SocketHandle Socket, const sockaddr_in& Peer)
{
    if (connect(Socket, reinterpret_cast<const sockaddr*>(&Peer), sizeof(Peer)) == 0)
        return 0;
    int iError = errno;
    // 0 means connected to the caller, so a failed connect must never return it; EIO stands in if
    // errno holds none.
    return iError != 0 ? iError : EIO;
}

bool ListenSocket(SocketHandle Socket, int iBacklog)
{
    return listen(Socket, iBacklog) == 0;
}

SocketHandle AcceptSocket(SocketHandle Listener, sockaddr_in* pPeer)
{
    sockaddr_in Peer{};
    socklen_t iLength = sizeof(Peer);
    SocketHandle Client;
    do
    {
        Client =
            accept4(Listener, reinterpret_cast<sockaddr*>(&Peer), &iLength, SOCK_NONBLOCK | SOCK_CLOEXEC);
    } while (Client < 0 && errno == EINTR);
    // pPeer may be null when the caller does not need the address; it is written only when a
    // client was accepted.
    if (Client >= 0 && pPeer)
        *pPeer = Peer;
    return Client;
}

bool GetSocketNameIPv4(SocketHandle Socket, sockaddr_in* pAddress)
{
    sockaddr_in Address{};
    socklen_t iLength = sizeof(Address);
    if (getsockname(Socket, reinterpret_cast<sockaddr*>(&Address), &iLength) != 0)
        return false;
    // An address of another family would be misread through sockaddr_in. getsockname itself
    // succeeded, so the error number has to be supplied here.
    if (Address.sin_family != AF_INET)
    {
        errno = EAFNOSUPPORT;
        return false;
    }
    *pAddress = Address;
    return true;
}

bool GetSocketPendingError(SocketHandle Socket, int* piError)
{
    // Reading SO_ERROR also clears it in the kernel: a second call gives 0, so the caller has to
    // keep the first answer.
    int iError = 0;
    socklen_t iLength = sizeof(iError);
    if (getsockopt(Socket, SOL_SOCKET, SO_ERROR, &iError, &iLength) != 0)
        return false;
    *piError = iError;
    return true;
}

bool GetSocketReadableBytes(SocketHandle Socket, int* piBytes)
{
    // Read into a local first, so that a failure leaves the caller's value as it was; a negative
    // count is given as 0.
    int iBytes = 0;
    if (ioctl(Socket, FIONREAD, &iBytes) != 0)
        return false;
    *piBytes = iBytes < 0 ? 0 : iBytes;
    return true;
}

long SendSocket(SocketHandle Socket, const void* pData, size_t uiLength)
{
    ssize_t iSent;
    do
    {
        // May take fewer bytes than asked for when the send buffer fills; the caller has to go on
        // from the returned count.
        iSent = send(Socket, pData, uiLength, MSG_NOSIGNAL);
    } while (iSent < 0 && errno == EINTR);
    return static_cast<long>(iSent);
}

long ReceiveSocket(SocketHandle Socket, void* pDestination, size_t uiCapacity)
{
    ssize_t iReceived;
    do
    {
        iReceived = recv(Socket, pDestination, uiCapacity, 0);
    } while (iReceived < 0 && errno == EINTR);
    return static_cast<long>(iReceived);
}

int PeekSocket(SocketHandle Socket)
{
    char cByte;
    ssize_t iReceived;
    do
    {
        // MSG_PEEK leaves the byte in the queue for the next receive, and MSG_DONTWAIT keeps the
        // call from waiting even on a socket that was left blocking.
        iReceived = recv(Socket, &cByte, 1, MSG_PEEK | MSG_DONTWAIT);
    } while (iReceived < 0 && errno == EINTR);
    return iReceived > 0 ? 1 : static_cast<int>(iReceived);
}

void ShutdownAndCloseSocket(SocketHandle Socket)
{
    if (Socket < 0)
        return;
    // Shutdown acts on the connection itself, even if another descriptor still refers to it; close
    // alone would only give up this one.
    shutdown(Socket, SHUT_RDWR);
    close(Socket);
}

void CloseSocket(SocketHandle Socket)
{
    if (Socket >= 0)
        close(Socket);
}

int PollSockets(pollfd* pEntries, size_t uiCount, int iTimeoutMilliseconds)
{
    // An interrupted wait comes back as -1 with EINTR. Repeating it here would start the full
    // time-out again.
    return poll(pEntries, static_cast<nfds_t>(uiCount), iTimeoutMilliseconds);
}

SocketHandle CreatePollWakeHandle()
{
    return eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

void SignalPollWake(SocketHandle Wake)
{
    if (Wake < 0)
        return;
    // An eventfd adds up 8-byte values, so several signals before a drain merge into one wake.
    const uint64_t uiOne = 1;
    // A full counter still leaves the handle readable, which is all a wake needs.
    [[maybe_unused]] ssize_t iWritten = write(Wake, &uiOne, sizeof(uiOne));
}

void DrainPollWake(SocketHandle Wake)
{
    if (Wake < 0)
        return;
    uint64_t uiCount;
    // One read takes the whole count back to 0, however many signals made it up. With nothing
    // signalled it returns at once, as the handle is non-blocking.
    [[maybe_unused]] ssize_t iRead = read(Wake, &uiCount, sizeof(uiCount));
}

bool ParseIPv4Address(const char* szText, uint32_t* puiAddressNetworkOrder)
{
    if (!szText || !*szText)
        return false;
    in_addr Address{};
    if (inet_aton(szText, &Address) == 0)
        return false;
    *puiAddressNetworkOrder = Address.s_addr;
    return true;
}

bool FormatIPv4Address(uint32_t uiAddressNetworkOrder, char* szText, size_t uiSize)
{
    // By hand rather than inet_ntop: every received datagram's sender is written out, and the C
    // library's formatted printing behind inet_ntop cost more than parsing the datagram.
    if (!szText || uiSize < INET_ADDRSTRLEN)
        return false;
    // In network order the first octet lies at the lowest address, so walking the bytes is right
    // on processors of either byte order.
    const auto* pbyOctets = reinterpret_cast<const uint8_t*>(&uiAddressNetworkOrder);
    // The writes below need no further checks: four octets of three digits, three dots and the
    // closing zero make 16 bytes at most.
    char* pOut = szText;
    for (int i = 0; i < 4; ++i)
    {
        const unsigned uiOctet = pbyOctets[i];
        if (i > 0)
            *pOut++ = '.';
        // Leading zeros are left out but inner ones kept: 105 writes 1, then 105 / 10 % 10 = 0,
        // then 5, while 7 writes only its last digit.
        if (uiOctet >= 100)
            *pOut++ = static_cast<char>('0' + uiOctet / 100);
        if (uiOctet >= 10)
            *pOut++ = static_cast<char>('0' + uiOctet / 10 % 10);
        *pOut++ = static_cast<char>('0' + uiOctet % 10);
    }
    *pOut = '\0';
    return true;
}

} // namespace tvx

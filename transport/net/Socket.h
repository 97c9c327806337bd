// POSIX stand-in for the Winsock calls the network transport makes: non-blocking TCP sockets,
// socket options, connect/accept/send/receive, readable-byte counts and poll().
//
// Contract: every socket made here is non-blocking and close-on-exec; sends never raise SIGPIPE
// (MSG_NOSIGNAL). Calls return success as bool or a byte count and leave the error number in
// GetLastSocketError (errno), so callers log it with its system text.
//
// Threads: plain functions without shared state; any thread may call them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct pollfd;
struct sockaddr_in;

namespace tvx
{

using SocketHandle = int;
constexpr SocketHandle INVALID_SOCKET_HANDLE = -1;

// The engine's poll event bits (readable, writable) and what the system reports for them.
constexpr int SOCKET_EVENT_READABLE = 1;
constexpr int SOCKET_EVENT_WRITABLE = 2;
extern const short POLL_READ_EVENTS;  // POLLIN
extern const short POLL_WRITE_EVENTS; // POLLOUT
extern const short POLL_ERROR_EVENTS; // POLLERR | POLLHUP | POLLNVAL

// The number of the last failed socket call on this thread.
int GetLastSocketError();
// The system's text for an error number, without a trailing line end; never empty.
std::string GetSocketErrorText(int iError);
// True for the errors that mean "try again later" on a non-blocking socket.
bool IsSocketWouldBlockError(int iError);
bool IsSocketConnectInProgressError(int iError);

SocketHandle CreateTcpSocket();
bool SetSocketNonBlocking(SocketHandle Socket);
bool SetSocketIntOption(SocketHandle Socket, int iLevel, int iName, int iValue);
bool GetSocketIntOption(SocketHandle Socket, int iLevel, int iName, int* piValue);
// The socket options of an engine TCP connection: keep-alive, 262,144-byte buffers, no delay.
void SetTcpConnectionOptions(SocketHandle Socket);
bool SetSocketReuseAddress(SocketHandle Socket);

bool BindSocketIPv4(SocketHandle Socket, uint32_t uiAddressNetworkOrder, int iPort);
// 0 when connected at once; otherwise the error number (EINPROGRESS while under way).
int ConnectSocketIPv4(SocketHandle Socket, const sockaddr_in& Peer);
bool ListenSocket(SocketHandle Socket, int iBacklog);
// Accepts one client as a non-blocking socket; INVALID_SOCKET_HANDLE when none or on failure.
SocketHandle AcceptSocket(SocketHandle Listener, sockaddr_in* pPeer);
bool GetSocketNameIPv4(SocketHandle Socket, sockaddr_in* pAddress);
// The pending error of the socket (SO_ERROR); false when it cannot be read.
bool GetSocketPendingError(SocketHandle Socket, int* piError);
// Bytes that can be read now (FIONREAD).
bool GetSocketReadableBytes(SocketHandle Socket, int* piBytes);

// Bytes sent, or -1 with the error number set.
long SendSocket(SocketHandle Socket, const void* pData, size_t uiLength);
// Bytes received (0 at the peer's end), or -1 with the error number set.
long ReceiveSocket(SocketHandle Socket, void* pDestination, size_t uiCapacity);
// Looks at the receive side without taking anything: 1 when bytes wait, 0 at the peer's orderly
// end, -1 with the error number set (a would-block error when nothing waits yet).
int PeekSocket(SocketHandle Socket);
// Orderly end of both directions, then close; never waits.
void ShutdownAndCloseSocket(SocketHandle Socket);
void CloseSocket(SocketHandle Socket);

// poll() over the entries; returns the ready count, 0 at the time-out, -1 on failure.
int PollSockets(pollfd* pEntries, size_t uiCount, int iTimeoutMilliseconds);
// A handle that a poll can wait on beside its sockets and that any thread can make readable, so
// that a poll under way ends at once (an eventfd). INVALID_SOCKET_HANDLE when none could be made.
SocketHandle CreatePollWakeHandle();
void SignalPollWake(SocketHandle Wake);
// Makes the handle unreadable again.
void DrainPollWake(SocketHandle Wake);

// Parses a dotted IPv4 address as inet_addr does; false for anything else (names, empty text).
bool ParseIPv4Address(const char* szText, uint32_t* puiAddressNetworkOrder);
// Writes the dotted form into szText (at least 16 bytes); false when it does not fit.
bool FormatIPv4Address(uint32_t uiAddressNetworkOrder, char* szText, size_t uiSize);

} // namespace tvx

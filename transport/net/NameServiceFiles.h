// The system files behind the engine's own name resolution: the resolver configuration (DNS
// server addresses) and the hosts file. Both paths can be changed, so that tests use files of
// their own.
//
// Contract: ReadDnsServerAddresses appends the IPv4 "nameserver" addresses of the configuration in
// file order, at most MAXIMUM_DNS_SERVERS, and returns how many; other entries are skipped.
// ReadHostsFileText reads the whole hosts file; a file that is missing, unreadable or larger than
// MAXIMUM_HOSTS_FILE_BYTES gives false (never a part of it).
//
// Threads: any thread; the path settings are guarded.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tvx
{

constexpr size_t MAXIMUM_DNS_SERVERS = 8;
constexpr size_t MAXIMUM_RESOLVER_CONFIGURATION_BYTES = 64 * 1024;
constexpr size_t MAXIMUM_HOSTS_FILE_BYTES = 4 * 1024 * 1024;

// "/etc/resolv.conf" and "/etc/hosts" by default.
void SetResolverConfigurationPath(const std::string& Path);
std::string GetResolverConfigurationPath();
void SetHostsFilePath(const std::string& Path);
std::string GetHostsFilePath();

int ReadDnsServerAddresses(std::vector<std::string>& Addresses);
bool ReadHostsFileText(std::string& Text);

// Reads a whole regular file of at most uiLimit bytes; false otherwise.
bool ReadSmallFile(const std::string& Path, size_t uiLimit, std::string& Text);

} // namespace tvx

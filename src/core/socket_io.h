// Socket calls of the server layer, each with its failures made plain: error texts, sending
// without waiting, writing everything to a blocking descriptor, and the settings of an
// accepted connection.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <initializer_list>
#include <string>
#include <string_view>

namespace core {

// The text of an errno value ("Too many open files").
std::string systemMessage(int error);

// Sends what the socket takes now: the count of bytes sent (0 when it takes none at the
// moment), or -1 when the connection failed.
ssize_t sendSome(int fd, std::string_view bytes);

// Sends what the socket takes now of `parts` in order, in one call: the count of bytes sent,
// or -1 when the connection failed.
ssize_t sendSome(int fd, std::initializer_list<std::string_view> parts);

// Writes every byte to a blocking descriptor; false when a write fails.
bool writeAll(int fd, std::string_view bytes);

// Failures of accept that pass: the process or system is out of a resource for the moment,
// or the network reported a problem of one pending connection.
bool temporaryAcceptFailure(int error);

// TCP settings of every accepted connection: no delay for small answers, and probes that find
// peers which vanished without a word.
void configureConnection(int fd);

// "ip:port", "[ipv6]:port"; IPv4 peers of a dual-stack socket in their IPv4 form.
std::string formatAddress(const sockaddr_storage& address);

}  // namespace core

/*
 * Gives sockets a single owner: -1 marks an object that holds none, moving leaves -1 behind, and
 * both destructors release through close().
 */
#include "platform/network.h"

namespace kestrova::platform {

// ---------------------------------------------------------------- connection

TcpConnection::~TcpConnection() { close(); }

TcpConnection::TcpConnection(TcpConnection&& other) noexcept : socket_(other.socket_) { other.socket_ = -1; }

TcpConnection& TcpConnection::operator=(TcpConnection&& other) noexcept {
    if (this != &other) {
        // The socket held so far would otherwise leak when overwritten.
        close();
        socket_ = other.socket_;
        other.socket_ = -1;
    }
    return *this;
}

// ---------------------------------------------------------------- listener

TcpListener::~TcpListener() { close(); }

}  // namespace kestrova::platform

// A minimal TCP client: a socket bound to a fixed local port, a connect
// with a bounded wait (1 s + 33 ms), and send and receive calls that switch
// the socket between blocking and non-blocking mode per call.
#pragma once

#include <netinet/in.h>

class TcpSocketClinet {
public:
    TcpSocketClinet();
    ~TcpSocketClinet();
    TcpSocketClinet(const TcpSocketClinet&) = delete;
    TcpSocketClinet& operator=(const TcpSocketClinet&) = delete;

    // New TCP socket bound to any address and the local port (0: any);
    // the descriptor or -1.
    int CreateTcpClient(unsigned int port);
    // Clears (blocking) or sets O_NONBLOCK; 1 or 0.
    int IsBlockSocket(bool blocking);
    // 1 when connected within 1.033 s, else 0. A connect after an earlier
    // attempt uses a fresh socket bound to the same local port (a socket
    // cannot connect twice).
    int ConnectServer(const char* ip, unsigned int port);
    // Sends all len bytes (waiting for room when not blocking); the count
    // sent, or -1 when nothing could be sent (the link is then marked
    // disconnected) or there is no connection.
    int SendToServer(const void* buf, int len, bool blocking);
    // Receives at most 512 bytes into buf (no NUL added). Not blocking, it
    // waits 33 ms and gives 0 when nothing came. -2 when the server closed
    // the connection (marked disconnected), -1 on an error or without a
    // connection.
    int RcvFromServer(char* buf, bool blocking);

    bool IsConnected() const { return bconnect_; }

private:
    bool Reopen();

    bool bconnect_;
    int socket_;
    int socklen_;
    int waittime_;  // microseconds
    sockaddr_in serveraddr_;
    sockaddr_in localaddr_;
    bool tried_;  // a connect was attempted on the current descriptor
};

// The RTSP server (RFC 2326) of the push server: the stream name table with
// deferred session deletion (GenericMediaServer), and the RTSP connections
// and client sessions (RTSPServer) with Digest authentication, RTP over UDP
// or interleaved in the connection, and reclamation of client sessions that
// show no sign of life.
//
// Everything here runs in the server thread, except the name-table
// operations marked "any thread", which the push functions call with
// `mutex` held. Stream sessions are deleted only in the server thread and
// never with `mutex` held.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "UsageEnvironment.h"

namespace rtsppush {

class ServerMediaSession;

// Users and plain passwords for Digest authentication in one realm.
class UserAuthenticationDatabase {
public:
    explicit UserAuthenticationDatabase(const char* realm = nullptr, bool passwordsAreMD5 = false);
    void addUserRecord(const char* username, const char* password);
    // Null when the user is unknown.
    const char* lookupPassword(const std::string& username) const;
    const std::string& realm() const { return fRealm; }
    bool passwordsAreMD5() const { return fPasswordsAreMD5; }

private:
    std::string fRealm;
    bool fPasswordsAreMD5;
    std::map<std::string, std::string> fUsers;
};

// The realm of a database made without one.
extern const char* const kDefaultRealm;

class GenericMediaServer {
public:
    virtual ~GenericMediaServer();
    GenericMediaServer(const GenericMediaServer&) = delete;
    GenericMediaServer& operator=(const GenericMediaServer&) = delete;

    // Any thread. Adds the session; one of the same name is removed.
    void addServerMediaSession(ServerMediaSession* session);
    // Any thread. Out of the name table at once; the server thread deletes
    // it when no client uses it (clients that use it go on until they leave).
    void removeServerMediaSession(ServerMediaSession* session);
    // Any thread. Out of the name table at once; the server thread then
    // closes every client session of it and deletes it.
    void deleteServerMediaSessionHandle(ServerMediaSession* session);
    size_t numServerMediaSessions();

    // Server thread: the session of the name with a reference taken, or null.
    ServerMediaSession* lookupAndReference(const std::string& streamName);
    void releaseSession(ServerMediaSession* session);
    bool isRemoved(ServerMediaSession* session);

    virtual void noteClientLiveness(unsigned clientSessionId) = 0;

    // A non-blocking listening TCP socket with keep-alive, address reuse
    // allowed, a 5120000-byte send buffer and a backlog of 20; -1 on failure
    // (the reason in the environment's result message). Port 0: the port
    // chosen by the system is written back.
    static int setUpOurSocket(UsageEnvironment& env, uint16_t& port);

    UsageEnvironment& envir() const { return fEnv; }
    uint16_t port() const { return fServerPort; }

protected:
    GenericMediaServer(UsageEnvironment& env, int ourSocket, uint16_t ourPort);
    virtual void closeAllClientSessionsForServerMediaSession(ServerMediaSession* session) = 0;
    // Server thread: carries out the removals asked for by other threads.
    void processPendingDeletions();
    // Server thread, at the end: deletes every session left.
    void deleteAllSessions();

    UsageEnvironment& fEnv;
    int fServerSocket;
    uint16_t fServerPort;

private:
    void removeLocked(ServerMediaSession* session, bool closeClients);

    std::mutex fTableLock;  // taken after `mutex`, never before it
    std::map<std::string, ServerMediaSession*> fSessions;
    std::vector<std::pair<ServerMediaSession*, bool>> fPending;  // removed sessions, close-clients flag
};

class RTSPServer : public GenericMediaServer {
public:
    // Null when the listening socket cannot be set up (reason in the
    // environment's result message). The database is not owned.
    // idleSeconds: a connection that carries no client session is closed
    // when it has completed no request for that long.
    static RTSPServer* createNew(UsageEnvironment& env, uint16_t ourPort = 554,
                                 UserAuthenticationDatabase* authDatabase = nullptr,
                                 unsigned reclamationSeconds = 65, unsigned idleSeconds = 30);
    ~RTSPServer() override;

    // The address the server is reached at, as the system sees it.
    uint32_t MyIpAddr() const;
    void noteClientLiveness(unsigned clientSessionId) override;
    size_t numClientSessions() const { return fClientSessions.size(); }
    size_t numConnections() const { return fConnections.size(); }
    // Serves a connected stream socket as an RTSP connection (what the
    // listener does with each connection it accepts; the server owns fd).
    void adoptConnection(int fd, const sockaddr_in& peer, const sockaddr_in& local);

    class RTSPClientConnection;
    class RTSPClientSession;

protected:
    void closeAllClientSessionsForServerMediaSession(ServerMediaSession* session) override;

private:
    RTSPServer(UsageEnvironment& env, int ourSocket, uint16_t ourPort, UserAuthenticationDatabase* authDatabase,
               unsigned reclamationSeconds, unsigned idleSeconds);
    void incomingConnectionHandler();
    // accept failed for want of descriptors or memory: the listener rests.
    void backOffListener(int err);
    bool connectionHasSession(RTSPClientConnection* connection) const;
    void closeConnection(RTSPClientConnection* connection);
    RTSPClientSession* createClientSession(ServerMediaSession* session);
    RTSPClientSession* lookupClientSession(const std::string& sessionHeader);
    void deleteClientSession(RTSPClientSession* session);
    void checkLiveness();

    friend class RTSPClientConnection;
    UserAuthenticationDatabase* fAuthDB;
    int64_t fReclamationMicros;
    int64_t fIdleMicros;
    std::map<int, RTSPClientConnection*> fConnections;
    uint64_t fConnectionSerial = 0;
    std::map<unsigned, RTSPClientSession*> fClientSessions;
    BasicTaskScheduler::TaskToken fLivenessTask = 0;
    BasicTaskScheduler::TaskToken fListenTask = 0;
    bool fAcceptFailing = false;
    int64_t fAcceptBackoffMicros = 100000;
};

// A global the address of the receiving interface can be set in (network
// order); 0: any.
extern uint32_t ReceivingInterfaceAddr;

}  // namespace rtsppush

/*
 * Serves RTSP over TCP: accepts connections, authenticates and answers their requests, and ties
 * each client session to the streams it set up. Received bytes go through handleRequestBytes and
 * handleRequest to the handler of the method; SETUP adds a stream to a client session, PLAY starts
 * it, and TEARDOWN, the closing of the connection that carries it, or silence ends it. Connection
 * events, timers and deletions run as callbacks of the task scheduler. fTableLock guards the table
 * of streams and their reference counts, while `mutex` keeps responses and media packets apart on
 * a shared socket. A removed stream is deleted once nothing references it.
 */
#include "RTSPServer.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "RTCPInstance.h"
#include "RTPInterface.h"
#include "RTSPRequest.h"
#include "ServerMediaSession.h"
#include "push_common.h"

namespace rtsppush {

const char* const kDefaultRealm = "RTSP Push Server";
// Network byte order, so it goes into sin_addr unconverted; 0 binds to every interface and makes
// MyIpAddr look for an address.
uint32_t ReceivingInterfaceAddr = 0;

namespace {

// Room for a burst of connections: a full listen queue drops the SYNs
// and the clients wait a second to send them again.
constexpr int kListenBacklog = 1024;
// What one connection may hold unprocessed (requests behind a DESCRIBE that
// waits for its parameter sets, or a request being received).
constexpr size_t kMaxPendingInput = 64 * 1024;
constexpr int64_t kDescribeRetryMicros = 100000;
constexpr int64_t kLivenessCheckMicros = 1000000;
// Pauses of the listener while no descriptor is free.
constexpr int64_t kAcceptBackoffMicros = 100000;
constexpr int64_t kMaxAcceptBackoffMicros = 1000000;
// Sent in both the Public and the Allow header; it has to agree with the methods that
// handleRequest accepts.
const char* const kPublicMethods = "OPTIONS, DESCRIBE, SETUP, TEARDOWN, PLAY, PAUSE, GET_PARAMETER, SET_PARAMETER";

// The zone is written as the literal GMT, hence gmtime_r and not local time. The result ends in
// CRLF, as responseText appends the next header directly.
std::string dateHeader() {
    char buf[64];
    time_t now = time(nullptr);
    tm t;
    gmtime_r(&now, &t);
    strftime(buf, sizeof buf, "Date: %a, %d %b %Y %H:%M:%S GMT\r\n", &t);
    return buf;
}

std::string addrText(const sockaddr_in& a) {
    char buf[INET_ADDRSTRLEN] = "0.0.0.0";
    inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
    return buf;
}

// Eight digits per word, zero-padded by %08x, so randomHex(4) is 32 characters long whatever the
// values are; the ninth byte of buf is the terminator.
std::string randomHex(unsigned words) {
    std::string s;
    char buf[9];
    for (unsigned i = 0; i < words; ++i) {
        std::snprintf(buf, sizeof buf, "%08x", random32());
        s += buf;
    }
    return s;
}

// Compares two hex digests without an early exit.
bool sameDigest(const std::string& a, const std::string& b) {
    // Just a length mismatch returns early; differences between texts of equal length are gathered
    // in diff over the whole loop.
    if (a.size() != b.size()) return false;
    unsigned diff = 0;
    // Both sides are lowered, so a client may write its hex digits in either case.
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned>(std::tolower(a[i]) ^ std::tolower(b[i]));
    return diff == 0;
}

std::string stripTrailingSlashes(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

}  // namespace

// ------------------------------------------------ UserAuthenticationDatabase

UserAuthenticationDatabase::UserAuthenticationDatabase(const char* realm, bool passwordsAreMD5)
    : fRealm(realm != nullptr ? realm : kDefaultRealm), fPasswordsAreMD5(passwordsAreMD5) {}

void UserAuthenticationDatabase::addUserRecord(const char* username, const char* password) {
    if (username == nullptr || password == nullptr) return;
    fUsers[username] = password;
}

// The pointer leads into the stored record and holds until that record is changed; null means an
// unknown user.
const char* UserAuthenticationDatabase::lookupPassword(const std::string& username) const {
    auto it = fUsers.find(username);
    return it == fUsers.end() ? nullptr : it->second.c_str();
}

// -------------------------------------------------------- GenericMediaServer

GenericMediaServer::GenericMediaServer(UsageEnvironment& env, int ourSocket, uint16_t ourPort)
    : fEnv(env), fServerSocket(ourSocket), fServerPort(ourPort) {}

GenericMediaServer::~GenericMediaServer() {
    if (fServerSocket >= 0) close(fServerSocket);
}

// Returns a listening, non-blocking socket, or -1 with the reason in env. Each failure after
// socket() closes the descriptor, and does so after errno has been read, as close() could change
// it. port is in and out: 0 asks the system for a free port, which getsockname reads back at the
// end.
int GenericMediaServer::setUpOurSocket(UsageEnvironment& env, uint16_t& port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0) {
        env.setResultErrMsg("unable to create stream socket: ", errno);
        return -1;
    }
    int one = 1;
    // Address reuse stays allowed: a restart on the same port succeeds while
    // old connections linger.
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = ReceivingInterfaceAddr;
    a.sin_port = htons(port);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        char msg[64];
        std::snprintf(msg, sizeof msg, "bind() error (port number: %u): ", static_cast<unsigned>(port));
        env.setResultErrMsg(msg, errno);
        close(s);
        return -1;
    }
    int size = kSendBufferSize;
    if (setsockopt(s, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0) {
        RTSP_LOG("%s increaseSendBuffer error\n");
        env.setResultErrMsg("increaseSendBuffer: ", errno);
        close(s);
        return -1;
    }
    if (listen(s, kListenBacklog) < 0) {
        env.setResultErrMsg("listen() failed: ", errno);
        close(s);
        return -1;
    }
    if (port == 0) {
        socklen_t len = sizeof a;
        if (getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            env.setResultErrMsg("getsockname() failed: ", errno);
            close(s);
            return -1;
        }
        port = ntohs(a.sin_port);
    }
    return s;
}

// A stream already registered under the name gives way to the new one, but its client sessions are
// not closed. Deleting is left to a scheduler task rather than done here, under the lock and in
// the caller's thread.
void GenericMediaServer::addServerMediaSession(ServerMediaSession* session) {
    if (session == nullptr) return;
    {
        std::lock_guard<std::mutex> hold(fTableLock);
        auto it = fSessions.find(session->streamName());
        if (it != fSessions.end() && it->second != session) removeLocked(it->second, false);
        fSessions[session->streamName()] = session;
        // Also takes back an earlier removal of this same object that is still pending:
        // processPendingDeletions skips entries whose flag is clear.
        session->fRemoved = false;
    }
    fEnv.taskScheduler().scheduleDelayedTask(0, [this] { processPendingDeletions(); });
}

// fTableLock must be held. The name is erased just when it still belongs to this object, since a
// newer stream may have taken it. A session gets one entry in fPending, because two would delete
// it twice; a repeated removal can turn closeClients on but not off.
void GenericMediaServer::removeLocked(ServerMediaSession* session, bool closeClients) {
    auto it = fSessions.find(session->streamName());
    if (it != fSessions.end() && it->second == session) fSessions.erase(it);
    session->fRemoved = true;
    for (auto& p : fPending) {
        if (p.first == session) {
            p.second = p.second || closeClients;
            return;
        }
    }
    fPending.emplace_back(session, closeClients);
}

// Clients already on the stream keep it, and it is deleted when the last reference has gone.
// deleteServerMediaSessionHandle differs in ending those clients too.
void GenericMediaServer::removeServerMediaSession(ServerMediaSession* session) {
    if (session == nullptr) return;
    {
        std::lock_guard<std::mutex> hold(fTableLock);
        removeLocked(session, false);
    }
    fEnv.taskScheduler().scheduleDelayedTask(0, [this] { processPendingDeletions(); });
}

void GenericMediaServer::deleteServerMediaSessionHandle(ServerMediaSession* session) {
    if (session == nullptr) return;
    {
        std::lock_guard<std::mutex> hold(fTableLock);
        removeLocked(session, true);
    }
    fEnv.taskScheduler().scheduleDelayedTask(0, [this] { processPendingDeletions(); });
}

size_t GenericMediaServer::numServerMediaSessions() {
    std::lock_guard<std::mutex> hold(fTableLock);
    return fSessions.size();
}

// Lookup and count happen under one lock, so a deletion cannot slip in between. Each non-null
// result has to be paired with one releaseSession, or the stream outlives its removal.
ServerMediaSession* GenericMediaServer::lookupAndReference(const std::string& streamName) {
    std::lock_guard<std::mutex> hold(fTableLock);
    auto it = fSessions.find(streamName);
    if (it == fSessions.end()) return nullptr;
    ++it->second->fReferenceCount;
    return it->second;
}

// The caller must hold a reference, or the object might be gone already.
bool GenericMediaServer::isRemoved(ServerMediaSession* session) {
    std::lock_guard<std::mutex> hold(fTableLock);
    return session->fRemoved;
}

// The decision is made under the lock and the delete follows outside it. fDeleteWhenUnreferenced
// marks a removed stream that processPendingDeletions found still in use, so here the last user
// deletes it.
void GenericMediaServer::releaseSession(ServerMediaSession* session) {
    bool del = false;
    {
        std::lock_guard<std::mutex> hold(fTableLock);
        if (session->fReferenceCount > 0) --session->fReferenceCount;
        del = session->fReferenceCount == 0 && session->fDeleteWhenUnreferenced;
    }
    if (del) delete session;
}

// The list is swapped out first and worked on without the lock: closing client sessions ends in
// releaseSession, which takes fTableLock itself, and one thread cannot lock a std::mutex twice.
void GenericMediaServer::processPendingDeletions() {
    std::vector<std::pair<ServerMediaSession*, bool>> pending;
    {
        std::lock_guard<std::mutex> hold(fTableLock);
        pending.swap(fPending);
    }
    for (auto& p : pending) {
        // Closing the clients first drops their references, so the count below can already be 0
        // and the stream goes at once.
        if (p.second) closeAllClientSessionsForServerMediaSession(p.first);
        bool del;
        {
            std::lock_guard<std::mutex> hold(fTableLock);
            // Added again meanwhile (openstream of the same object): kept.
            if (!p.first->fRemoved) continue;
            del = p.first->fReferenceCount == 0;
            // Still referenced, by a client session or a waiting DESCRIBE: releaseSession deletes
            // it later.
            if (!del) p.first->fDeleteWhenUnreferenced = true;
        }
        if (del) delete p.first;
    }
}

// Deletes what is still registered without looking at reference counts, so client sessions and
// connections must be gone by then; ~RTSPServer calls it after closing them.
void GenericMediaServer::deleteAllSessions() {
    processPendingDeletions();
    std::map<std::string, ServerMediaSession*> left;
    {
        std::lock_guard<std::mutex> hold(fTableLock);
        left.swap(fSessions);
    }
    for (auto& s : left) delete s.second;
}

// ------------------------------------------------------ RTSPClientSession

class RTSPServer::RTSPClientSession {
public:
    // token comes from getStreamParameters and goes back to the same subsession through
    // deleteStream; dests holds a share of the connection's TcpOutput when the media are
    // interleaved.
    struct Stream {
        OnDemandServerMediaSubsession* subsession;
        StreamState* token;
        Destinations dests;
    };
    RTSPClientSession(RTSPServer& server, unsigned id, ServerMediaSession* session)
        : fServer(server), fId(id), fSession(session), fLastActivity(monotonicMicros()) {}
    // Streams end before the reference is released, since that release may delete the session they
    // belong to.
    ~RTSPClientSession() {
        for (auto& s : fStreams) s.subsession->deleteStream(fId, s.token);
        fServer.releaseSession(fSession);
    }
    RTSPClientSession(const RTSPClientSession&) = delete;
    RTSPClientSession& operator=(const RTSPClientSession&) = delete;

    Stream* findStream(OnDemandServerMediaSubsession* sub) {
        for (auto& s : fStreams) {
            if (s.subsession == sub) return &s;
        }
        return nullptr;
    }
    void deleteStreamOf(OnDemandServerMediaSubsession* sub) {
        for (auto it = fStreams.begin(); it != fStreams.end(); ++it) {
            if (it->subsession == sub) {
                sub->deleteStream(fId, it->token);
                fStreams.erase(it);
                return;
            }
        }
    }
    // Media sent over UDP do not count, so closing the control connection of a UDP client leaves
    // its session in place.
    bool usesConnection(const TcpOutput* out) const {
        for (const auto& s : fStreams) {
            if (s.dests.isTCP && s.dests.tcp.get() == out) return true;
        }
        return false;
    }
    void noteLiveness() { fLastActivity = monotonicMicros(); }

    RTSPServer& fServer;
    unsigned fId;
    uint64_t fConnectionSerial = 0;  // of the connection its last request came on
    ServerMediaSession* fSession;
    std::vector<Stream> fStreams;
    int64_t fLastActivity;
};

// --------------------------------------------------- RTSPClientConnection

class RTSPServer::RTSPClientConnection {
public:
    RTSPClientConnection(RTSPServer& server, int fd, const sockaddr_in& peer, const sockaddr_in& local)
        : fServer(server), fSocket(fd), fPeer(peer), fLocal(local), fOutput(std::make_shared<TcpOutput>(fd)) {}
    // The waiting DESCRIBE is dropped first, as its task would call into a deleted object and its
    // reference would stay behind. The output is shut before close(), because others may still
    // share it and the descriptor number can be given to another connection.
    ~RTSPClientConnection() {
        cancelPendingDescribe();
        fOutput->shutdownOutput();
        close(fSocket);
    }
    RTSPClientConnection(const RTSPClientConnection&) = delete;
    RTSPClientConnection& operator=(const RTSPClientConnection&) = delete;

    // The socket is readable; false when the connection is to be closed.
    bool incomingRequestHandler();
    const std::shared_ptr<TcpOutput>& output() const { return fOutput; }
    int socketNum() const { return fSocket; }
    uint64_t serial() const { return fSerial; }
    int64_t lastRequestAt() const { return fLastRequestAt; }

private:
    // Processes what is buffered; false when the connection must end.
    bool handleRequestBytes();
    void handleRequest(const RTSPRequest& req);
    // Sends a response; `mutex` held by the caller.
    void sendLocked(const std::string& text);
    static std::string responseText(const RTSPRequest& req, const char* status, const std::string& headers,
                                    const std::string& body = "");
    void reply(const RTSPRequest& req, const char* status, const std::string& headers = "",
               const std::string& body = "");
    bool authenticationOK(const RTSPRequest& req);
    void handleCmd_OPTIONS(const RTSPRequest& req);
    void handleCmd_DESCRIBE(const RTSPRequest& req);
    void continueDescribe();
    void cancelPendingDescribe();
    void handleCmd_SETUP(const RTSPRequest& req);
    void handleCmd_withinSession(const RTSPRequest& req);
    bool findTrack(const std::string& path, ServerMediaSession*& session, OnDemandServerMediaSubsession*& sub);
    std::string localAddress() const { return addrText(fLocal); }
    void noteInterleavedData();
    // A request of the client session came on this connection.
    void noteSessionUse(RTSPClientSession* session) {
        session->noteLiveness();
        session->fConnectionSerial = fSerial;
    }

    RTSPServer& fServer;
    int fSocket;
    // Taken from a counter of the server; unlike the descriptor number it is not handed out again,
    // so it identifies the connection in later tasks and in client sessions.
    uint64_t fSerial = ++fServer.fConnectionSerial;
    sockaddr_in fPeer, fLocal;
    std::shared_ptr<TcpOutput> fOutput;
    std::string fInput;
    size_t fSkipBytes = 0;  // of an interleaved packet from the client
    std::string fNonce;
    // Asks for the connection to be closed once the current handler has returned;
    // handleRequestBytes takes no further request after it is set.
    bool fClose = false;
    int64_t fLastRequestAt = monotonicMicros();  // accepted, or the last request completed
    // A DESCRIBE waiting for the stream's parameter sets.
    bool fDescribePending = false;
    RTSPRequest fPendingRequest;
    ServerMediaSession* fPendingSession = nullptr;
    int64_t fPendingAskedAt = 0;
    BasicTaskScheduler::TaskToken fPendingTask = 0;
};

// Reads until the socket is drained: a read that does not fill buf ends the loop, a full one asks
// for more. Input keeps collecting while a DESCRIBE waits, so it is bounded: above 65536 + 16384 =
// 81920 bytes the connection is closed.
bool RTSPServer::RTSPClientConnection::incomingRequestHandler() {
    char buf[16384];
    for (;;) {
        ssize_t n = recv(fSocket, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            fInput.append(buf, static_cast<size_t>(n));
            if (fInput.size() > kMaxPendingInput + sizeof buf) return false;
            if (static_cast<size_t>(n) < sizeof buf) break;
            continue;
        }
        if (n == 0) return false;  // closed by the client
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        return false;
    }
    return handleRequestBytes();
}

void RTSPServer::RTSPClientConnection::noteInterleavedData() {
    for (auto& s : fServer.fClientSessions) {
        if (s.second->usesConnection(fOutput.get())) s.second->noteLiveness();
    }
}

// Takes one item after another from the front of fInput: the rest of an interleaved packet, a new
// one, stray line ends, or a request. It stops when fClose or fDescribePending is set, so requests
// behind a waiting DESCRIBE are answered after it; continueDescribe then calls this again.
bool RTSPServer::RTSPClientConnection::handleRequestBytes() {
    while (!fClose && !fDescribePending) {
        if (fSkipBytes > 0) {
            size_t n = std::min(fSkipBytes, fInput.size());
            fInput.erase(0, n);
            fSkipBytes -= n;
            if (fSkipBytes > 0) break;
        }
        if (fInput.empty()) break;
        if (fInput[0] == '$') {
            // An interleaved packet from the client (RTCP receiver reports).
            if (fInput.size() < 4) break;
            // The header is '$', a channel byte and a 16-bit big-endian length. Bytes 0x00 0x34
            // mean 52 of payload, so 4 + 52 = 56 are skipped, over several reads if need be; the
            // content is not looked at.
            fSkipBytes = 4 + ((static_cast<unsigned char>(fInput[2]) << 8) | static_cast<unsigned char>(fInput[3]));
            noteInterleavedData();
            continue;
        }
        if (fInput[0] == '\r' || fInput[0] == '\n') {
            fInput.erase(0, 1);
            continue;
        }
        RTSPRequest req;
        size_t consumed = 0;
        ParseStatus st = parseRTSPRequest(fInput.data(), fInput.size(), req, consumed);
        if (st == ParseStatus::Incomplete) {
            if (fInput.size() > kMaxPendingInput) return false;
            break;
        }
        if (st == ParseStatus::Bad || st == ParseStatus::TooLarge) {
            RTSP_LOG("%s %s request from %s refused\n", st == ParseStatus::Bad ? "malformed" : "oversized",
                     addrText(fPeer).c_str());
            reply(req, "400 Bad Request");
            // After a malformed request there is no telling where the next one starts, so the
            // connection ends here.
            return false;
        }
        // Removed before it is handled, because the handler of a DESCRIBE can call
        // handleRequestBytes again, which must begin with the next request.
        fInput.erase(0, consumed);
        // A complete request is what counts here; bytes that trickle in without finishing one do
        // not put off the idle check.
        fLastRequestAt = monotonicMicros();
        handleRequest(req);
    }
    return !fClose;
}

// A failed send just sets fClose, as the caller is still using this object.
void RTSPServer::RTSPClientConnection::sendLocked(const std::string& text) {
    if (!fOutput->sendResponse(text.data(), text.size())) fClose = true;
}

std::string RTSPServer::RTSPClientConnection::responseText(const RTSPRequest& req, const char* status,
                                                           const std::string& headers, const std::string& body) {
    std::string cseq = req.header("CSeq");
    if (cseq.size() > 32) cseq.resize(32);
    // headers has to consist of whole lines ending in CRLF, since either another header or the
    // blank line that ends the head follows directly.
    std::string text = std::string("RTSP/1.0 ") + status + "\r\nCSeq: " + cseq + "\r\n" + dateHeader() + headers;
    if (!body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return text + "\r\n" + body;
}

void RTSPServer::RTSPClientConnection::reply(const RTSPRequest& req, const char* status, const std::string& headers,
                                             const std::string& body) {
    // Under `mutex`: a response never lands inside an RTP packet that a
    // pushing thread is writing to this connection.
    MutexHolder hold(&mutex);
    sendLocked(responseText(req, status, headers, body));
}

// Without a database everyone passes. The first request checked on a connection gets a fresh nonce
// and a 401 whatever it carries; later ones must name this realm, that nonce and the request's
// resource, and their response must equal the one computed from the stored password. The client's
// own uri goes into that computation, which is why digestUriNamesRequest has to tie it to the
// request. On false the 401 has been sent already.
bool RTSPServer::RTSPClientConnection::authenticationOK(const RTSPRequest& req) {
    UserAuthenticationDatabase* db = fServer.fAuthDB;
    if (db == nullptr) return true;
    if (!fNonce.empty()) {
        DigestCredentials c;
        if (parseDigestAuthorization(req.header("Authorization"), c) && c.realm == db->realm() &&
            c.nonce == fNonce && digestUriNamesRequest(c.uri, req.url)) {
            const char* password = db->lookupPassword(c.username);
            if (password != nullptr &&
                sameDigest(c.response, digestResponse(c.username, db->realm(), password, c.nonce, req.method, c.uri)))
                return true;
        }
    } else {
        fNonce = randomHex(4);
    }
    // The same nonce for the whole connection: a client whose answer to it
    // was refused knows its credentials are wrong.
    reply(req, "401 Unauthorized",
          "WWW-Authenticate: Digest realm=\"" + db->realm() + "\", nonce=\"" + fNonce + "\"\r\n");
    return false;
}

// The order matters: without a CSeq the client cannot match a reply, so the connection ends;
// OPTIONS is answered before authentication; unknown methods get a 405 rather than a challenge.
// authenticationOK sends its own reply when it fails.
void RTSPServer::RTSPClientConnection::handleRequest(const RTSPRequest& req) {
    if (req.header("CSeq").empty()) {
        reply(req, "400 Bad Request");
        fClose = true;
        return;
    }
    if (req.version != "RTSP/1.0") {
        reply(req, "505 RTSP Version Not Supported");
        return;
    }
    if (equalsNoCase(req.method, "OPTIONS")) return handleCmd_OPTIONS(req);
    static const char* const kKnown[] = {"DESCRIBE", "SETUP", "PLAY", "PAUSE", "TEARDOWN", "GET_PARAMETER",
                                         "SET_PARAMETER"};
    bool known = false;
    for (const char* m : kKnown) known = known || req.method == m;
    if (!known) {
        reply(req, "405 Method Not Allowed", std::string("Allow: ") + kPublicMethods + "\r\n");
        return;
    }
    if (!authenticationOK(req)) return;
    if (req.method == "DESCRIBE") return handleCmd_DESCRIBE(req);
    if (req.method == "SETUP") return handleCmd_SETUP(req);
    handleCmd_withinSession(req);
}

void RTSPServer::RTSPClientConnection::handleCmd_OPTIONS(const RTSPRequest& req) {
    std::string session = req.header("Session");
    if (!session.empty()) {
        // OPTIONS with a Session header also serves as a keep-alive; an unknown id is ignored and
        // the answer is the same.
        RTSPClientSession* s = fServer.lookupClientSession(session);
        if (s != nullptr) noteSessionUse(s);
    }
    reply(req, "200 OK", std::string("Public: ") + kPublicMethods + "\r\n");
}

void RTSPServer::RTSPClientConnection::handleCmd_DESCRIBE(const RTSPRequest& req) {
    std::string name = stripTrailingSlashes(urlPath(req.url));
    // This reference is held for as long as the DESCRIBE waits: continueDescribe releases it after
    // the answer, cancelPendingDescribe when the connection goes first.
    ServerMediaSession* session = fServer.lookupAndReference(name);
    if (session == nullptr) {
        reply(req, "404 Stream Not Found");
        return;
    }
    // A copy, as the caller's request is gone by the time a retry runs.
    fPendingRequest = req;
    fPendingSession = session;
    fPendingAskedAt = monotonicMicros();
    fDescribePending = true;
    continueDescribe();
}

// Runs right away for a new DESCRIBE and then from a task until the description is ready or has
// failed. A stream removed while waiting is answered with 404. fPendingAskedAt is not renewed by a
// retry, so generateSDPDescription gets the same start time at each try.
void RTSPServer::RTSPClientConnection::continueDescribe() {
    fPendingTask = 0;
    const RTSPRequest& req = fPendingRequest;
    std::string sdp;
    SdpResult r = fServer.isRemoved(fPendingSession) ? SDP_NONE
                                                     : fPendingSession->generateSDPDescription(localAddress(), sdp,
                                                                                               fPendingAskedAt);
    if (r == SDP_PENDING) {
        // Answered once a pushed frame has brought the parameter sets (and
        // the audio its first frame, or its wait is over).
        fPendingTask = fServer.envir().taskScheduler().scheduleDelayedTask(kDescribeRetryMicros,
                                                                           [this] { continueDescribe(); });
        return;
    }
    if (r == SDP_READY) {
        std::string base = req.url;
        // Relative URLs resolve against the base up to its last slash: "track1" against
        // ".../live/" gives ".../live/track1", but against ".../live" it would give ".../track1".
        if (base.empty() || base.back() != '/') base += '/';
        reply(req, "200 OK", "Content-Base: " + base + "\r\nContent-Type: application/sdp\r\n", sdp);
    } else {
        reply(req, "404 Stream Not Found");
    }
    fServer.releaseSession(fPendingSession);
    fPendingSession = nullptr;
    // Cleared before handleRequestBytes, whose loop does not run while it is set.
    fDescribePending = false;
    // Requests that arrived meanwhile.
    if (!handleRequestBytes() || fClose) {
        RTSPServer& server = fServer;
        int fd = fSocket;
        uint64_t serial = fSerial;
        // Not from inside this object's own call: closed by a task.
        server.envir().taskScheduler().scheduleDelayedTask(0, [&server, fd, serial] {
            // By the time the task runs the connection may be gone and its descriptor number in
            // use by a newer one, hence the lookup and the check of the serial.
            auto it = server.fConnections.find(fd);
            if (it != server.fConnections.end() && it->second->serial() == serial) server.closeConnection(it->second);
        });
    }
}

void RTSPServer::RTSPClientConnection::cancelPendingDescribe() {
    if (!fDescribePending) return;
    fServer.envir().taskScheduler().unscheduleDelayedTask(fPendingTask);
    fServer.releaseSession(fPendingSession);
    fPendingSession = nullptr;
    fDescribePending = false;
}

// On true, session carries a reference that the caller must release or hand on; on false there is
// none. The whole path is tried as a stream name first, then the part before its last slash with
// the rest as the track: "live/track1" gives stream "live" and track "track1". For a stream URL,
// sub stays null unless the stream has exactly one track.
bool RTSPServer::RTSPClientConnection::findTrack(const std::string& path, ServerMediaSession*& session,
                                                 OnDemandServerMediaSubsession*& sub) {
    session = fServer.lookupAndReference(path);
    sub = nullptr;
    if (session != nullptr) {
        // The aggregate URL of a stream with one track names that track.
        if (session->numSubsessions() == 1) sub = session->subsessions()[0];
        return true;
    }
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return false;
    session = fServer.lookupAndReference(path.substr(0, slash));
    if (session == nullptr) return false;
    sub = session->lookupSubsession(path.substr(slash + 1));
    if (sub == nullptr) {
        fServer.releaseSession(session);  // no such track
        session = nullptr;
        return false;
    }
    return true;
}

void RTSPServer::RTSPClientConnection::handleCmd_SETUP(const RTSPRequest& req) {
    ServerMediaSession* session = nullptr;
    OnDemandServerMediaSubsession* sub = nullptr;
    if (!findTrack(stripTrailingSlashes(urlPath(req.url)), session, sub)) {
        reply(req, "404 Stream Not Found");
        return;
    }
    if (sub == nullptr) {
        fServer.releaseSession(session);
        reply(req, session->numSubsessions() > 1 ? "459 Aggregate Operation Not Allowed" : "404 Stream Not Found");
        return;
    }
    TransportSpec t;
    if (!parseTransportHeader(req.header("Transport"), t)) {
        fServer.releaseSession(session);
        reply(req, "461 Unsupported Transport");
        return;
    }
    RTSPClientSession* cs = nullptr;
    std::string sessionHeader = req.header("Session");
    if (!sessionHeader.empty()) {
        cs = fServer.lookupClientSession(sessionHeader);
        // A client session belongs to one stream, so further tracks have to come from that same
        // ServerMediaSession.
        if (cs == nullptr || cs->fSession != session) {
            fServer.releaseSession(session);
            reply(req, cs == nullptr ? "454 Session Not Found" : "455 Method Not Valid in This State");
            return;
        }
        fServer.releaseSession(session);  // the client session holds one already
        noteSessionUse(cs);
    } else {
        // The reference from findTrack passes to the new client session, whose destructor releases
        // it.
        cs = fServer.createClientSession(session);
        noteSessionUse(cs);
    }
    cs->deleteStreamOf(sub);  // a repeated SETUP of a track replaces it
    Destinations d;
    d.isTCP = t.tcp;
    d.addr = fPeer;  // media go to the client itself, never to a third address
    if (t.tcp) {
        d.tcp = fOutput;
        // Default channels by track: track 1 gets 0 and 1, track 2 gets 2 and 3, so that tracks
        // with defaults do not collide on one connection. A pair given by the client takes
        // precedence.
        int base = static_cast<int>(2 * (sub->trackNumber() - 1));
        d.rtpChannelId = static_cast<unsigned char>(t.rtpChannel >= 0 ? t.rtpChannel : base);
        d.rtcpChannelId = static_cast<unsigned char>(t.rtcpChannel >= 0 ? t.rtcpChannel : d.rtpChannelId + 1);
    } else {
        d.rtpPort = t.clientRTPPort;
        d.rtcpPort = t.clientRTCPPort;
    }
    StreamState* token = nullptr;
    uint16_t serverRTP = 0, serverRTCP = 0;
    if (!sub->getStreamParameters(cs->fId, d, token, serverRTP, serverRTCP)) {
        // A session left without any stream, whether new or emptied by the replacement above, is
        // not kept.
        if (cs->fStreams.empty()) fServer.deleteClientSession(cs);
        reply(req, "404 Stream Not Found");
        return;
    }
    cs->fStreams.push_back(RTSPClientSession::Stream{sub, token, d});
    char transport[256];
    if (t.tcp)
        std::snprintf(transport, sizeof transport,
                      "Transport: RTP/AVP/TCP;unicast;destination=%s;source=%s;interleaved=%u-%u\r\n",
                      addrText(fPeer).c_str(), localAddress().c_str(), d.rtpChannelId, d.rtcpChannelId);
    else
        std::snprintf(transport, sizeof transport,
                      "Transport: RTP/AVP;unicast;destination=%s;source=%s;client_port=%u-%u;server_port=%u-%u\r\n",
                      addrText(fPeer).c_str(), localAddress().c_str(), d.rtpPort, d.rtcpPort, serverRTP, serverRTCP);
    char sessionLine[64];
    // The id goes out as eight hex digits, the form parseSessionId reads back, and the timeout, in
    // whole seconds, is the silence after which checkLiveness reclaims the session.
    std::snprintf(sessionLine, sizeof sessionLine, "Session: %08X;timeout=%u\r\n", cs->fId,
                  static_cast<unsigned>(fServer.fReclamationMicros / 1000000));
    reply(req, "200 OK", std::string(transport) + sessionLine);
}

// A Session header that names no known session gets a 454; a missing one is accepted just for
// GET_PARAMETER and SET_PARAMETER. Those are answered before the stream is looked at, so from
// there on cs is not null.
void RTSPServer::RTSPClientConnection::handleCmd_withinSession(const RTSPRequest& req) {
    std::string sessionHeader = req.header("Session");
    RTSPClientSession* cs = sessionHeader.empty() ? nullptr : fServer.lookupClientSession(sessionHeader);
    bool parameterRequest = req.method == "GET_PARAMETER" || req.method == "SET_PARAMETER";
    if (cs == nullptr && !(parameterRequest && sessionHeader.empty())) {
        reply(req, "454 Session Not Found");
        return;
    }
    char sessionLine[32] = "";
    if (cs != nullptr) {
        noteSessionUse(cs);
        std::snprintf(sessionLine, sizeof sessionLine, "Session: %08X\r\n", cs->fId);
    }
    if (parameterRequest || req.method == "PAUSE") {
        // Parameters are not kept; PAUSE has no effect on a live stream
        // that all clients share.
        reply(req, "200 OK", sessionLine);
        return;
    }
    // The track the URL names, or all of the session.
    std::string path = stripTrailingSlashes(urlPath(req.url));
    OnDemandServerMediaSubsession* only = nullptr;
    const std::string& name = cs->fSession->streamName();
    // For stream "live", the path "live/track1" selects track1. Comparing with name + "/" keeps a
    // path such as "live2" from matching.
    if (path != name && path.size() > name.size() && path.compare(0, name.size() + 1, name + "/") == 0)
        only = cs->fSession->lookupSubsession(path.substr(name.size() + 1));
    if (req.method == "TEARDOWN") {
        // The streams end first: no packet follows the reply.
        if (only != nullptr) cs->deleteStreamOf(only);
        // A session that has lost its last track is deleted as well. sessionLine was formatted
        // earlier, so the reply does not touch the deleted session.
        if (only == nullptr || cs->fStreams.empty()) fServer.deleteClientSession(cs);
        reply(req, "200 OK", sessionLine);
        return;
    }
    // PLAY: the streams start, and the reply goes out, under `mutex`, so
    // that on a TCP connection the reply comes before the first packet.
    std::string base = stripTrailingSlashes(req.url);
    // Takes the track and its slash off again: ".../live/track1" less 6 + 1 characters is
    // ".../live", and the loop below appends the id of each track.
    if (only != nullptr) base = base.substr(0, base.size() - only->trackId().size() - 1);
    std::string rtpInfo;
    // Held to the end of the function, through the reports as well; hence sendLocked and
    // sendReportLocked here in place of reply, which takes the lock itself.
    MutexHolder hold(&mutex);
    for (auto& s : cs->fStreams) {
        if (only != nullptr && s.subsession != only) continue;
        uint16_t seq = 0;
        uint32_t rtptime = 0;
        s.subsession->startStream(cs->fId, s.token, seq, rtptime);
        char item[64];
        std::snprintf(item, sizeof item, ";seq=%u;rtptime=%u", seq, rtptime);
        if (!rtpInfo.empty()) rtpInfo += ",";
        rtpInfo += "url=" + base + "/" + s.subsession->trackId() + item;
    }
    std::string headers = "Range: npt=0.000-\r\n" + std::string(sessionLine);
    if (!rtpInfo.empty()) headers += "RTP-Info: " + rtpInfo + "\r\n";
    sendLocked(responseText(req, "200 OK", headers));
    // A sender report before the first packet: clients map RTP time to
    // wall-clock time from the start instead of re-basing mid-stream.
    for (auto& s : cs->fStreams) {
        if ((only == nullptr || s.subsession == only) && s.token != nullptr) s.token->rtcp()->sendReportLocked();
    }
}

// --------------------------------------------------------------- RTSPServer

RTSPServer* RTSPServer::createNew(UsageEnvironment& env, uint16_t ourPort, UserAuthenticationDatabase* authDatabase,
                                  unsigned reclamationSeconds, unsigned idleSeconds) {
    // The call updates ourPort, so with port 0 the server is told the one it really got. On
    // failure the message is left in env.
    int s = setUpOurSocket(env, ourPort);
    if (s < 0) return nullptr;
    return new RTSPServer(env, s, ourPort, authDatabase, reclamationSeconds, idleSeconds);
}

RTSPServer::RTSPServer(UsageEnvironment& env, int ourSocket, uint16_t ourPort,
                       UserAuthenticationDatabase* authDatabase, unsigned reclamationSeconds, unsigned idleSeconds)
    : GenericMediaServer(env, ourSocket, ourPort),
      fAuthDB(authDatabase),
      fReclamationMicros(static_cast<int64_t>(reclamationSeconds) * 1000000),
      fIdleMicros(static_cast<int64_t>(idleSeconds) * 1000000) {
    env.taskScheduler().setBackgroundHandling(fServerSocket, BasicTaskScheduler::SOCKET_READABLE,
                                              [this](int) { incomingConnectionHandler(); });
    fLivenessTask = env.taskScheduler().scheduleDelayedTask(kLivenessCheckMicros, [this] { checkLiveness(); });
}

// Order matters: first the callbacks that could run into a half-destroyed server, then connections
// with the sessions streaming over them, then the remaining sessions, and the streams last, since
// deleteAllSessions ignores references. The base class closes the listening socket afterwards.
RTSPServer::~RTSPServer() {
    fEnv.taskScheduler().unscheduleDelayedTask(fLivenessTask);
    fEnv.taskScheduler().unscheduleDelayedTask(fListenTask);
    fEnv.taskScheduler().disableBackgroundHandling(fServerSocket);
    while (!fConnections.empty()) closeConnection(fConnections.begin()->second);
    while (!fClientSessions.empty()) deleteClientSession(fClientSessions.begin()->second);
    deleteAllSessions();
}

// In network byte order: the configured address, else the first IPv4 interface address whose top
// byte is not 127, else loopback.
uint32_t RTSPServer::MyIpAddr() const {
    if (ReceivingInterfaceAddr != 0) return ReceivingInterfaceAddr;
    uint32_t found = htonl(INADDR_LOOPBACK);
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
        for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
            if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
            uint32_t a = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
            if ((ntohl(a) >> 24) == 127) continue;
            found = a;
            break;
        }
        freeifaddrs(list);
    }
    return found;
}

// The server owns the connection through fConnections, keyed by descriptor. The handler keeps a
// bare pointer, so closeConnection has to remove the handler before it deletes the object.
void RTSPServer::adoptConnection(int fd, const sockaddr_in& peer, const sockaddr_in& local) {
    auto* c = new RTSPClientConnection(*this, fd, peer, local);
    fConnections[fd] = c;
    fEnv.taskScheduler().setBackgroundHandling(fd, BasicTaskScheduler::SOCKET_READABLE, [this, c](int) {
        if (!c->incomingRequestHandler()) closeConnection(c);
    });
}

// Accepts until the queue is empty, as one event can stand for several connections. Running out of
// descriptors or memory pauses the listener; other errors, EAGAIN among them, just end the round.
void RTSPServer::incomingConnectionHandler() {
    for (;;) {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        int fd = accept4(fServerSocket, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) backOffListener(errno);
            return;
        }
        if (fAcceptFailing) {
            fAcceptFailing = false;
            fAcceptBackoffMicros = kAcceptBackoffMicros;
            RTSP_LOG("%s accepting connections again\n");
        }
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        int size = kSendBufferSize;
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        sockaddr_in local{};
        len = sizeof local;
        // The address the client reached, which goes into the SDP and the Transport reply.
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
        adoptConnection(fd, peer, local);
    }
}

void RTSPServer::backOffListener(int err) {
    // The connection stays in the listen queue; the listener, still
    // readable, is left alone for a while instead of being polled in a
    // loop (the server thread runs at real-time priority).
    if (!fAcceptFailing)
        RTSP_LOG("%s accept() failed: %s; new connections wait until descriptors are free\n", std::strerror(err));
    fAcceptFailing = true;
    fEnv.taskScheduler().disableBackgroundHandling(fServerSocket);
    fListenTask = fEnv.taskScheduler().scheduleDelayedTask(fAcceptBackoffMicros, [this] {
        fListenTask = 0;
        fEnv.taskScheduler().setBackgroundHandling(fServerSocket, BasicTaskScheduler::SOCKET_READABLE,
                                                   [this](int) { incomingConnectionHandler(); });
    });
    // Starting from kAcceptBackoffMicros the pauses grow as 0.1, 0.2, 0.4, 0.8 and then 1 second;
    // the next successful accept resets them.
    fAcceptBackoffMicros = std::min<int64_t>(fAcceptBackoffMicros * 2, kMaxAcceptBackoffMicros);
}

// There are two ways to hold a session: its last request came on this connection, or its media go
// over it. The first covers UDP clients, whose connection may be quiet while they play.
bool RTSPServer::connectionHasSession(RTSPClientConnection* connection) const {
    for (const auto& s : fClientSessions) {
        if (s.second->fConnectionSerial == connection->serial() || s.second->usesConnection(connection->output().get()))
            return true;
    }
    return false;
}

// The handler and the table entry go first, so that the scheduler no longer calls into the object.
// Sessions are gathered before they are deleted, because deleteClientSession erases from the map
// being walked. The pointer is invalid afterwards.
void RTSPServer::closeConnection(RTSPClientConnection* connection) {
    fEnv.taskScheduler().disableBackgroundHandling(connection->socketNum());
    fConnections.erase(connection->socketNum());
    // Sessions that stream over this connection end with it.
    std::vector<RTSPClientSession*> gone;
    for (auto& s : fClientSessions) {
        if (s.second->usesConnection(connection->output().get())) gone.push_back(s.second);
    }
    for (auto* s : gone) deleteClientSession(s);
    delete connection;
}

// Takes over the caller's reference to session. An id of 0 or one already in use is drawn again.
RTSPServer::RTSPClientSession* RTSPServer::createClientSession(ServerMediaSession* session) {
    unsigned id;
    do {
        id = random32();
    } while (id == 0 || fClientSessions.count(id) != 0);
    auto* s = new RTSPClientSession(*this, id, session);
    fClientSessions[id] = s;
    return s;
}

RTSPServer::RTSPClientSession* RTSPServer::lookupClientSession(const std::string& sessionHeader) {
    unsigned id = 0;
    if (!parseSessionId(sessionHeader, id)) return nullptr;
    auto it = fClientSessions.find(id);
    return it == fClientSessions.end() ? nullptr : it->second;
}

void RTSPServer::deleteClientSession(RTSPClientSession* session) {
    fClientSessions.erase(session->fId);
    delete session;
}

// Takes an id rather than a pointer, so a call for a session that has gone is simply ignored.
void RTSPServer::noteClientLiveness(unsigned clientSessionId) {
    auto it = fClientSessions.find(clientSessionId);
    if (it != fClientSessions.end()) it->second->noteLiveness();
}

void RTSPServer::closeAllClientSessionsForServerMediaSession(ServerMediaSession* session) {
    std::vector<RTSPClientSession*> gone;
    for (auto& s : fClientSessions) {
        if (s.second->fSession == session) gone.push_back(s.second);
    }
    for (auto* s : gone) deleteClientSession(s);
}

// Runs once per kLivenessCheckMicros and schedules itself again at its end. Sessions silent for
// longer than the reclamation time go first, then connections that are both idle and without a
// session, so a connection whose session was just reclaimed can be closed in the same pass.
void RTSPServer::checkLiveness() {
    fLivenessTask = 0;
    int64_t now = monotonicMicros();
    std::vector<RTSPClientSession*> gone;
    for (auto& s : fClientSessions) {
        if (now - s.second->fLastActivity > fReclamationMicros) gone.push_back(s.second);
    }
    for (auto* s : gone) {
        RTSP_LOG("%s client session %08X reclaimed: no sign of life\n", s->fId);
        // A connection that only carried this session's media is ended too
        // (its client has gone quiet, maybe stalled behind a full socket).
        std::vector<RTSPClientConnection*> conns;
        // Collected while the session still exists, as usesConnection reads its streams.
        for (auto& c : fConnections) {
            if (s->usesConnection(c.second->output().get())) conns.push_back(c.second);
        }
        deleteClientSession(s);
        for (auto* c : conns) closeConnection(c);
    }
    // Connections that hold no session and have completed no request for
    // the idle time (slow or silent ones): each holds a descriptor.
    std::vector<RTSPClientConnection*> idle;
    for (auto& c : fConnections) {
        if (now - c.second->lastRequestAt() > fIdleMicros && !connectionHasSession(c.second)) idle.push_back(c.second);
    }
    if (!idle.empty())
        RTSP_LOG("%s %u connections without a session closed: no request for %u s\n",
                 static_cast<unsigned>(idle.size()), static_cast<unsigned>(fIdleMicros / 1000000));
    for (auto* c : idle) closeConnection(c);
    fLivenessTask = fEnv.taskScheduler().scheduleDelayedTask(kLivenessCheckMicros, [this] { checkLiveness(); });
}

}  // namespace rtsppush

// Services and sessions: a client's handles on another module's queue.
#include "wex/wex_sessions.h"

#include <cstring>
#include <set>

#include "wex/qf_log.h"
#include "wex_handles.h"
#include "wex_internal.h"

using namespace wexhost;

namespace {

// Keeps a client thread's services and the sessions it has asked for or opened on them. Opening
// takes two steps: WexOpenSession posts a request and leaves its id in pending, and
// WexGetOpenSessionHandle, called while the acknowledgement is the thread's current message, turns
// that id into a handle. WexSendMsg and WexCloseSession then go from session to service to find
// the queue to post to. The helpers that look up or drop entries take no lock; their callers hold
// g_mutex.
struct Service {
  std::string name;        // the service's queue
  std::string client;      // queue of the thread that opened it
  std::set<uint32_t> pending;            // session ids asked for
  std::map<uint32_t, HANDLE> sessions;   // opened sessions by id
};

// Holds the service's handle, not a pointer, so a lookup through a closed service fails instead of
// reaching old state.
struct Session {
  HANDLE service;
  uint32_t id;
};

// Guards what services and sessions hold; the handle table guards the
// handles themselves.
std::mutex g_mutex;
uint32_t g_nextId = 1;

std::shared_ptr<Service> LiveService(HANDLE h) { return Lookup<Service>(h, HandleKind::Service); }
std::shared_ptr<Session> LiveSession(HANDLE h) { return Lookup<Session>(h, HandleKind::Session); }

// Takes the handle and id by value because DropService passes them from the very map node that
// erase destroys.
void DropSession(Service& svc, HANDLE hSession, uint32_t id) {
  svc.sessions.erase(id);
  ReleaseHandle(hSession, HandleKind::Session);
}

// Releases the sessions before the service and posts no close requests for them. Each round takes
// begin() afresh, since DropSession erases that entry.
void DropService(HANDLE hService) {
  if (auto svc = LiveService(hService)) {
    while (!svc->sessions.empty()) {
      auto first = svc->sessions.begin();
      DropSession(*svc, first->second, first->first);
    }
  }
  ReleaseHandle(hService, HandleKind::Service);
}

bool SendRequest(const Service* svc, uint32_t cmd, uint32_t id) {
  WexSessionRequest req{};
  strncpy(req.client, svc->client.c_str(), sizeof(req.client) - 1);
  req.sessionId = id;
  Message msg;
  msg.source = svc->client;
  msg.cmd = cmd;
  const auto* p = reinterpret_cast<const uint8_t*>(&req);
  msg.data.assign(p, p + sizeof(req));
  return PostTo(svc->name, std::move(msg));
}

}  // namespace

namespace wexhost {
void ResetSessions() {
  std::lock_guard<std::mutex> lock(g_mutex);
  for (HANDLE h : HandlesOf(HandleKind::Service)) DropService(h);
  // Sessions whose service went first (none are expected).
  for (HANDLE h : HandlesOf(HandleKind::Session)) ReleaseHandle(h, HandleKind::Session);
}
}  // namespace wexhost

HANDLE WexOpenService(HANDLE hApp, const char* serviceName) {
  ThreadCtx* ctx = ToThread(hApp);
  if (!ctx || !serviceName || !*serviceName || strnlen(serviceName, MAX_NAME_SIZE_APP) >= MAX_NAME_SIZE_APP)
    return nullptr;
  if (!FindQueue(serviceName)) return nullptr;
  auto svc = std::make_shared<Service>();
  svc->name = serviceName;
  svc->client = ctx->name;
  std::lock_guard<std::mutex> lock(g_mutex);
  return NewHandle(HandleKind::Service, std::move(svc));
}

eWexStatus WexCloseService(HANDLE hApp, HANDLE hService) {
  if (!ToThread(hApp)) return eWexStatusInvldHandle;
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!LiveService(hService)) return eWexStatusInvldHandle;
  DropService(hService);
  return eWexStatusOK;
}

eWexStatus WexOpenSession(HANDLE hApp, HANDLE hService) {
  ThreadCtx* ctx = ToThread(hApp);
  if (!ctx) return eWexStatusInvldHandle;
  std::lock_guard<std::mutex> lock(g_mutex);
  auto svc = LiveService(hService);
  if (!svc || svc->client != ctx->name) return eWexStatusInvldHandle;
  uint32_t id = g_nextId++;
  if (!SendRequest(svc.get(), WEX_PROTOCOL_OPEN_SESSION_REQ, id)) return eWexStatusNotFound;
  // An acknowledgement may arrive before this insert, but WexGetOpenSessionHandle needs g_mutex,
  // still held here, so it finds the id.
  svc->pending.insert(id);
  return eWexStatusOK;
}

HANDLE WexGetOpenSessionHandle(HANDLE hApp) {
  ThreadCtx* ctx = ToThread(hApp);
  if (!ctx || !ctx->current) return nullptr;
  const Message& msg = *ctx->current;
  if (msg.kind != Message::Kind::Command || msg.cmd != WEX_PROTOCOL_OPEN_SESSION_ACK ||
      msg.data.size() != sizeof(WexSessionAck))
    return nullptr;
  WexSessionAck ack;
  memcpy(&ack, msg.data.data(), sizeof(ack));
  // The bytes come from a message, so the terminator is forced before the name is compared as a
  // string.
  ack.service[sizeof(ack.service) - 1] = '\0';
  if (msg.source != ack.service || ack.status != 0) return nullptr;
  std::lock_guard<std::mutex> lock(g_mutex);
  for (HANDLE h : HandlesOf(HandleKind::Service)) {
    auto svc = LiveService(h);
    if (!svc || svc->client != ctx->name || svc->name != msg.source) continue;
    auto open = svc->sessions.find(ack.sessionId);
    if (open != svc->sessions.end()) return open->second;  // the same ack asked twice
    // One client may hold several handles on the same queue, and the id picks the right one. With
    // id 1 pending on the first and 2 on the second, an acknowledgement for 2 erases nothing in
    // the first and goes on to the second.
    if (!svc->pending.erase(ack.sessionId)) continue;
    HANDLE session = NewHandle(HandleKind::Session, std::make_shared<Session>(Session{h, ack.sessionId}));
    if (session) svc->sessions[ack.sessionId] = session;
    return session;
  }
  QfLog(__LINE__, 30, __func__, "open-session acknowledgement from %s matches no request", msg.source.c_str());
  return nullptr;
}

eWexStatus WexCloseSession(HANDLE hService, HANDLE hSession) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto svc = LiveService(hService);
  auto s = LiveSession(hSession);
  if (!svc || !s || s->service != hService) return eWexStatusInvldHandle;
  bool sent = SendRequest(svc.get(), WEX_PROTOCOL_CLOSE_SESSION_REQ, s->id);
  // The handle goes even when the request could not be posted, so eWexStatusNotFound still means
  // the session is closed here.
  DropSession(*svc, hSession, s->id);
  return sent ? eWexStatusOK : eWexStatusNotFound;
}

eWexStatus WexSendMsg(HANDLE hSession, uint32_t cmd, uint32_t length, const void* data) {
  if (length && !data) return eWexStatusInvldParam;
  std::string dest, source;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto s = LiveSession(hSession);
    auto svc = s ? LiveService(s->service) : nullptr;
    if (!svc) return eWexStatusInvldHandle;
    dest = svc->name;
    source = svc->client;
  }
  Message msg;
  msg.source = source;
  msg.cmd = cmd;
  if (length) {
    const auto* p = static_cast<const uint8_t*>(data);
    msg.data.assign(p, p + length);
  }
  return PostTo(dest, std::move(msg)) ? eWexStatusOK : eWexStatusNotFound;
}

// Accepts a session or a service handle. The pointer leads into the Service's own string, so it
// must not be used after that service is closed.
const char* WexGetSessionName(HANDLE h) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (auto s = LiveSession(h)) {
    if (auto svc = LiveService(s->service)) return svc->name.c_str();
  }
  if (auto svc = LiveService(h)) return svc->name.c_str();
  return nullptr;
}

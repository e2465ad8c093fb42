// Services and sessions: a client's handles on another module's queue.
#include "wex/wex_sessions.h"

#include <cstring>
#include <set>

#include "wex/qf_log.h"
#include "wex_internal.h"

using namespace wexhost;

namespace {

struct Session;

struct Service {
  std::string name;        // the service's queue
  std::string client;      // queue of the thread that opened it
  std::set<uint32_t> pending;             // session ids asked for
  std::map<uint32_t, Session*> sessions;  // opened sessions by id
};

struct Session {
  Service* service;
  uint32_t id;
};

std::mutex g_mutex;
std::set<void*>& Live() {
  static auto* s = new std::set<void*>();
  return *s;
}
uint32_t g_nextId = 1;

// Sessions and services share the live set; a session's first member is a
// pointer, a service's a string, so each handle records its type here.
std::set<void*>& SessionSet() {
  static auto* s = new std::set<void*>();
  return *s;
}

Service* LiveService(HANDLE h) {
  if (!h || !Live().count(h) || SessionSet().count(h)) return nullptr;
  return static_cast<Service*>(h);
}

Session* LiveSession(HANDLE h) {
  if (!h || !SessionSet().count(h)) return nullptr;
  return static_cast<Session*>(h);
}

void DropSession(Session* s) {
  s->service->sessions.erase(s->id);
  SessionSet().erase(s);
  Live().erase(s);
  delete s;
}

void DropService(Service* svc) {
  while (!svc->sessions.empty()) DropSession(svc->sessions.begin()->second);
  Live().erase(svc);
  delete svc;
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
  std::vector<void*> services;
  for (void* h : Live())
    if (!SessionSet().count(h)) services.push_back(h);
  for (void* h : services) DropService(static_cast<Service*>(h));
  Live().clear();
  SessionSet().clear();
}
}  // namespace wexhost

HANDLE WexOpenService(HANDLE hApp, const char* serviceName) {
  ThreadCtx* ctx = ToThread(hApp);
  if (!ctx || !serviceName || !*serviceName || strnlen(serviceName, MAX_NAME_SIZE_APP) >= MAX_NAME_SIZE_APP)
    return nullptr;
  if (!FindQueue(serviceName)) return nullptr;
  auto* svc = new Service();
  svc->name = serviceName;
  svc->client = ctx->name;
  std::lock_guard<std::mutex> lock(g_mutex);
  Live().insert(svc);
  return svc;
}

eWexStatus WexCloseService(HANDLE hApp, HANDLE hService) {
  if (!ToThread(hApp)) return eWexStatusInvldHandle;
  std::lock_guard<std::mutex> lock(g_mutex);
  Service* svc = LiveService(hService);
  if (!svc) return eWexStatusInvldHandle;
  DropService(svc);
  return eWexStatusOK;
}

eWexStatus WexOpenSession(HANDLE hApp, HANDLE hService) {
  ThreadCtx* ctx = ToThread(hApp);
  if (!ctx) return eWexStatusInvldHandle;
  std::lock_guard<std::mutex> lock(g_mutex);
  Service* svc = LiveService(hService);
  if (!svc || svc->client != ctx->name) return eWexStatusInvldHandle;
  uint32_t id = g_nextId++;
  if (!SendRequest(svc, WEX_PROTOCOL_OPEN_SESSION_REQ, id)) return eWexStatusNotFound;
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
  ack.service[sizeof(ack.service) - 1] = '\0';
  if (msg.source != ack.service || ack.status != 0) return nullptr;
  std::lock_guard<std::mutex> lock(g_mutex);
  for (void* h : Live()) {
    Service* svc = LiveService(h);
    if (!svc || svc->client != ctx->name || svc->name != msg.source) continue;
    auto open = svc->sessions.find(ack.sessionId);
    if (open != svc->sessions.end()) return open->second;  // the same ack asked twice
    if (!svc->pending.erase(ack.sessionId)) continue;
    auto* s = new Session{svc, ack.sessionId};
    svc->sessions[s->id] = s;
    Live().insert(s);
    SessionSet().insert(s);
    return s;
  }
  QfLog(__LINE__, 30, __func__, "open-session acknowledgement from %s matches no request", msg.source.c_str());
  return nullptr;
}

eWexStatus WexCloseSession(HANDLE hService, HANDLE hSession) {
  std::lock_guard<std::mutex> lock(g_mutex);
  Service* svc = LiveService(hService);
  Session* s = LiveSession(hSession);
  if (!svc || !s || s->service != svc) return eWexStatusInvldHandle;
  bool sent = SendRequest(svc, WEX_PROTOCOL_CLOSE_SESSION_REQ, s->id);
  DropSession(s);
  return sent ? eWexStatusOK : eWexStatusNotFound;
}

eWexStatus WexSendMsg(HANDLE hSession, uint32_t cmd, uint32_t length, const void* data) {
  if (length && !data) return eWexStatusInvldParam;
  std::string dest, source;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    Session* s = LiveSession(hSession);
    if (!s) return eWexStatusInvldHandle;
    dest = s->service->name;
    source = s->service->client;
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

const char* WexGetSessionName(HANDLE h) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (Session* s = LiveSession(h)) return s->service->name.c_str();
  if (Service* svc = LiveService(h)) return svc->name.c_str();
  return nullptr;
}

// Notifications, subscriptions and the persistence service "QF_NPPService"
// (policies in wex/wex_notifications.h).
#include "wex/wex_notifications.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>

#include "unit/sim_unit.h"
#include "wex/qf_log.h"
#include "wex/wex_host.h"
#include "host_files.h"
#include "wex_internal.h"

namespace wexhost {

namespace {

// Routes named notifications from one registered publisher to the subscribed threads and stores
// the persisted ones. Shared tables, keyed by name and guarded by g_mutex, hold the registration,
// last value, publish count and subscriber queues. Every publishing call ends in PublishLocked,
// which checks the registration, stores the record if its kind asks for it, and then posts a copy
// to each subscriber queue. Subscribing fills two places: the callback goes into the thread's own
// table, the queue name into the shared one. Stored records are read back either directly into a
// buffer or as a message on the caller's queue.
struct Registration {
  std::string publisher;
  uint32_t maxLength = 0;
  uint32_t kind = eWexNotificationEvent;
  uint32_t category = eWexPersistCategoryDefault;
};

struct LastValue {
  std::string publisher;
  std::vector<uint8_t> data;
};

// Guards the tables below, including the records in MemStore. It is not recursive, so code that
// runs while it is held must not call a function here that locks it. It may be held while posting
// notifications, because PushObserved skips the send observer for messages that are not commands.
std::mutex g_mutex;
std::map<std::string, Registration>& Regs() {
  // Allocated once and not freed, so threads still running at process exit do not meet a destroyed
  // map. The other tables follow the same pattern.
  static auto* m = new std::map<std::string, Registration>();
  return *m;
}
std::map<std::string, LastValue>& Last() {
  static auto* m = new std::map<std::string, LastValue>();
  return *m;
}
std::map<std::string, uint32_t>& Counts() {
  static auto* m = new std::map<std::string, uint32_t>();
  return *m;
}
// Notification name -> queue names of the subscribed threads.
std::map<std::string, std::vector<std::string>>& Subscribers() {
  static auto* m = new std::map<std::string, std::vector<std::string>>();
  return *m;
}
// The one publication still to be refused (RefuseOnePublication).
wexhost::PublicationFilter& Refusal() {
  static auto* f = new wexhost::PublicationFilter();
  return *f;
}
// Stored records when not inside a unit: (category, name) -> bytes. Kept
// over Reset(), like the files of a unit.
std::map<std::pair<uint32_t, std::string>, std::vector<uint8_t>>& MemStore() {
  static auto* m = new std::map<std::pair<uint32_t, std::string>, std::vector<uint8_t>>();
  return *m;
}

// The longest accepted name has MAX_STRING_SIZE_NOTIFICATION - 1 characters, which leaves room for
// the terminator in the fixed-size field of the failed-read answer. strnlen stops at the limit, so
// an overlong string is not scanned to its end.
bool ValidName(const char* name) {
  return name && *name && strnlen(name, MAX_STRING_SIZE_NOTIFICATION) < MAX_STRING_SIZE_NOTIFICATION;
}

bool ValidCategory(uint32_t c) { return c == eWexPersistCategoryDefault || c == eWexPersistCategoryFactory; }

bool IsPersisted(uint32_t kind) {
  return kind == eWexNotificationPersistedState || kind == eWexNotificationImmediatePersisted;
}

// Late subscribers receive the current value of these kinds; an event reaches just the threads
// subscribed when it is published.
bool KeepsLastValue(uint32_t kind) { return kind != eWexNotificationEvent; }

// The application a framework thread belongs to.
std::string AppNameOf(ThreadCtx* ctx) {
  // Climbs the parent links to the first application thread, so a child thread registers and
  // publishes under its application's name. If the chain ends without one, the topmost thread's
  // name is used; a null context gives an empty name.
  ThreadCtx* t = ctx;
  while (t && !t->isApp && t->parent) t = t->parent;
  return t ? t->name : std::string();
}

// ---- storage -------------------------------------------------------------

std::string EncodeName(const std::string& name) {
  // Turns a name into one file name component: "A.b/c" becomes "A%2Eb%2Fc". Because '%' is escaped
  // too, two different names cannot end up in the same file.
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: isalnum needs a non-negative value, and c >> 4 must stay within 0
  // to 15 to index hex.
  for (unsigned char c : name) {
    if (isalnum(c) || c == '_' || c == '-') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

std::string StoreDir(uint32_t category) {
  std::string base = unit::StatePath("nps");
  // An empty result tells StoreRecord and LoadRecord to use MemStore instead of files.
  if (base.empty()) return "";
  return base + "/cat" + std::to_string(category);
}

bool MakeDir(const std::string& path) {
  // A directory that is already there counts as success, since this runs for each stored record.
  if (mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) return true;
  return false;
}

bool StoreRecord(uint32_t category, const std::string& name, const std::vector<uint8_t>& data) {
  std::string dir = StoreDir(category);
  if (dir.empty()) {
    MemStore()[{category, name}] = data;
    return true;
  }
  // mkdir creates a single level, so the parent has to be made before the category directory.
  if (!MakeDir(unit::StatePath("nps")) || !MakeDir(dir)) {
    QfLog(__LINE__, 31, __func__, "cannot create %s: %s", dir.c_str(), strerror(errno));
    return false;
  }
  std::string file = dir + "/" + EncodeName(name);
  if (!hostfiles::WriteFileAtomic(file, data.data(), data.size(), 0600)) {
    QfLog(__LINE__, 31, __func__, "storing %s failed: %s", name.c_str(), strerror(errno));
    return false;
  }
  return true;
}

// false when nothing is stored (or it cannot be read).
bool LoadRecord(uint32_t category, const std::string& name, std::vector<uint8_t>* out) {
  std::string dir = StoreDir(category);
  if (dir.empty()) {
    auto it = MemStore().find({category, name});
    if (it == MemStore().end()) return false;
    *out = it->second;
    return true;
  }
  std::string file = dir + "/" + EncodeName(name);
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  // Accepts regular files of up to 16 MiB (16777216 bytes, that size included), so the resize
  // below has a bound.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 16 * 1024 * 1024) {
    close(fd);
    return false;
  }
  out->resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  // read may return fewer bytes than asked, so the loop goes on from `got`. An interrupted call is
  // repeated; an error or an early end of file leaves `got` short, which the size check after the
  // loop turns into a failure. In that case *out holds partial data and must not be used.
  while (got < out->size()) {
    ssize_t r = read(fd, out->data() + got, out->size() - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  close(fd);
  if (got != out->size()) return false;
  return true;
}

// ---- delivery ------------------------------------------------------------

Message MakeNotification(const std::string& publisher, const std::string& name,
                         const std::vector<uint8_t>& data) {
  Message msg;
  msg.kind = Message::Kind::Notification;
  msg.source = publisher;
  msg.notification = name;
  msg.data = data;
  return msg;
}

// With g_mutex held.
eWexStatus PublishLocked(const std::string& publisher, const std::string& name, const void* data,
                         uint32_t length) {
  // The checks come before any change, so a publication refused here leaves no record, last value
  // or count behind.
  auto it = Regs().find(name);
  if (it == Regs().end()) {
    QfLog(__LINE__, 31, __func__, "%s is not registered: publication refused", name.c_str());
    return eWexStatusNotFound;
  }
  const Registration& reg = it->second;
  if (reg.publisher != publisher) {
    QfLog(__LINE__, 31, __func__, "%s is registered by %s, not %s", name.c_str(), reg.publisher.c_str(),
          publisher.c_str());
    return eWexStatusInvldParam;
  }
  // A length equal to maxLength is accepted.
  if (length > reg.maxLength) return eWexStatusMsgTooLong;
  std::vector<uint8_t> bytes;
  // An empty publication is valid and may come with a null pointer, so `data` is read just when
  // there are bytes.
  if (length) {
    const auto* p = static_cast<const uint8_t*>(data);
    bytes.assign(p, p + length);
  }
  // Runs after the registration and length checks, so a publication that fails those does not use
  // up the pending refusal. The filter stays set until it returns true once. It is called with
  // g_mutex held and therefore must not call back into the locking functions here.
  if (Refusal() && Refusal()(name, bytes)) {
    Refusal() = nullptr;
    QfLog(__LINE__, 31, __func__, "%s: publication refused as asked", name.c_str());
    return eWexStatusFail;
  }
  // Storing comes first: if it fails, subscribers and the last value do not show data that was not
  // stored.
  if (IsPersisted(reg.kind) && !StoreRecord(reg.category, name, bytes)) return eWexStatusFail;
  if (KeepsLastValue(reg.kind)) Last()[name] = LastValue{publisher, bytes};
  // Counts accepted publications, even those without a subscriber.
  ++Counts()[name];
  auto sit = Subscribers().find(name);
  if (sit != Subscribers().end()) {
    auto& queues = sit->second;
    for (auto q = queues.begin(); q != queues.end();) {
      // PostTo fails when no queue has this name or the queue is closed. The entry is then
      // dropped, and a later thread of the same name must subscribe again. erase returns the next
      // element, so the iterator advances in one branch only.
      if (PostTo(*q, MakeNotification(publisher, name, bytes))) {
        ++q;
      } else {
        q = queues.erase(q);  // the thread is gone
      }
    }
  }
  return eWexStatusOK;
}

eWexStatus Subscribe(ThreadCtx* ctx, const char* name, CbFuncPtr callback) {
  if (!ValidName(name) || !callback) return eWexStatusInvldParam;
  {
    // The callback is entered before the queue is listed below, so a notification cannot arrive
    // for a callback that is not yet in the table. This lock is released before g_mutex is taken;
    // the two are not held together.
    std::lock_guard<std::mutex> lock(ctx->tablesMutex);
    auto& cbs = ctx->notificationRows[name];
    bool present = false;
    // Subscribing the same callback twice keeps one entry, so it is not listed twice for one
    // notification.
    for (CbFuncPtr c : cbs) present = present || c == callback;
    if (!present) cbs.push_back(callback);
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  auto& queues = Subscribers()[name];
  bool listed = false;
  // One entry per thread is enough however many callbacks it has; a second would post each
  // publication to its queue twice.
  for (const auto& q : queues) listed = listed || q == ctx->name;
  if (!listed) queues.push_back(ctx->name);
  auto reg = Regs().find(name);
  auto last = Last().find(name);
  // The kind is tested as well as the stored value, because a name whose kind was changed to event
  // can still have an older entry in Last().
  if (reg != Regs().end() && KeepsLastValue(reg->second.kind) && last != Last().end()) {
    Message msg = MakeNotification(last->second.publisher, name, last->second.data);
    msg.onlyCallback = callback;
    // Pushed with g_mutex still held, so a newer publication cannot get into the queue ahead of
    // this older value.
    ctx->queue->Push(std::move(msg));
  }
  return eWexStatusOK;
}

}  // namespace

// CreateQueue returns an existing queue unchanged, so repeated calls do no harm. The queue must
// exist before McOpenSender can open a handle on the service.
void EnsurePlatformServices() { CreateQueue(kWexNPPServiceName); }

// Callbacks in the thread contexts are not touched here; they belong to the threads.
void ResetNotifications() {
  std::lock_guard<std::mutex> lock(g_mutex);
  Regs().clear();
  Last().clear();
  Counts().clear();
  Subscribers().clear();
  Refusal() = nullptr;
}

void RefuseOnePublication(PublicationFilter when) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // Replaces a filter that is still pending; an empty one cancels it.
  Refusal() = std::move(when);
}

bool PublicationRefusalPending() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return static_cast<bool>(Refusal());
}

// Publishes on behalf of a named publisher without a framework handle. An unknown name is
// registered on the spot with no practical length limit. A name already owned by this publisher
// takes the new kind but keeps its length limit and category, so a longer value can still be
// refused.
bool PublishAs(const std::string& publisher, const std::string& name, const void* data, uint32_t length,
               uint32_t kind) {
  if (!ValidName(name.c_str()) || publisher.empty() || (length && !data)) return false;
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = Regs().find(name);
  if (it == Regs().end()) {
    Registration reg;
    reg.publisher = publisher;
    reg.maxLength = UINT32_MAX;
    reg.kind = kind;
    Regs()[name] = reg;
  } else if (it->second.publisher != publisher) {
    return false;
  } else {
    it->second.kind = kind;
  }
  return PublishLocked(publisher, name, data, length) == eWexStatusOK;
}

// Either output may be null. A name published just as an event gives false, while a stored empty
// value gives true with no bytes.
bool LastPublished(const std::string& name, std::string* publisher, std::vector<uint8_t>* data) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = Last().find(name);
  if (it == Last().end()) return false;
  if (publisher) *publisher = it->second.publisher;
  if (data) *data = it->second.data;
  return true;
}

uint32_t PublishCount(const std::string& name) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = Counts().find(name);
  return it == Counts().end() ? 0 : it->second;
}

}  // namespace wexhost

using namespace wexhost;

eWexStatus WexNPRegisterNotifications(HANDLE hApp, const _WexNotificationsList* list, uint32_t count) {
  ThreadCtx* ctx = ToThread(hApp);
  if (!ctx) return eWexStatusInvldHandle;
  if (!list && count) return eWexStatusInvldParam;
  std::string app = AppNameOf(ctx);
  std::lock_guard<std::mutex> lock(g_mutex);
  // Rows take effect one by one: if the second of three is refused, the first stays registered and
  // the third is not looked at.
  for (uint32_t i = 0; i < count; ++i) {
    const _WexNotificationsList& row = list[i];
    if (!ValidName(row.cNotification)) return eWexStatusInvldParam;
    // The immediate-persisted kind is refused here; it is set through
    // WexNPRegisterImmediatePersistNotification.
    if (row.persType != eWexNotificationEvent && row.persType != eWexNotificationState &&
        row.persType != eWexNotificationPersistedState)
      return eWexStatusInvldParam;
    auto it = Regs().find(row.cNotification);
    if (it != Regs().end() && it->second.publisher != app) return eWexStatusExists;
    // Creates the entry with the default category, or updates the application's own one, whose
    // category is kept.
    Registration& reg = Regs()[row.cNotification];
    reg.publisher = app;
    reg.maxLength = row.uiMaxLength;
    reg.kind = row.persType;
  }
  return eWexStatusOK;
}

eWexStatus WexNPPublishNotification(HANDLE hApp, const char* name, const void* data, uint32_t length) {
  ThreadCtx* ctx = ToThread(hApp);
  if (!ctx) return eWexStatusInvldHandle;
  if (!ValidName(name) || (length && !data)) return eWexStatusInvldParam;
  std::lock_guard<std::mutex> lock(g_mutex);
  return PublishLocked(AppNameOf(ctx), name, data, length);
}

// Here the caller names the publisher, and PublishLocked compares it with the registration. The
// sender handle serves as proof that the service's queue was opened; nothing is sent to that
// queue, as the publication runs on the calling thread.
eWexStatus NPPublishNotification(HANDLE hSender, const char* publisher, const char* name, const void* data,
                                 uint32_t length) {
  const char* queue = McGetQueueName(hSender);
  if (!queue || strcmp(queue, kWexNPPServiceName) != 0) return eWexStatusInvldHandle;
  if (!publisher || !*publisher || !ValidName(name) || (length && !data)) return eWexStatusInvldParam;
  std::lock_guard<std::mutex> lock(g_mutex);
  return PublishLocked(publisher, name, data, length);
}

eWexStatus WexSubscribeNotificationWithCallback(HANDLE hApp, const char* name, CbFuncPtr callback) {
  ThreadCtx* ctx = ToThread(hApp);
  if (!ctx) return eWexStatusInvldHandle;
  return Subscribe(ctx, name, callback);
}

eWexStatus WexSubscribeNotificationsWithCallback(HANDLE hApp, const _WexNotificationCallbackHandler* rows,
                                                 uint32_t count) {
  ThreadCtx* ctx = ToThread(hApp);
  if (!ctx) return eWexStatusInvldHandle;
  if (!rows && count) return eWexStatusInvldParam;
  // Stops at the first refused row; the rows before it stay subscribed.
  for (uint32_t i = 0; i < count; ++i) {
    eWexStatus st = Subscribe(ctx, rows[i].cNotification, rows[i].callBack);
    if (st != eWexStatusOK) return st;
  }
  return eWexStatusOK;
}

eWexStatus WexAttachNotificationCallbacksToDispatcher(HANDLE hApp, const _WexNotificationCallbackHandler* rows,
                                                      uint32_t count) {
  return WexSubscribeNotificationsWithCallback(hApp, rows, count);
}

// Removes all of this thread's callbacks for the name, not a single one. Notifications already in
// its queue are left there.
eWexStatus WexUnsubscribeNotification(HANDLE hApp, const char* name) {
  ThreadCtx* ctx = ToThread(hApp);
  if (!ctx) return eWexStatusInvldHandle;
  if (!ValidName(name)) return eWexStatusInvldParam;
  bool found;
  {
    std::lock_guard<std::mutex> lock(ctx->tablesMutex);
    found = ctx->notificationRows.erase(name) > 0;
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = Subscribers().find(name);
  if (it != Subscribers().end()) {
    auto& v = it->second;
    for (auto q = v.begin(); q != v.end(); ++q) {
      if (*q == ctx->name) {
        // erase invalidates the iterator, so the loop must end here; Subscribe lists a queue once
        // per name, so nothing is left to find.
        v.erase(q);
        break;
      }
    }
  }
  // Judged by the thread's own table, because PublishLocked may already have dropped the queue
  // from the shared list.
  return found ? eWexStatusOK : eWexStatusNotFound;
}

// Gives the name carried by the message being handled now, not the latest one published. The
// pointer refers to that message, so copy the text if it is needed after the handler returns.
const char* WexGetLastNotification(HANDLE hApp) {
  ThreadCtx* ctx = ToThread(hApp);
  if (!ctx || !ctx->current || ctx->current->notification.empty()) return nullptr;
  return ctx->current->notification.c_str();
}

// The delay is ignored: each accepted publication is stored before PublishLocked returns.
eWexStatus WexNPRegisterImmediatePersistNotification(HANDLE hApp, const char* name, uint32_t maxLength,
                                                     uint32_t /*delay*/) {
  ThreadCtx* ctx = ToThread(hApp);
  if (!ctx) return eWexStatusInvldHandle;
  if (!ValidName(name) || maxLength == 0) return eWexStatusInvldParam;
  EnsurePlatformServices();
  std::string app = AppNameOf(ctx);
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = Regs().find(name);
  if (it != Regs().end()) {
    if (it->second.publisher != app) return eWexStatusExists;
    it->second.maxLength = maxLength;
    it->second.kind = eWexNotificationImmediatePersisted;
    return eWexStatusOK;  // keeps its category
  }
  Registration reg;
  reg.publisher = app;
  reg.maxLength = maxLength;
  reg.kind = eWexNotificationImmediatePersisted;
  Regs()[name] = reg;
  return eWexStatusOK;
}

eWexStatus WexNPSetPersistentNotfnType(HANDLE hApp, const char* name, uint32_t category) {
  ThreadCtx* ctx = ToThread(hApp);
  if (!ctx) return eWexStatusInvldHandle;
  if (!ValidName(name) || !ValidCategory(category)) return eWexStatusInvldParam;
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = Regs().find(name);
  if (it == Regs().end() || !IsPersisted(it->second.kind)) return eWexStatusNotFound;
  if (it->second.publisher != AppNameOf(ctx)) return eWexStatusInvldParam;
  // Applies from the next publication on; a record already stored stays under its former category.
  it->second.category = category;
  return eWexStatusOK;
}

// Records are found by category and name; appName is just required to be non-empty. The stored
// size is not reported: a 4-byte record read into 16 bytes changes the first four and leaves the
// rest as they were.
eWexStatus NPSynchronousReadPersistentData(const char* appName, const char* name, void* data, uint32_t length,
                                           uint32_t category) {
  if (!appName || !*appName || !ValidName(name) || !ValidCategory(category)) return eWexStatusInvldParam;
  if (length && !data) return eWexStatusInvldParam;
  std::vector<uint8_t> bytes;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!LoadRecord(category, name, &bytes)) return eWexStatusNotFound;
  }
  // A record that does not fit is refused whole, with nothing copied.
  if (bytes.size() > length) {
    QfLog(__LINE__, 31, __func__, "stored %s has %zu bytes, more than the %u asked for: refused", name,
          bytes.size(), length);
    return eWexStatusMsgTooLong;
  }
  if (!bytes.empty()) memcpy(data, bytes.data(), bytes.size());
  return eWexStatusOK;
}

// The result arrives as a command message on the caller's own queue; the returned status tells
// whether that answer could be queued, not whether a record was found.
eWexStatus WexNPReadPersistedData(HANDLE hApp, const char* name) {
  ThreadCtx* ctx = ToThread(hApp);
  if (!ctx) return eWexStatusInvldHandle;
  if (!ValidName(name)) return eWexStatusInvldParam;
  std::vector<uint8_t> bytes;
  bool found;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    // The factory category is tried just when the default one has no readable record.
    found = LoadRecord(eWexPersistCategoryDefault, name, &bytes) ||
            LoadRecord(eWexPersistCategoryFactory, name, &bytes);
  }
  Message answer;
  answer.source = kWexNPPServiceName;
  if (found) {
    answer.cmd = NPS_GET_PERS_DATA_ACK;
    answer.data = std::move(bytes);
    answer.notification = name;
  } else {
    answer.cmd = NPS_GET_PERS_DATA_FAILED_ACK;
    // The failed answer carries the name in a zero-filled field of fixed size. ValidName
    // guarantees that at least one zero remains after it.
    answer.data.assign(MAX_STRING_SIZE_NOTIFICATION, 0);
    memcpy(answer.data.data(), name, strlen(name));
  }
  // Goes straight to the queue, so the send observer does not see this answer.
  return ctx->queue->Push(std::move(answer)) ? eWexStatusOK : eWexStatusNotRunning;
}

/*
 * Runs HTTP requests as coroutines on one event loop by driving libcurl's multi interface from
 * asio socket waits and timers. A request is checked and turned into a Transfer with its easy
 * handle, added to the multi handle, and then its coroutine sleeps until the transfer is marked
 * done. libcurl reports which sockets and which timeout it wants watched; when one fires, libcurl
 * is given a turn, its callbacks store or pass on the data, and finished transfers are collected
 * and their coroutines woken. The sockets, the transfer table and the busy counter are shared
 * without locks, so everything belongs to the loop's thread. Errors seen inside callbacks are
 * recorded on the transfer and thrown only after the coroutine resumes.
 */
#include "corvane/net/http_client.hpp"

#include <curl/curl.h>
#include <dlfcn.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>

#include <unordered_map>

#include "corvane/log/log.hpp"
#include "corvane/net/sse.hpp"
#include "corvane/util/build_info.hpp"
#include "corvane/util/strings.hpp"

namespace corvane::net {

namespace asio = boost::asio;
using async::Clock;

const char* to_string(HttpErrorKind kind) noexcept {
  switch (kind) {
    case HttpErrorKind::connect:
      return "connect";
    case HttpErrorKind::timeout:
      return "timeout";
    case HttpErrorKind::idle_timeout:
      return "idle_timeout";
    case HttpErrorKind::tls:
      return "tls";
    case HttpErrorKind::too_large:
      return "too_large";
    case HttpErrorKind::protocol:
      return "protocol";
    case HttpErrorKind::other:
      return "other";
  }
  // Reached only for a value outside the enumerators; the switch has no default, so a compiler can
  // warn when a new kind is left out.
  return "other";
}

FormPart FormPart::field(std::string name, std::string value) {
  FormPart part;
  part.name = std::move(name);
  part.value = std::move(value);
  return part;
}

FormPart FormPart::file_data(std::string name, std::string file_name, std::string data,
                             std::string content_type) {
  FormPart part;
  part.name = std::move(name);
  part.value = std::move(data);
  part.file_name = std::move(file_name);
  part.content_type = std::move(content_type);
  return part;
}

FormPart FormPart::file(std::string name, std::string path, std::string file_name,
                        std::string content_type) {
  FormPart part;
  part.name = std::move(name);
  part.path = std::move(path);
  // An empty name leaves file_name unset, and libcurl then announces the last component of the
  // path. file_data() has no path to fall back on and so stores whatever name it is given.
  if (!file_name.empty()) part.file_name = std::move(file_name);
  part.content_type = std::move(content_type);
  return part;
}

// Replaces the body and content type but leaves the method alone, so the caller still has to
// choose POST or PUT. If form parts are present too, prepare() sends the form and not this body.
ClientRequest& ClientRequest::json_body(const json::Value& value) {
  headers.set("Content-Type", "application/json");
  body = json::dump(value);
  return *this;
}

namespace {

// libcurl is loaded on first use rather than linked: with its TLS, HTTP/2, IDN, LDAP and Kerberos
// libraries it is some thirty shared objects, and every run of the program would pay for loading
// them, including the many that never send a request. Only the headers are used at build time;
// the functions come from this table.
// clang-format off
#define CORVANE_CURL_FUNCTIONS(X)                                                        \
  X(global_init)                                                                         \
  X(easy_strerror) X(easy_init) X(easy_cleanup) X(easy_setopt) X(easy_getinfo)          \
  X(multi_strerror) X(multi_init) X(multi_cleanup) X(multi_setopt) X(multi_add_handle)  \
  X(multi_remove_handle) X(multi_socket_action) X(multi_info_read)                      \
  X(slist_append) X(slist_free_all)                                                     \
  X(mime_init) X(mime_free) X(mime_addpart) X(mime_name) X(mime_filedata) X(mime_data)  \
  X(mime_filename) X(mime_type)
// clang-format on

struct CurlApi {
// Each member takes its exact type from the curl header through decltype, so calls through the
// table are type-checked like direct calls. A function that is used but not in the list above
// fails to compile.
#define CORVANE_CURL_MEMBER(name) decltype(&::curl_##name) name = nullptr;
  CORVANE_CURL_FUNCTIONS(CORVANE_CURL_MEMBER)
#undef CORVANE_CURL_MEMBER
};

// The library's soname, and nothing else: it is found the way the dynamic loader finds any linked
// library, never through a path of our own.
constexpr const char* kCurlSoname = "libcurl.so.4";

// Resolves every function of the table before any is called, so a library lacking one of them is
// refused as a whole here instead of crashing later on a null pointer.
CurlApi load_curl() {
  // RTLD_NOW makes unresolved symbols fail here rather than at the first call, and RTLD_LOCAL
  // keeps libcurl's symbols from taking part in the lookups of libraries loaded later.
  void* lib = ::dlopen(kCurlSoname, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    // dlerror() clears its message when read, so it is called once and the result kept; it may be
    // null.
    const char* why = ::dlerror();
    throw HttpError(HttpErrorKind::other, std::string("cannot load ") + kCurlSoname + " (" +
                                              (why ? why : "unknown error") +
                                              "); HTTP requests need the libcurl4 package");
  }
  CurlApi api;
  const char* missing = nullptr;
// After the first missing symbol the remaining expansions do nothing, so the error names the first
// gap in list order. The name is a literal of this program, which is why it can still be used
// after dlclose().
#define CORVANE_CURL_RESOLVE(name)                                                \
  if (!missing) {                                                                 \
    api.name = reinterpret_cast<decltype(api.name)>(::dlsym(lib, "curl_" #name)); \
    if (!api.name) missing = "curl_" #name;                                       \
  }
  CORVANE_CURL_FUNCTIONS(CORVANE_CURL_RESOLVE)
#undef CORVANE_CURL_RESOLVE
  if (missing) {
    ::dlclose(lib);
    throw HttpError(HttpErrorKind::other, std::string("the libcurl found (") + kCurlSoname +
                                              ") is too old: it has no " + missing);
  }
  CURLcode rc = api.global_init(CURL_GLOBAL_DEFAULT);
  if (rc != CURLE_OK)
    throw HttpError(HttpErrorKind::other,
                    std::string("curl init failed: ") + api.easy_strerror(rc));
  return api;  // the library stays loaded for the rest of the process
}

// Loads libcurl once for the process. Throws HttpError when it cannot; the next call tries again.
const CurlApi& curl_api() {
  // A static whose initializer throws stays uninitialized, which is what allows the next call to
  // try again. Once loaded, the table keeps its address for the life of the process, so Impl and
  // Transfer can refer to it without owning it.
  static const CurlApi api = load_curl();
  return api;
}

// Maps a libcurl result to the kind callers see. Idle timeouts, size overruns found while reading
// and exceptions from user callbacks do not get here: response_of() handles those first.
HttpErrorKind classify(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      return HttpErrorKind::connect;
    // libcurl uses this one code for both the connect limit and the total limit, so the two cannot
    // be told apart by kind.
    case CURLE_OPERATION_TIMEDOUT:
      return HttpErrorKind::timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return HttpErrorKind::tls;
    // Comes from CURLOPT_MAXFILESIZE_LARGE, when the declared length is already over the limit.
    // Bodies that outgrow it while arriving are caught in write_callback().
    case CURLE_FILESIZE_EXCEEDED:
      return HttpErrorKind::too_large;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_TOO_MANY_REDIRECTS:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:  // the connection was reset while the reply was read
    case CURLE_SEND_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_RANGE_ERROR:
      return HttpErrorKind::protocol;
    default:
      return HttpErrorKind::other;
  }
}

// A method is an HTTP token.
bool valid_method(std::string_view m) {
  if (m.empty()) return false;
  for (unsigned char c : m) {
    // Rejects control characters and the space at the low end, DEL and all non-ASCII bytes at the
    // high end.
    if (c <= 0x20 || c >= 0x7f) return false;
    if (std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) !=
        std::string_view::npos)
      return false;
  }
  return true;
}

bool has_line_break(std::string_view s) {
  // The explicit length 3 makes the NUL part of the set; without it the literal would end there. A
  // NUL matters because these strings reach libcurl through c_str() and would be cut off silently.
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Builds the comma-separated list that CURLOPT_PROTOCOLS_STR expects: {"HTTPS", "http"} becomes
// "https,http".
std::string join_schemes(const std::vector<std::string>& schemes) {
  std::string out;
  for (const auto& s : schemes) {
    if (!out.empty()) out += ',';
    out += util::to_lower(s);
  }
  return out;
}

// Where write_callback() puts the body: into Transfer::body, straight to on_data, or through the
// SSE parser to on_event. prepare() turns accumulate into stream when the request has an on_data.
enum class SinkMode { accumulate, stream, sse };

// One request in flight. Owned by the client's table while libcurl knows it and by the coroutine
// awaiting it; libcurl's callbacks reach it through a raw pointer, which is why it is only freed
// after it left the multi handle.
struct Transfer {
  // The timer's deadline is the farthest possible time point, so it serves as a plain wake-up
  // signal: it ends through cancel(), not by expiring.
  Transfer(const async::Executor& ex, const CurlApi& curl)
      : curl(curl), wake(ex, Clock::time_point::max()) {}
  ~Transfer() {
    if (easy) curl.easy_cleanup(easy);  // before the lists and the form it may still point at
    if (mime) curl.mime_free(mime);
    curl.slist_free_all(header_list);
    curl.slist_free_all(resolve_list);
  }
  // libcurl holds raw pointers to this object, its error buffer and its request body, so it must
  // stay at one address until the easy handle is gone.
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  const CurlApi& curl;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  curl_slist* resolve_list = nullptr;
  curl_mime* mime = nullptr;
  // libcurl reads the body from here without copying it, so it must not change while the transfer
  // runs.
  std::string request_body;
  char error_buffer[CURL_ERROR_SIZE] = {};

  SinkMode mode = SinkMode::accumulate;
  std::function<void(std::string_view)> on_data;
  std::function<void(const SseEvent&)> on_event;
  SseParser sse;
  std::optional<size_t> max_size;
  // Body bytes handed over so far, counted after decompression; compared with max_size on each
  // chunk.
  size_t received = 0;

  std::vector<std::pair<std::string, std::string>> headers;  // of the latest response
  std::string body;

  // The awaiting coroutine sleeps on `wake` until `done`.
  asio::steady_timer wake;
  bool in_multi = false;
  bool done = false;
  CURLcode result = CURLE_OK;
  // Takes precedence over `result`, which is a general write error when a callback stopped the
  // transfer and still CURLE_OK when the idle timer did.
  std::optional<HttpErrorKind> failure;  // set by our own checks (idle, size)
  std::string failure_message;
  // An exception must not unwind through libcurl's C frames, so it is parked here and rethrown in
  // the awaiting coroutine.
  std::exception_ptr callback_error;

  std::optional<std::chrono::milliseconds> idle;
  std::optional<asio::steady_timer> idle_timer;
  // Moved by headers, body bytes and upload progress; watch_idle() measures the quiet time from
  // here.
  Clock::time_point last_activity;
  curl_off_t uploaded = 0;
};

}  // namespace

struct HttpClient::Impl : std::enable_shared_from_this<Impl> {
  // A socket libcurl asked us to watch. The descriptor is only borrowed: libcurl closes it.
  struct Socket {
    explicit Socket(const async::Executor& ex) : desc(ex) {}
    ~Socket() {
      // Without the release, asio's destructor would close a descriptor that libcurl still owns,
      // and whose number may by then belong to another connection.
      if (desc.is_open()) desc.release();
    }
    asio::posix::stream_descriptor desc;
    // The latest CURL_POLL_* mask from libcurl. `reading` and `writing` tell which waits are
    // pending, so that a direction is never waited for twice at once.
    int what = 0;
    bool reading = false;
    bool writing = false;
    // Tells a handler that was already queued when libcurl dropped the socket to do nothing. The
    // handlers hold the Socket by shared_ptr, so the flag can still be read after the table entry
    // is gone.
    bool removed = false;
  };

  // Marks calls into libcurl: while one runs, nothing may re-enter the multi handle.
  struct BusyGuard {
    // A counter rather than a flag, so that an inner guard ending does not hide an outer call that
    // is still running.
    explicit BusyGuard(Impl& i) : impl(i) { ++impl.busy; }
    ~BusyGuard() { --impl.busy; }
    Impl& impl;
  };

  explicit Impl(async::Executor executor) : ex(std::move(executor)), timer(ex) {}

  // libcurl and the multi handle come with the first request, not with the client: providers
  // build their client at start-up, long before their first request (if one is ever sent).
  void ensure_started() {
    if (multi) return;
    const CurlApi& api = curl_api();
    CURLM* m = api.multi_init();
    if (!m) throw HttpError(HttpErrorKind::other, "cannot create a curl multi handle");
    // The members are set only after both steps succeeded. A failure leaves `multi` null, and the
    // next request starts over.
    curl = &api;
    multi = m;
    curl->multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Impl::socket_callback);
    // libcurl keeps this raw pointer, so Impl must not move and has to clean up the multi handle
    // before it goes away, as the destructor does.
    curl->multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl->multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Impl::timer_callback);
    curl->multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  }

  ~Impl() {
    if (!multi) return;  // never started: libcurl was not even loaded
    // Removing handles can make libcurl call back into socket_callback() and timer_callback();
    // this flag stops them from starting new waits on an object being destroyed.
    closing = true;
    for (auto& [easy, transfer] : transfers) {
      curl->multi_remove_handle(multi, easy);
      transfer->in_multi = false;
    }
    // Easy handles have to leave the multi handle before they are cleaned up, hence the loop
    // first. Clearing the table may free a Transfer, and with it the easy handle.
    transfers.clear();
    // Stop watching while the descriptors are still open; libcurl closes them afterwards.
    for (auto& [s, sock] : sockets) {
      sock->removed = true;
      sock->desc.release();
    }
    sockets.clear();
    curl->multi_cleanup(multi);
  }

  // libcurl calls this to say what it wants to know about a socket: the first call for a
  // descriptor creates the entry, later ones change the mask, and CURL_POLL_REMOVE drops it. It
  // runs inside libcurl and therefore only arranges waits.
  static int socket_callback(CURL*, curl_socket_t s, int what, void* userp, void*) {
    auto* self = static_cast<Impl*>(userp);
    if (what == CURL_POLL_REMOVE) {
      auto it = self->sockets.find(s);
      if (it != self->sockets.end()) {
        it->second->removed = true;
        it->second->desc.release();  // cancels our waits; libcurl closes the descriptor
        self->sockets.erase(it);
      }
      return 0;
    }
    if (self->closing) return 0;
    auto& slot = self->sockets[s];
    if (!slot) {
      auto sock = std::make_shared<Socket>(self->ex);
      boost::system::error_code ec;
      sock->desc.assign(s, ec);
      if (ec) {
        // The lookup above already inserted an empty entry, which must not stay behind. Returning
        // -1 reports the failure to libcurl.
        self->sockets.erase(s);
        log::warning("http client: cannot watch socket {}: {}", s, ec.message());
        return -1;
      }
      slot = std::move(sock);
    }
    slot->what = what;
    self->watch(s, slot);
    return 0;
  }

  // libcurl has a single timeout per multi handle, and each call replaces the previous one. Even a
  // timeout of 0 ms goes through the loop, because acting on it here would re-enter the multi
  // handle.
  static int timer_callback(CURLM*, long timeout_ms, void* userp) {
    auto* self = static_cast<Impl*>(userp);
    // A negative timeout is libcurl's way of saying that no timer is needed.
    if (timeout_ms < 0 || self->closing) {
      self->timer.cancel();
      return 0;
    }
    self->timer.expires_after(std::chrono::milliseconds(timeout_ms));
    // Setting a new expiry cancels the earlier wait, which then returns here with an error and
    // stops. The weak pointer keeps a pending wait from extending the life of Impl.
    self->timer.async_wait([weak = self->weak_from_this()](boost::system::error_code ec) {
      if (ec) return;
      if (auto impl = weak.lock()) impl->act(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  // Starts the waits that the mask asks for and that are not already pending. An asio wait fires
  // once, so ready() calls this again after each event; socket_callback() may have done so in
  // between, which the flags make harmless.
  void watch(curl_socket_t s, const std::shared_ptr<Socket>& sock) {
    if ((sock->what & CURL_POLL_IN) && !sock->reading) {
      sock->reading = true;
      sock->desc.async_wait(asio::posix::descriptor_base::wait_read,
                            [weak = weak_from_this(), sock, s](boost::system::error_code ec) {
                              sock->reading = false;
                              ready(weak, sock, s, CURL_CSELECT_IN, ec);
                            });
    }
    if ((sock->what & CURL_POLL_OUT) && !sock->writing) {
      sock->writing = true;
      sock->desc.async_wait(asio::posix::descriptor_base::wait_write,
                            [weak = weak_from_this(), sock, s](boost::system::error_code ec) {
                              sock->writing = false;
                              ready(weak, sock, s, CURL_CSELECT_OUT, ec);
                            });
    }
  }

  // Static because Impl may be gone when the handler runs. The lock also keeps it alive through
  // act(), during which user callbacks may drop the last other owner.
  static void ready(const std::weak_ptr<Impl>& weak, const std::shared_ptr<Socket>& sock,
                    curl_socket_t s, int flags, boost::system::error_code ec) {
    if (ec == asio::error::operation_aborted || sock->removed) return;
    auto impl = weak.lock();
    if (!impl || impl->closing) return;
    if (ec) {
      // libcurl fails the transfer and drops the socket; waiting again would spin.
      impl->act(s, CURL_CSELECT_ERR);
      return;
    }
    impl->act(s, flags);
    // act() can have removed the socket or changed its mask, so both are looked at again before
    // waiting for more.
    if (!sock->removed && !impl->closing) impl->watch(s, sock);
  }

  // Lets libcurl work on a ready socket (or on its timer), then collects finished transfers.
  void act(curl_socket_t s, int flags) {
    int running = 0;
    {
      // The scope ends before collect_done(), which removes handles from the multi and so must run
      // once libcurl has returned.
      BusyGuard guard(*this);
      curl->multi_socket_action(multi, s, flags, &running);
    }
    collect_done();
  }

  void collect_done() {
    int left = 0;
    while (CURLMsg* msg = curl->multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      // The message belongs to libcurl and becomes invalid once its handle is removed, so the
      // handle and result are copied out before finish().
      CURLcode result = msg->data.result;
      auto it = transfers.find(easy);
      if (it == transfers.end()) {
        curl->multi_remove_handle(multi, easy);
        continue;
      }
      // A copy of the shared_ptr, because finish() erases the table's entry and still uses the
      // transfer afterwards.
      auto transfer = it->second;
      transfer->result = result;
      finish(*transfer);
    }
  }

  // Takes the transfer out of libcurl and wakes its coroutine. Never called from inside libcurl.
  void finish(Transfer& t) {
    // Makes a second call harmless: the handle is removed from libcurl only once, and erasing a
    // missing key does nothing.
    if (t.in_multi) {
      t.in_multi = false;
      BusyGuard guard(*this);
      curl->multi_remove_handle(multi, t.easy);
    }
    // This may drop the table's reference, so every caller must hold a shared_ptr of its own while
    // `t` is in use.
    transfers.erase(t.easy);
    t.done = true;
    if (t.idle_timer) t.idle_timer->cancel();
    t.wake.cancel();
  }

  void fail(Transfer& t, HttpErrorKind kind, std::string message) {
    // A transfer that has already ended keeps its outcome.
    if (t.done) return;
    t.failure = kind;
    t.failure_message = std::move(message);
    finish(t);
  }

  void start(const std::shared_ptr<Transfer>& t) {
    CURLMcode mc;
    {
      BusyGuard guard(*this);
      // Adding the handle does not run the transfer; it makes libcurl ask for a timeout through
      // timer_callback(), and the work starts from the loop. On failure the transfer is in neither
      // table nor multi handle, so there is nothing to undo.
      mc = curl->multi_add_handle(multi, t->easy);
    }
    if (mc != CURLM_OK)
      throw HttpError(HttpErrorKind::other,
                      std::string("cannot start the transfer: ") + curl->multi_strerror(mc));
    t->in_multi = true;
    transfers.emplace(t->easy, t);
    if (t->idle) {
      t->last_activity = Clock::now();
      t->idle_timer.emplace(ex);
      watch_idle(t);
    }
  }

  // Fires when nothing moved for the idle time; progress only moves `last_activity`, and the
  // timer is set again for the remaining time when it wakes early.
  void watch_idle(const std::shared_ptr<Transfer>& t) {
    // With an idle time of 30 s and the last byte at 20 s, the timer set at 0 s wakes at 30 s,
    // finds only 10 s of quiet and is set again for 50 s. Chunks therefore cost one assignment
    // each and no timer work.
    t->idle_timer->expires_at(t->last_activity + *t->idle);
    t->idle_timer->async_wait(
        [weak = weak_from_this(), wt = std::weak_ptr<Transfer>(t)](boost::system::error_code ec) {
          if (ec) return;
          auto impl = weak.lock();
          auto transfer = wt.lock();
          if (!impl || !transfer || transfer->done) return;
          if (Clock::now() - transfer->last_activity >= *transfer->idle) {
            impl->fail(*transfer, HttpErrorKind::idle_timeout,
                       "no data received for " + std::to_string(transfer->idle->count()) + " ms");
          } else {
            impl->watch_idle(transfer);
          }
        });
  }

  // Receives each piece of the body inside libcurl. Returning anything but the full length aborts
  // the transfer, so every error path first records its cause for response_of().
  static size_t write_callback(char* ptr, size_t size, size_t count, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    size_t len = size * count;
    t->last_activity = Clock::now();
    t->received += len;
    // Checked before the chunk is used: with a limit of 100 bytes and 80 received, a chunk of 30
    // fails whole. In the streaming modes the caller has already seen the first 80.
    if (t->max_size && t->received > *t->max_size) {
      t->failure = HttpErrorKind::too_large;
      t->failure_message = "response body larger than " + std::to_string(*t->max_size) + " bytes";
      return CURL_WRITEFUNC_ERROR;
    }
    std::string_view chunk(ptr, len);
    try {
      switch (t->mode) {
        case SinkMode::accumulate:
          // A declared length sizes the body once, instead of doubling as it arrives (the
          // length is only a hint: a compressed body grows past it as usual).
          if (t->body.empty()) {
            curl_off_t declared = -1;
            t->curl.easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
            if (declared > 0 && (!t->max_size || static_cast<size_t>(declared) <= *t->max_size))
              t->body.reserve(static_cast<size_t>(declared));
          }
          t->body.append(chunk);
          break;
        case SinkMode::stream:
          t->on_data(chunk);
          break;
        case SinkMode::sse: {
          long status = 0;
          t->curl.easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
          // An error answer is usually a plain page or JSON and not an event stream, so it is kept
          // as the body for the caller to read along with the status.
          if (status < 200 || status >= 300) {
            t->body.append(chunk);
            break;
          }
          auto events = t->sse.feed(chunk);
          // Events are delivered from inside libcurl's callback. If on_event throws, the remaining
          // events of this chunk are not delivered and the transfer ends with that exception.
          for (const auto& event : events) t->on_event(event);
          break;
        }
      }
    } catch (const SseEventTooLarge& e) {
      t->failure = HttpErrorKind::too_large;
      t->failure_message = e.what();
      return CURL_WRITEFUNC_ERROR;
    } catch (...) {
      t->callback_error = std::current_exception();
      return CURL_WRITEFUNC_ERROR;
    }
    return len;
  }

  // Called once per header line, for every response of the transfer and not just the last one.
  static size_t header_callback(char* buffer, size_t size, size_t count, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    size_t len = size * count;
    t->last_activity = Clock::now();
    std::string_view line(buffer, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.substr(0, 5) == "HTTP/") {
      // After a 301 followed by a 200, only the headers of the 200 are left.
      t->headers.clear();  // a new response (interim, redirect, proxy CONNECT) begins
      return len;
    }
    if (line.empty()) return len;
    // A line that starts with a blank continues the previous header: the value "a" followed by the
    // line "  b" becomes "a b".
    if ((line.front() == ' ' || line.front() == '\t') && !t->headers.empty()) {
      auto& value = t->headers.back().second;  // folded continuation line
      value += ' ';
      value += util::trim(line);
      return len;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return len;
    t->headers.emplace_back(std::string(line.substr(0, colon)), util::trim(line.substr(colon + 1)));
    return len;
  }

  static int progress_callback(void* userp, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
    auto* t = static_cast<Transfer*>(userp);
    // libcurl calls this regularly even when nothing moves, so only a changed upload count is
    // activity. Downloads are noted by the write and header callbacks.
    if (ulnow != t->uploaded) {
      t->uploaded = ulnow;
      t->last_activity = Clock::now();
    }
    return 0;
  }

  // Turns a request into a configured easy handle without starting it. The body and on_data are
  // moved out of `req`, so a request can be prepared only once. The Transfer owns each libcurl
  // object as soon as it exists, so a throw halfway frees them all.
  std::shared_ptr<Transfer> prepare(ClientRequest& req, SinkMode mode) {
    if (!valid_method(req.method))
      throw HttpError(HttpErrorKind::other, "invalid HTTP method '" + req.method + "'");
    ensure_started();
    auto t = std::make_shared<Transfer>(ex, *curl);
    t->easy = curl->easy_init();
    if (!t->easy) throw HttpError(HttpErrorKind::other, "cannot create a curl handle");
    CURL* easy = t->easy;
    auto check = [this](CURLcode rc, const char* what) {
      if (rc != CURLE_OK)
        throw HttpError(HttpErrorKind::other,
                        std::string("cannot set ") + what + ": " + curl->easy_strerror(rc));
    };

    check(curl->easy_setopt(easy, CURLOPT_URL, req.url.c_str()), "URL");
    check(curl->easy_setopt(easy, CURLOPT_ERRORBUFFER, t->error_buffer), "error buffer");
    // Keeps libcurl from using signals for its timeouts, which would affect the whole process.
    check(curl->easy_setopt(easy, CURLOPT_NOSIGNAL, 1L), "nosignal");
    check(curl->easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Impl::write_callback), "writer");
    check(curl->easy_setopt(easy, CURLOPT_WRITEDATA, t.get()), "writer");
    check(curl->easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Impl::header_callback), "header reader");
    check(curl->easy_setopt(easy, CURLOPT_HEADERDATA, t.get()), "header reader");
    std::string agent = std::string("corvane/") + kVersion;
    check(curl->easy_setopt(easy, CURLOPT_USERAGENT, agent.c_str()), "user agent");

    // Method and body.
    t->request_body = std::move(req.body);
    // POST counts as having a body even when it is empty, so that it is sent as a POST with length
    // 0 and does not fall to the GET branch.
    bool has_body = !t->request_body.empty() || !req.parts.empty() || req.method == "POST";
    if (req.method == "HEAD") {
      check(curl->easy_setopt(easy, CURLOPT_NOBODY, 1L), "method");
    } else if (!req.parts.empty()) {
      t->mime = curl->mime_init(easy);
      for (const auto& part : req.parts) add_part(*t, part);
      check(curl->easy_setopt(easy, CURLOPT_MIMEPOST, t->mime), "form");
    } else if (has_body) {
      check(curl->easy_setopt(easy, CURLOPT_POSTFIELDS, t->request_body.data()), "body");
      // The explicit size lets a body contain NUL bytes; libcurl would otherwise measure it with
      // strlen().
      check(curl->easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                              static_cast<curl_off_t>(t->request_body.size())),
            "body");
    } else {
      check(curl->easy_setopt(easy, CURLOPT_HTTPGET, 1L), "method");
    }
    // True when the options above already produce the right method. Otherwise only the name is
    // replaced: PUT with a body is set up as a POST and renamed, DELETE without one as a GET and
    // renamed.
    bool native = req.method == "HEAD" || (has_body ? req.method == "POST" : req.method == "GET");
    if (!native)
      check(curl->easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str()), "method");

    // Headers.
    bool has_expect = false;
    bool has_accept_encoding = false;
    for (const auto& [name, value] : req.headers) {
      // A line break in a name or value would let it add header lines of its own, and a colon in
      // the name would shift where the value begins.
      if (name.empty() || name.find(':') != std::string::npos || has_line_break(name) ||
          has_line_break(value))
        throw HttpError(HttpErrorKind::other, "invalid header '" + util::utf8_sanitize(name) + "'");
      has_expect = has_expect || util::iequals(name, "Expect");
      has_accept_encoding = has_accept_encoding || util::iequals(name, "Accept-Encoding");
      // libcurl's notation for a header with an empty value is "Name;". Written as "Name:" it
      // would instead remove the header, which is what the Expect line below relies on.
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      append_slist(t->header_list, line);
    }
    if (!has_expect) append_slist(t->header_list, "Expect:");  // never wait for 100-continue
    // libcurl keeps the pointer and does not copy the list, so the list stays with the Transfer
    // until the easy handle is cleaned up.
    check(curl->easy_setopt(easy, CURLOPT_HTTPHEADER, t->header_list), "headers");
    // A caller that names its own encodings gets the body as the server sent it, since libcurl's
    // decoding is then not turned on.
    if (req.decompress && !has_accept_encoding)
      check(curl->easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, ""), "encoding");

    // Routing.
    check(curl->easy_setopt(easy, CURLOPT_PROXY, req.proxy ? req.proxy->c_str() : ""), "proxy");
    check(curl->easy_setopt(easy, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L),
          "redirects");
    check(curl->easy_setopt(easy, CURLOPT_MAXREDIRS, static_cast<long>(req.max_redirects)),
          "redirects");
    if (!req.allowed_schemes.empty()) {
      std::string schemes = join_schemes(req.allowed_schemes);
      check(curl->easy_setopt(easy, CURLOPT_PROTOCOLS_STR, schemes.c_str()), "allowed schemes");
      // Redirects are held to the same schemes as the first URL, so a redirect cannot lead to a
      // scheme the caller did not allow.
      check(curl->easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, schemes.c_str()),
            "allowed schemes");
    }
    for (const auto& entry : req.resolve) {
      if (has_line_break(entry)) throw HttpError(HttpErrorKind::other, "invalid resolve entry");
      append_slist(t->resolve_list, entry);
    }
    if (t->resolve_list)
      check(curl->easy_setopt(easy, CURLOPT_RESOLVE, t->resolve_list), "resolve entries");

    // Limits.
    auto to_ms = [](std::chrono::milliseconds d) {
      // At least 1 ms, because libcurl reads 0 as "no limit of yours" and not as "at once";
      // durations of zero or less would otherwise switch the limit off.
      return static_cast<long>(std::max<std::chrono::milliseconds::rep>(1, d.count()));
    };
    if (req.connect_timeout)
      check(curl->easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, to_ms(*req.connect_timeout)),
            "connect timeout");
    if (req.total_timeout)
      check(curl->easy_setopt(easy, CURLOPT_TIMEOUT_MS, to_ms(*req.total_timeout)),
            "total timeout");
    if (req.idle_timeout) {
      t->idle = std::chrono::milliseconds(to_ms(*req.idle_timeout));
      check(curl->easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Impl::progress_callback),
            "progress");
      check(curl->easy_setopt(easy, CURLOPT_XFERINFODATA, t.get()), "progress");
      // Progress callbacks are off by default; without this the idle check would not notice an
      // upload that is still moving.
      check(curl->easy_setopt(easy, CURLOPT_NOPROGRESS, 0L), "progress");
    }
    std::optional<size_t> max_size = req.max_response_size;
    // The default limit protects only bodies collected in memory. Streams to on_data or on_event
    // may run on without a total limit unless the request sets one.
    if (!max_size && mode == SinkMode::accumulate && !req.on_data)
      max_size = kDefaultMaxResponseSize;
    if (max_size) {
      t->max_size = max_size;
      // Lets libcurl refuse a response by its declared length before reading the body;
      // write_callback() covers lengths that are missing or grow through decompression.
      check(curl->easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(*max_size)),
            "size limit");
    }

    t->mode = mode;
    // The parser always gets a limit, even when the stream as a whole has none.
    if (mode == SinkMode::sse) t->sse = SseParser(max_size.value_or(kDefaultMaxResponseSize));
    if (mode == SinkMode::accumulate && req.on_data) t->mode = SinkMode::stream;
    t->on_data = std::move(req.on_data);
    return t;
  }

  void append_slist(curl_slist*& list, const std::string& line) {
    curl_slist* next = curl->slist_append(list, line.c_str());
    // On failure slist_append() leaves the old list intact, so `list` is overwritten only on
    // success and the Transfer can still free it.
    if (!next) throw std::bad_alloc();
    list = next;
  }

  void add_part(Transfer& t, const FormPart& part) {
    curl_mimepart* p = curl->mime_addpart(t.mime);
    if (!p) throw std::bad_alloc();
    curl->mime_name(p, part.name.c_str());
    if (part.path) {
      // Names the file for libcurl to read during the upload instead of loading it here. It also
      // sets the part's file name from the path, so an explicit file_name has to be applied
      // afterwards, as below.
      if (curl->mime_filedata(p, part.path->c_str()) != CURLE_OK)
        throw HttpError(HttpErrorKind::other, "cannot read the file for form part '" +
                                                  util::utf8_sanitize(part.name) + "'");
    } else {
      curl->mime_data(p, part.value.data(), part.value.size());
    }
    if (part.file_name) curl->mime_filename(p, part.file_name->c_str());
    if (!part.content_type.empty()) curl->mime_type(p, part.content_type.c_str());
  }

  // Turns a finished transfer into a response or an exception. An HTTP error status is a normal
  // response here; only transport failures and our own limits throw. Headers and body are moved
  // out, so it works once per transfer.
  ClientResponse response_of(Transfer& t) {
    // The order matters: a callback that stops the transfer also leaves a write error in `result`,
    // which would hide the real cause if it were looked at first.
    if (t.callback_error) std::rethrow_exception(t.callback_error);
    if (t.failure) throw HttpError(*t.failure, t.failure_message);
    if (t.result != CURLE_OK) {
      // The error buffer holds the detailed message when libcurl wrote one; the generic text for
      // the code is the fallback.
      std::string message = t.error_buffer[0] ? t.error_buffer : curl->easy_strerror(t.result);
      throw HttpError(classify(t.result), message);
    }
    ClientResponse resp;
    long status = 0;
    curl->easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    resp.status = static_cast<int>(status);
    char* url = nullptr;
    curl->easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &url);
    if (url) resp.effective_url = url;
    for (auto& [name, value] : t.headers) resp.headers.add(std::move(name), std::move(value));
    resp.body = std::move(t.body);
    return resp;
  }

  // Runs a prepared transfer to its end on the client's loop.
  static async::Awaitable<ClientResponse> run(std::shared_ptr<Impl> impl,
                                              std::shared_ptr<Transfer> t) {
    // Called from inside a libcurl callback (a coroutine spawned by on_data): start afresh.
    try {
      // libcurl refuses to add a handle from within one of its callbacks, so the coroutine goes
      // back through the loop until no call is running.
      while (impl->busy > 0) {
        co_await asio::post(impl->ex, asio::use_awaitable);
      }
    } catch (const std::exception& e) {
      if (async::is_cancelled(e)) throw async::Cancelled();
      throw;
    }
    impl->start(t);
    try {
      // Cancelling a timer wakes only waits that already exist, so a transfer that is already done
      // must not be waited for.
      if (!t->done) {
        boost::system::error_code ec;
        co_await t->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
    } catch (const std::exception& e) {
      // On every early exit the transfer has to leave the multi handle first; libcurl would
      // otherwise keep using a Transfer that this coroutine is about to release.
      impl->finish(*t);
      if (async::is_cancelled(e)) throw async::Cancelled();
      throw;
    }
    // The end of the transfer and cancellation both end the wait with the same error code, which
    // is ignored; `done` is what tells them apart.
    if (!t->done) {  // woken by cancellation, not by the end of the transfer
      impl->finish(*t);
      throw async::Cancelled();
    }
    if (t->mode == SinkMode::sse) t->sse.reset_pending();
    co_return impl->response_of(*t);
  }

  async::Executor ex;
  const CurlApi* curl = nullptr;  // set with `multi` by ensure_started()
  CURLM* multi = nullptr;
  asio::steady_timer timer;
  std::unordered_map<curl_socket_t, std::shared_ptr<Socket>> sockets;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> transfers;
  // Depth of the calls into libcurl now running; run() starts nothing until it is 0.
  int busy = 0;
  bool closing = false;
};

HttpClient::HttpClient(async::Executor ex) : impl_(std::make_shared<Impl>(std::move(ex))) {}

HttpClient::~HttpClient() = default;

// Counts transfers between start() and finish(); requests still being prepared or waiting for
// libcurl to return are not included.
size_t HttpClient::active_transfers() const { return impl_->transfers.size(); }

async::Awaitable<ClientResponse> HttpClient::send(ClientRequest req) {
  // The local copy keeps Impl alive while the transfer is awaited, so the HttpClient itself may be
  // destroyed in the meantime.
  auto impl = impl_;
  auto transfer = impl->prepare(req, SinkMode::accumulate);
  auto response = co_await Impl::run(impl, transfer);
  co_return response;
}

async::Awaitable<ClientResponse> HttpClient::send_sse(
    ClientRequest req, std::function<void(const SseEvent&)> on_event) {
  // In this mode the body goes to the event parser, so an on_data would never be called; refusing
  // it makes the mistake visible.
  if (req.on_data) throw HttpError(HttpErrorKind::other, "an event stream takes no on_data");
  if (!req.headers.has("Accept")) req.headers.set("Accept", "text/event-stream");
  auto impl = impl_;
  auto transfer = impl->prepare(req, SinkMode::sse);
  // Set between prepare() and run(), before libcurl can deliver any data.
  transfer->on_event = std::move(on_event);
  auto response = co_await Impl::run(impl, transfer);
  co_return response;
}

}  // namespace corvane::net

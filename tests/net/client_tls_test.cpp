// Certificate checks stay on: a TLS server on 127.0.0.1 with a self-signed certificate (made
// here, valid for 127.0.0.1) is refused.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>

#include <memory>
#include <string>

#include "corvane/async/async.hpp"
#include "corvane/net/http_client.hpp"

namespace corvane::net {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using async::Awaitable;
using namespace std::chrono_literals;

// One io_context carries both ends: a throwaway key and certificate are made in memory, a TLS
// server loads them, and the client under test sends it an https request. The server coroutine is
// only queued at first and runs when the client's request drives the context. Once the client has
// failed, the test keeps running the context until the server has seen its own end of the
// handshake, and only then reads the server's flags.
struct Credentials {
  std::string cert_pem;
  std::string key_pem;
};

// The pointer from BIO_get_mem_data refers to the BIO's own buffer, which has no terminating NUL,
// so the text is copied by length while the BIO is still alive.
std::string pem_of(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(len));
}

Credentials self_signed_for_loopback() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  if (!key || !cert) throw std::runtime_error("openssl allocation failed");
  // The version field counts from zero, so 2 means X.509 v3, the version that permits extensions
  // such as the one added below.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Starting a minute in the past absorbs small clock differences; with the 3600 below, the
  // validity window is 61 minutes long.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Subject and issuer are the same name, which together with signing by its own key makes the
  // certificate self-signed. The name pointer belongs to the certificate and must not be freed.
  X509_set_issuer_name(cert.get(), name);
  X509V3_CTX ext_ctx;
  X509V3_set_ctx_nodb(&ext_ctx);
  X509V3_set_ctx(&ext_ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  // An IP entry matches the host in the test's URL, so the address gives no reason for refusal and
  // the missing trusted issuer remains.
  X509_EXTENSION* san =
      X509V3_EXT_conf_nid(nullptr, &ext_ctx, NID_subject_alt_name, "IP:127.0.0.1");
  if (!san) throw std::runtime_error("cannot build subjectAltName");
  // X509_add_ext stores a copy, so the extension made here still has to be freed.
  X509_add_ext(cert.get(), san, -1);
  X509_EXTENSION_free(san);
  // Signing comes last because the signature covers all fields set above; a change after it would
  // invalidate the certificate.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0)
    throw std::runtime_error("cannot sign certificate");

  std::unique_ptr<BIO, decltype(&BIO_free)> cert_bio(BIO_new(BIO_s_mem()), BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> key_bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(cert_bio.get(), cert.get());
  // With no cipher given, the key is written unencrypted, so the server can load it without a
  // password callback.
  PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  return {pem_of(cert_bio.get()), pem_of(key_bio.get())};
}

// Accepts TLS connections and answers "200 OK" to whoever completes the handshake.
struct TlsServer {
  // Port 0 lets the system pick a free port. The acceptor is already listening when the
  // constructor returns, so a client may connect before serve() first runs.
  explicit TlsServer(asio::io_context& ctx)
      : tls(asio::ssl::context::tls_server),
        acceptor(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    auto creds = self_signed_for_loopback();
    tls.use_certificate_chain(asio::buffer(creds.cert_pem));
    tls.use_private_key(asio::buffer(creds.key_pem), asio::ssl::context::pem);
  }

  // Handles one connection. The shared_ptr parameter is kept in the coroutine frame, so the server
  // outlives the detached coroutine's last use of it.
  static Awaitable<void> serve(std::shared_ptr<TlsServer> self) {
    boost::system::error_code ec;
    tcp::socket socket =
        co_await self->acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    asio::ssl::stream<tcp::socket> stream(std::move(socket), self->tls);
    co_await stream.async_handshake(asio::ssl::stream_base::server,
                                    asio::redirect_error(asio::use_awaitable, ec));
    // Both flags are set with no suspension between them, so whoever sees finished can rely on
    // handshake_done. A failed accept leaves both false.
    self->handshake_done = !ec;
    self->finished = true;
    if (ec) co_return;
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    size_t n = co_await asio::async_write(stream, asio::buffer(reply),
                                          asio::redirect_error(asio::use_awaitable, ec));
    (void)n;
  }

  asio::ssl::context tls;
  tcp::acceptor acceptor;
  bool finished = false;
  bool handshake_done = false;
};

TEST(HttpClientTlsTest, SelfSignedCertificateIsRefused) {
  asio::io_context ctx;
  HttpClient client(ctx.get_executor());
  auto server = std::make_shared<TlsServer>(ctx);
  asio::co_spawn(ctx, TlsServer::serve(server), asio::detached);

  ClientRequest req;
  req.url = "https://127.0.0.1:" + std::to_string(server->acceptor.local_endpoint().port()) + "/";
  req.total_timeout = 10s;
  try {
    auto resp = async::run_until_complete(ctx, client.send(req));
    ADD_FAILURE() << "accepted an untrusted certificate, status " << resp.status;
  } catch (const HttpError& e) {
    // Another kind, such as a failed connection, would also be an HttpError, so the kind is
    // checked too.
    EXPECT_EQ(std::string(to_string(e.kind())), "tls") << e.what();
  }
  // The client can give up before the server coroutine has read the outcome. Each turn runs one
  // handler or waits up to 20 ms, which bounds the waiting at about 2 seconds.
  for (int i = 0; i < 100 && !server->finished; ++i) ctx.run_one_for(20ms);
  EXPECT_TRUE(server->finished);
  // Meaningful only after the check on finished: the flag is also false while the handshake is
  // still pending.
  EXPECT_FALSE(server->handshake_done);
  EXPECT_EQ(client.active_transfers(), 0u);
}

}  // namespace
}  // namespace corvane::net

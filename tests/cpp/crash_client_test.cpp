// The crash-report client against servers of its own on 127.0.0.1: a plain
// HTTP server, the same as a recording proxy, and one behind TLS with a
// self-signed certificate.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "crash/client.hpp"
#include "crash/dsn.hpp"
#include "crash/settings.hpp"
#include "crash/stack_trace.hpp"

using namespace std::chrono_literals;
using ovra::crash::Client;
using ovra::crash::Fault;
using ovra::crash::Settings;

// Outside an anonymous namespace so that the stack trace can name them.
namespace crash_test {

int failures = 0;

void check(bool ok, const char* what, const char* file, int line) {
  if (ok) return;
  ++failures;
  std::fprintf(stdout, "%s:%d: check failed: %s\n", file, line, what);
}
#define CHECK(cond) check((cond), #cond, __FILE__, __LINE__)

constexpr const char* kVersion = "0.1.7";

// ------------------------------------------------------------ environment

std::map<std::string, std::string> fake_environment;

const char* fake_env(const char* name) {
  auto it = fake_environment.find(name);
  return it == fake_environment.end() ? nullptr : it->second.c_str();
}

constexpr const char* kSettingVariables[] = {"SENTRY_ENVIRONMENT", "HTTP_PROXY",  "http_proxy",
                                             "HTTPS_PROXY",        "https_proxy", "SSL_VERIFY"};

// Sets the process environment's setting variables to exactly `values`.
void set_environment(const std::map<std::string, std::string>& values) {
  for (const char* name : kSettingVariables) unsetenv(name);
  for (const auto& [name, value] : values) setenv(name.c_str(), value.c_str(), 1);
}

Settings settings_for(const std::string& dsn, const std::map<std::string, std::string>& env = {}) {
  fake_environment = env;
  return ovra::crash::read_settings(dsn, kVersion, fake_env);
}

int thread_count() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
    closedir(dir);
  }
  return count;
}

// ------------------------------------------------------------ servers

struct Request {
  std::string head;  // request line and header fields
  std::string body;
};

// A server on 127.0.0.1 that records each request. It answers 200, or never
// answers and holds the connection open.
class Server {
 public:
  enum class Reply { ok, never };

  explicit Server(Reply reply, SSL_CTX* tls = nullptr) : reply_(reply), tls_(tls) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(listener_, 8) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      std::perror("test server");
      std::exit(2);
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }

  ~Server() {
    stop_ = true;
    thread_.join();
    for (int fd : held_) close(fd);
    close(listener_);
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // The requests so far, once there are `count` of them or `timeout` passed.
  std::vector<Request> requests(std::size_t count = 0, std::chrono::milliseconds timeout = 0ms) {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
    return requests_;
  }

  int connections() {
    std::lock_guard lock(mutex_);
    return connections_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd listening{listener_, POLLIN, 0};
      if (poll(&listening, 1, 20) != 1) continue;
      int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      {
        std::lock_guard lock(mutex_);
        ++connections_;
      }
      handle(fd);
    }
  }

  void handle(int fd) {
    const timeval limit{3, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    SSL* ssl = nullptr;
    if (tls_ != nullptr) {
      ssl = SSL_new(tls_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) != 1) {
        SSL_free(ssl);
        close(fd);
        return;
      }
    }
    auto read_some = [&](char* buffer, int size) {
      return ssl != nullptr ? SSL_read(ssl, buffer, size) : static_cast<int>(recv(fd, buffer, size, 0));
    };
    std::string data;
    char buffer[4096];
    std::size_t head_end = std::string::npos;
    std::size_t length = 0;
    for (;;) {
      if (head_end == std::string::npos && (head_end = data.find("\r\n\r\n")) != std::string::npos) {
        std::string head = data.substr(0, head_end);
        for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const std::size_t field = head.find("\r\ncontent-length:");
        if (field != std::string::npos) length = std::stoul(head.substr(field + 17));
      }
      if (head_end != std::string::npos && data.size() >= head_end + 4 + length) break;
      const int n = read_some(buffer, sizeof buffer);
      if (n <= 0) break;
      data.append(buffer, static_cast<std::size_t>(n));
    }
    if (head_end != std::string::npos) {
      std::lock_guard lock(mutex_);
      requests_.push_back({data.substr(0, head_end), data.substr(head_end + 4)});
    }
    arrived_.notify_all();
    if (reply_ == Reply::never) {
      held_.push_back(fd);  // the client waits in vain
      if (ssl != nullptr) SSL_free(ssl);
      return;
    }
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
    if (ssl != nullptr) {
      SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
      SSL_shutdown(ssl);
      SSL_free(ssl);
    } else {
      send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    }
    close(fd);
  }

  Reply reply_;
  SSL_CTX* tls_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Request> requests_;
  int connections_ = 0;
  std::vector<int> held_;
};

// A TLS server context with a fresh self-signed certificate for 127.0.0.1.
SSL_CTX* self_signed_tls() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (key == nullptr || SSL_CTX_use_certificate(ctx, cert) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1) {
    std::fprintf(stderr, "cannot make a TLS certificate\n");
    std::exit(2);
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  return ctx;
}

// A port on 127.0.0.1 where nothing listens.
int closed_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), size);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  close(fd);
  return ntohs(address.sin_port);
}

// A fault as the module reports one: caught here, with the stack from here.
__attribute__((noinline)) Fault fault_here() {
  return {"ovra::py::ErrorAlreadySet", "module attribute could not be set", ovra::crash::capture_stack()};
}

// Captures one fault and closes the client; the time closing took.
std::chrono::milliseconds report_and_close(Client& client) {
  CHECK(client.capture(fault_here()));
  const auto start = std::chrono::steady_clock::now();
  client.close();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

// ------------------------------------------------------------ tests

void dsn_parsing() {
  struct Good {
    const char* text;
    const char* key;
    const char* secret;
    const char* host;
    const char* port;
    const char* url;
  };
  const Good good[] = {
      {"https://abc@o1.ingest.example.invalid/42", "abc", "", "o1.ingest.example.invalid", "",
       "https://o1.ingest.example.invalid/api/42/envelope/"},
      {"http://pub:sec@127.0.0.1:9000/prefix/sub/7", "pub", "sec", "127.0.0.1", "9000",
       "http://127.0.0.1:9000/prefix/sub/api/7/envelope/"},
      {"http://k@[::1]:8080/3", "k", "", "[::1]", "8080", "http://[::1]:8080/api/3/envelope/"},
      {"https://k@[::1]/3", "k", "", "[::1]", "", "https://[::1]/api/3/envelope/"},
  };
  for (const Good& g : good) {
    auto dsn = ovra::crash::parse_dsn(g.text);
    CHECK(dsn.has_value());
    if (!dsn) continue;
    CHECK(dsn->text == g.text);
    CHECK(dsn->public_key == g.key);
    CHECK(dsn->secret_key == g.secret);
    CHECK(dsn->host == g.host);
    CHECK(dsn->port == g.port);
    CHECK(dsn->envelope_url() == g.url);
  }
  const char* bad[] = {
      "",
      "not a dsn",
      "ftp://k@h/1",
      "https://h/1",
      "https://@h/1",
      "https://k@/1",
      "https://k@h",
      "https://k@h/",
      "https://k@h/abc",
      "https://k@h:0/1",
      "https://k@h:99999/1",
      "https://k@h:/1",
      "https://k@h:x/1",
      "https://k@h/1?x=1",
      "https://k y@h/1",
      "https://k@h//1",
      "https://k@h/a b/1",
      "https://k,x@h/1",
      "https://k@[::1/1",
      "HTTPS://k@h/1",
  };
  for (const char* text : bad) {
    const bool refused = !ovra::crash::parse_dsn(text);
    check(refused, text, __FILE__, __LINE__);
  }
  auto pair = ovra::crash::parse_dsn("http://pub:sec@h/1");
  CHECK(pair && pair->auth_header("ovra-python/0.1.7") ==
                    "Sentry sentry_version=7, sentry_client=ovra-python/0.1.7, sentry_key=pub, sentry_secret=sec");

  // The DSN built into the module parses and leads nowhere.
  auto built_in = ovra::crash::parse_dsn(OVRA_SENTRY_DSN);
  CHECK(built_in && built_in->host.ends_with(".invalid"));
}

void settings_from_environment() {
  using Env = std::map<std::string, std::string>;
  struct Case {
    Env env;
    const char* environment;
    const char* http_proxy;
    const char* https_proxy;
    bool verify;
  };
  const Case cases[] = {
      {{}, "production", "", "", true},
      {{{"SENTRY_ENVIRONMENT", "staging"}}, "staging", "", "", true},
      {{{"HTTP_PROXY", "http://a:1"}, {"http_proxy", "http://b:1"}}, "production", "http://a:1", "http://a:1", true},
      {{{"http_proxy", "http://b:1"}}, "production", "http://b:1", "http://b:1", true},
      {{{"HTTPS_PROXY", "http://c:1"}, {"https_proxy", "http://d:1"}, {"HTTP_PROXY", "http://a:1"}},
       "production",
       "http://a:1",
       "http://c:1",
       true},
      {{{"https_proxy", "http://d:1"}, {"http_proxy", "http://b:1"}}, "production", "http://b:1", "http://d:1", true},
      {{{"HTTP_PROXY", ""}, {"http_proxy", "http://b:1"}}, "production", "http://b:1", "http://b:1", true},
      {{{"SSL_VERIFY", "false"}}, "production", "", "", false},
      {{{"SSL_VERIFY", "False"}}, "production", "", "", true},
      {{{"SSL_VERIFY", "FALSE"}}, "production", "", "", true},
      {{{"SSL_VERIFY", "0"}}, "production", "", "", true},
      {{{"SSL_VERIFY", "true"}}, "production", "", "", true},
      {{{"SSL_VERIFY", "false "}}, "production", "", "", true},
  };
  for (const Case& c : cases) {
    Settings s = settings_for("https://k@h.invalid/1", c.env);
    CHECK(s.environment == c.environment);
    CHECK(s.http_proxy == c.http_proxy);
    CHECK(s.https_proxy == c.https_proxy);
    CHECK(s.proxy() == c.https_proxy);  // an https DSN goes through the HTTPS proxy
    CHECK(s.verify_certificates == c.verify);
  }
  Settings s = settings_for("http://k@h.invalid/1", {{"HTTP_PROXY", "http://a:1"}, {"HTTPS_PROXY", "http://c:1"}});
  CHECK(s.proxy() == "http://a:1");
  CHECK(s.release == "ovra-python@0.1.7");
  CHECK(s.client_name() == "ovra-python/0.1.7");
  CHECK(s.sample_rate == 1.0);
  CHECK(s.max_breadcrumbs == 100);
  CHECK(s.shutdown_timeout == 2s);
}

void bad_dsn_is_refused() {
  for (const char* dsn : {"", "https://h.invalid/1", "https://k@h.invalid/"}) {
    bool refused = false;
    try {
      settings_for(dsn);
    } catch (const ovra::crash::InvalidDsn& e) {
      refused = std::string(e.what()) == "invalid value for DSN";
    }
    check(refused, dsn, __FILE__, __LINE__);
  }
}

void quiet_until_an_event() {
  Server server(Server::Reply::ok);
  const int threads = thread_count();
  {
    Client client(settings_for("http://pub@" + server.address() + "/42"));
    client.add_breadcrumb("init", "started");
    CHECK(thread_count() == threads);
    client.close();
  }
  CHECK(thread_count() == threads);
  CHECK(server.connections() == 0);
}

void event_delivery() {
  Server server(Server::Reply::ok);
  const int threads = thread_count();
  Client client(settings_for("http://pub@" + server.address() + "/42", {{"SENTRY_ENVIRONMENT", "ci"}}));
  for (int i = 0; i < 150; ++i) client.add_breadcrumb("init", "crumb " + std::to_string(i));
  report_and_close(client);
  CHECK(thread_count() == threads);

  auto requests = server.requests(1, 3000ms);
  CHECK(requests.size() == 1);
  if (requests.empty()) return;
  const Request& r = requests[0];
  CHECK(r.head.starts_with("POST /api/42/envelope/ HTTP/1.1\r\n"));
  CHECK(
      r.head.find("\r\nX-Sentry-Auth: Sentry sentry_version=7, sentry_client=ovra-python/0.1.7, sentry_key=pub\r\n") !=
      std::string::npos);
  CHECK(r.head.find("\r\nContent-Type: application/x-sentry-envelope\r\n") != std::string::npos);
  CHECK(r.head.find("\r\nUser-Agent: ovra-python/0.1.7\r\n") != std::string::npos);

  // Envelope: header, item header, event, one line each.
  std::vector<std::string> lines;
  for (std::size_t start = 0, end; (end = r.body.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(r.body.substr(start, end - start));
  }
  CHECK(lines.size() == 3);
  if (lines.size() != 3) return;
  auto header = nlohmann::json::parse(lines[0]);
  auto item = nlohmann::json::parse(lines[1]);
  auto event = nlohmann::json::parse(lines[2]);
  CHECK(item["type"] == "event");
  CHECK(item["length"] == lines[2].size());
  CHECK(header["event_id"] == event["event_id"]);
  CHECK(event["event_id"].get<std::string>().size() == 32);
  CHECK(event["release"] == "ovra-python@0.1.7");
  CHECK(event["environment"] == "ci");
  CHECK(event["platform"] == "native");
  CHECK(event["level"] == "fatal");
  CHECK(event["timestamp"].get<std::string>().ends_with("Z"));

  auto& exception = event["exception"]["values"][0];
  CHECK(exception["type"] == "ovra::py::ErrorAlreadySet");
  CHECK(exception["value"] == "module attribute could not be set");
  // Frames run outermost first: main before the test functions, which the
  // trace names.
  auto& frames = exception["stacktrace"]["frames"];
  int main_at = -1;
  int fault_at = -1;
  for (int i = 0; i < static_cast<int>(frames.size()); ++i) {
    const std::string function = frames[i].value("function", "");
    CHECK(frames[i]["instruction_addr"].get<std::string>().starts_with("0x"));
    if (function == "main") main_at = i;
    if (function == "crash_test::fault_here()") fault_at = i;
  }
  CHECK(main_at >= 0);
  CHECK(fault_at == static_cast<int>(frames.size()) - 1);
  CHECK(main_at < fault_at);

  auto& breadcrumbs = event["breadcrumbs"]["values"];
  CHECK(breadcrumbs.size() == 100);
  CHECK(breadcrumbs[0]["message"] == "crumb 50");
  CHECK(breadcrumbs[99]["message"] == "crumb 149");
}

void proxy_variables() {
  Server recorder(Server::Reply::ok);
  const std::string proxy = "http://" + recorder.address();
  const std::string dead = "http://127.0.0.1:" + std::to_string(closed_port());
  struct Case {
    std::map<std::string, std::string> env;
    const char* dsn;
    const char* request_line;
  };
  const Case cases[] = {
      {{{"HTTP_PROXY", proxy}, {"http_proxy", dead}},
       "http://pub@crash.invalid:9/5",
       "POST http://crash.invalid:9/api/5/envelope/ HTTP/1.1\r\n"},
      {{{"http_proxy", proxy}, {"HTTPS_PROXY", dead}},
       "http://pub@crash.invalid/5",
       "POST http://crash.invalid/api/5/envelope/ HTTP/1.1\r\n"},
      {{{"HTTPS_PROXY", proxy}, {"https_proxy", dead}, {"HTTP_PROXY", dead}},
       "https://pub@crash.invalid/5",
       "CONNECT crash.invalid:443 HTTP/1.1\r\n"},
      {{{"https_proxy", proxy}, {"HTTP_PROXY", dead}},
       "https://pub@crash.invalid:8443/5",
       "CONNECT crash.invalid:8443 HTTP/1.1\r\n"},
      {{{"http_proxy", proxy}}, "https://pub@crash.invalid/5", "CONNECT crash.invalid:443 HTTP/1.1\r\n"},
  };
  std::size_t seen = 0;
  for (const Case& c : cases) {
    // The settings read the process environment, as in the module.
    set_environment(c.env);
    Client client(ovra::crash::read_settings(c.dsn, kVersion));
    report_and_close(client);
    auto requests = recorder.requests(++seen, 3000ms);
    const bool recorded = requests.size() == seen && requests.back().head.starts_with(c.request_line);
    check(recorded, c.request_line, __FILE__, __LINE__);
    seen = requests.size();
  }
  set_environment({});
}

void certificate_verification() {
  SSL_CTX* tls = self_signed_tls();
  for (bool verify : {true, false}) {
    Server server(Server::Reply::ok, tls);
    set_environment(verify ? std::map<std::string, std::string>{{"SSL_VERIFY", "true"}}
                           : std::map<std::string, std::string>{{"SSL_VERIFY", "false"}});
    Client client(ovra::crash::read_settings("https://pub@" + server.address() + "/5", kVersion));
    report_and_close(client);
    auto requests = server.requests(verify ? 0 : 1, 3000ms);
    CHECK(server.connections() == 1);
    // A self-signed certificate is accepted only when verification is off.
    CHECK(requests.size() == (verify ? 0u : 1u));
    if (!verify && !requests.empty()) CHECK(requests[0].head.starts_with("POST /api/5/envelope/ HTTP/1.1\r\n"));
  }
  set_environment({});
  SSL_CTX_free(tls);
}

void close_is_bounded() {
  Server server(Server::Reply::never);
  const int threads = thread_count();
  Client client(settings_for("http://pub@" + server.address() + "/42"));
  CHECK(client.capture(fault_here()));
  CHECK(server.requests(1, 3000ms).size() == 1);  // sent, never answered
  const auto start = std::chrono::steady_clock::now();
  client.close();
  const auto took = std::chrono::steady_clock::now() - start;
  std::fprintf(stdout, "closing with an unanswered event took %lld ms\n",
               static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  CHECK(took >= 1500ms);  // it waited for the answer...
  CHECK(took <= 2200ms);  // ...no longer than the shutdown time-out
  CHECK(thread_count() == threads);
}

void nothing_after_close() {
  Server server(Server::Reply::ok);
  const int threads = thread_count();
  Client client(settings_for("http://pub@" + server.address() + "/42"));
  client.close();
  CHECK(!client.capture(fault_here()));
  client.close();
  CHECK(thread_count() == threads);
  CHECK(server.requests(1, 300ms).empty());
  CHECK(server.connections() == 0);
}

void unreachable_server() {
  Client client(settings_for("http://pub@127.0.0.1:" + std::to_string(closed_port()) + "/42"));
  CHECK(report_and_close(client) < 1000ms);
}

}  // namespace crash_test

int main() {
  using namespace crash_test;
  const std::pair<const char*, void (*)()> tests[] = {
      {"dsn_parsing", dsn_parsing},
      {"settings_from_environment", settings_from_environment},
      {"bad_dsn_is_refused", bad_dsn_is_refused},
      {"quiet_until_an_event", quiet_until_an_event},
      {"event_delivery", event_delivery},
      {"proxy_variables", proxy_variables},
      {"certificate_verification", certificate_verification},
      {"close_is_bounded", close_is_bounded},
      {"nothing_after_close", nothing_after_close},
      {"unreachable_server", unreachable_server},
  };
  int passed = 0;
  int failed = 0;
  for (const auto& [name, test] : tests) {
    const int before = failures;
    test();
    const bool ok = failures == before;
    std::fprintf(stdout, "%s %s\n", ok ? "PASS" : "FAIL", name);
    (ok ? passed : failed)++;
  }
  std::printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}

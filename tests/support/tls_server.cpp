/*
 * Runs a real nginx on a loopback port with a throwaway self-signed certificate, and tells tests
 * from its access log which requests it served and how many overlapped. The constructor makes the
 * certificate, writes the configuration and returns only once the port accepts connections; the
 * destructor stops nginx and removes the state directory, which holds the key, the logs and the
 * trusting bundle. RunTrusting starts a program that sees such a bundle in place of the system's,
 * and LocalhostCertificate makes separate certificates for the name localhost.
 */
#include "support/tls_server.hpp"

#include "support/loopback_listener.hpp"
#include "support/system_tools.hpp"
#include "support/temp_directory.hpp"

#include <algorithm>
#include <boost/filesystem/operations.hpp>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace vlto::test {

const char kSystemCaBundle[] = "/etc/ssl/certs/ca-certificates.crt";

namespace {

// The paths nginx writes to are pointed into `state`, so they go when that directory is removed.
// Requests parses the log_format set here: its first four words must stay in this order, with the
// request line last. A `maxStreams` of 0 or less leaves nginx's own limit in force.
std::string Configuration(const fs::path& state, const fs::path& root, int port, int maxStreams) {
    const std::string s = state.string();
    std::ostringstream conf;
    conf << "daemon off;\n"
         << "worker_processes 1;\n"
         << "pid " << s << "/nginx.pid;\n"
         << "error_log " << s << "/error.log warn;\n"
         // As root the workers would run as nobody, who may not read the test's folders.
         << (::geteuid() == 0 ? "user root;\n" : "")
         // Each HTTP/2 stream takes one of nginx's connections.
         << "events { worker_connections 1024; }\n"
         << "http {\n"
         << "  log_format requests '$connection $msec $request_time $server_protocol $request';\n"
         << "  access_log " << s << "/access.log requests;\n"
         << "  client_body_temp_path " << s << "/body;\n"
         << "  proxy_temp_path " << s << "/proxy;\n"
         << "  fastcgi_temp_path " << s << "/fastcgi;\n"
         << "  uwsgi_temp_path " << s << "/uwsgi;\n"
         << "  scgi_temp_path " << s << "/scgi;\n"
         << "  default_type application/octet-stream;\n"
         << "  keepalive_requests 100000;\n"
         << "  server {\n"
         << "    listen 127.0.0.1:" << port << " ssl http2;\n"
         << (maxStreams > 0 ? "    http2_max_concurrent_streams " + std::to_string(maxStreams) + ";\n"
                            : std::string())
         << "    ssl_certificate " << s << "/server.crt;\n"
         << "    ssl_certificate_key " << s << "/server.key;\n"
         << "    root " << root.string() << ";\n"
         << "    location /slow/ { limit_rate 1k; }\n"
         << "  }\n"
         << "}\n";
    return conf.str();
}

}  // namespace

std::string TlsServer::Unavailable() {
    if (std::string missing = MissingTool("nginx", "nginx"); !missing.empty()) return missing;
    return MissingTool("openssl", "openssl");
}

TlsServer::TlsServer(const fs::path& root, int maxStreams)
    : state_(fs::temp_directory_path() / fs::unique_path("vlto-tls-%%%%-%%%%-%%%%")),
      certificate_(state_ / "server.crt") {
    fs::create_directories(state_);
    // The address is listed as an IP subjectAltName because clients check a URL's address against
    // that, and -nodes leaves the key unencrypted so that nginx can read it without a passphrase.
    const ProcessResult made = RunProcess(
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
         "-keyout", (state_ / "server.key").string(), "-out", certificate_.string()});
    if (made.exitCode != 0) throw std::runtime_error("openssl could not make a certificate: " + made.err);

    const std::string nginx = fs::exists("/usr/sbin/nginx") ? "/usr/sbin/nginx" : "nginx";
    // nginx cannot report a port it picked itself, so it is given one that was free a
    // moment ago, and a start that lost the port to someone else is retried.
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = FreeLoopbackPort();
        const fs::path conf = state_ / "nginx.conf";
        WriteFile(conf, Configuration(state_, root, port_, maxStreams));
        const std::string prefix = state_.string() + "/";
        const std::string confArg = conf.string();
        const std::string errorArg = (state_ / "error.log").string();
        // The array only borrows the strings' buffers, which is why the arguments are named locals
        // that live past the spawn. -e sends messages from before the configuration is read to the
        // log the failure text is taken from.
        const char* argv[] = {nginx.c_str(), "-p", prefix.c_str(), "-c", confArg.c_str(),
                              "-e", errorArg.c_str(), nullptr};
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        // A process group of its own, so that its workers end with it.
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        const int spawned = posix_spawnp(&pid_, argv[0], nullptr, &attributes,
                                         const_cast<char* const*>(argv), environ);
        posix_spawnattr_destroy(&attributes);
        if (spawned != 0) throw std::runtime_error("cannot start nginx");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        bool exited = false;
        while (std::chrono::steady_clock::now() < deadline) {
            // Checked before the connection: when another process took the port, nginx exits while
            // a connection to that port may still succeed.
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                exited = true;
                break;
            }
            if (LoopbackConnects(port_)) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // waitpid has already reaped a child that exited, and its number may be in use again, so
        // only one still running is killed, with its whole group.
        if (!exited) {
            ::kill(-pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }
    // The log is read before its directory is removed. The removal happens here because a
    // constructor that throws never gets its destructor run.
    const std::string errors = fs::exists(state_ / "error.log") ? ReadFile(state_ / "error.log") : "";
    boost::system::error_code ignored;
    fs::remove_all(state_, ignored);
    throw std::runtime_error("nginx did not start: " + errors);
}

TlsServer::~TlsServer() {
    if (pid_ > 0) {
        // A fast shutdown ends the workers; whatever is left of the group goes after it.
        ::kill(pid_, SIGTERM);
        // Polled, since waitpid has no timeout of its own; the loop ends as soon as nginx's first
        // process is reaped, or after ten seconds.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (::waitpid(pid_, nullptr, WNOHANG) != pid_ && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, WNOHANG);
    }
    boost::system::error_code ignored;
    fs::remove_all(state_, ignored);
}

std::string TlsServer::Url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + "/" + path;
}

std::wstring TlsServer::WideUrl(const std::string& path) const {
    const std::string url = Url(path);
    // Each char becomes one wchar_t, which is right only for ASCII, so other characters have to be
    // percent-encoded first.
    return std::wstring(url.begin(), url.end());
}

fs::path TlsServer::TrustingBundle() const {
    const fs::path bundle = state_ / "trusting-ca-certificates.crt";
    // Built on the first call and reused after that. The system's certificates stay in it, so what
    // they vouch for is still accepted, and the line feed keeps the two PEM texts apart if the
    // first lacks its last one.
    if (!fs::exists(bundle)) {
        const std::string system = fs::exists(kSystemCaBundle) ? ReadFile(kSystemCaBundle) : "";
        WriteFile(bundle, system + "\n" + ReadFile(certificate_));
    }
    return bundle;
}

// nginx logs a request when it ends, so the list is in order of ending and leaves out those still
// running.
std::vector<TlsServer::Request> TlsServer::Requests() const {
    std::vector<Request> requests;
    const fs::path log = state_ / "access.log";
    if (!fs::exists(log)) return requests;
    std::istringstream lines(ReadFile(log));
    for (std::string entry; std::getline(lines, entry);) {
        // "CONNECTION END DURATION PROTOCOL METHOD TARGET PROTOCOL": the request line is
        // all after the first four words.
        std::istringstream words(entry);
        Request request;
        std::string method;
        double duration = 0;
        if (!(words >> request.connection >> request.ended >> duration >> request.protocol)) continue;
        // $msec is the time of logging and $request_time the seconds taken: 100.500 and 0.200 give
        // a start of 100.300.
        request.started = request.ended - duration;
        std::getline(words >> std::ws, request.line);
        std::istringstream(request.line) >> method >> request.target;
        requests.push_back(request);
    }
    return requests;
}

int TlsServer::MostRequestsAtOnce() const {
    // Each request adds one at its start and takes one away at its end; ends sort first
    // at the same moment, so that one following another is not counted as overlapping.
    std::vector<std::pair<double, int>> events;
    for (const Request& request : Requests()) {
        events.emplace_back(request.started, 1);
        events.emplace_back(request.ended, -1);
    }
    std::sort(events.begin(), events.end());
    int now = 0;
    int most = 0;
    // Requests over 1.0-2.0, 1.5-2.5 and 2.0-3.0 make the count go 1, 2, 1, 2, 1, 0, so the most
    // is 2.
    for (const auto& [moment, change] : events) {
        now += change;
        most = std::max(most, now);
    }
    return most;
}

std::vector<std::string> TlsServer::RequestLines() const {
    std::vector<std::string> lines;
    for (const Request& request : Requests()) lines.push_back(request.line);
    return lines;
}

std::string TrustingUnavailable() {
    static const std::string why = [] {
        if (::geteuid() != 0) return std::string("bind-mounting a CA bundle needs root");
        if (!fs::exists(kSystemCaBundle)) return std::string("no ") + kSystemCaBundle;
        try {
            // Binding the bundle onto itself in a new namespace tries the same steps as
            // RunTrusting without changing the content seen there.
            const ProcessResult probe = RunProcess(
                {"unshare", "-m", "--", "mount", "--bind", kSystemCaBundle, kSystemCaBundle});
            if (probe.exitCode != 0)
                return "cannot bind-mount in a mount namespace of its own here: " + probe.err;
        } catch (const std::exception& error) {
            return std::string("cannot run unshare: ") + error.what();
        }
        return std::string();
    }();
    return why;
}

// `bundle` becomes the inner shell's $0 and `argv` its "$@", so neither is parsed by the shell.
// exec puts the program in the shell's place, so the exit code is its own; if the mount fails, the
// program is not started and the mount's code comes back.
ProcessResult RunTrusting(const fs::path& bundle, const std::vector<std::string>& argv,
                          const ProcessOptions& options) {
    // unshare makes the new namespace's mounts private, so the bind stays inside it.
    std::vector<std::string> command{
        "unshare", "-m", "--", "sh", "-c",
        "mount --bind \"$0\" " + std::string(kSystemCaBundle) + " && exec \"$@\"", bundle.string()};
    command.insert(command.end(), argv.begin(), argv.end());
    return RunProcess(command, options);
}

// A self-signed certificate for the name localhost, with its key, made by openssl in
// `directory`: valid for two days from now, or one that expired in 2020.
std::pair<fs::path, fs::path> LocalhostCertificate(const fs::path& directory, bool expired) {
    fs::create_directories(directory);
    const fs::path certificate = directory / "certificate.pem";
    const fs::path key = directory / "key.pem";
    const std::vector<std::string> common{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                                          "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost",
                                          "-keyout", key.string()};
    if (!expired) {
        std::vector<std::string> made{"openssl", "req", "-x509", "-days", "2", "-out", certificate.string()};
        // Two in, the shared options land after "openssl req" and before "-x509".
        made.insert(made.begin() + 2, common.begin(), common.end());
        const ProcessResult run = RunProcess(made);
        if (run.exitCode != 0) throw std::runtime_error("openssl req failed: " + run.err);
        return {certificate, key};
    }
    // Dates in the past only openssl's ca command sets; it signs the request with its own key.
    const fs::path request = directory / "request.csr";
    std::vector<std::string> asked{"openssl", "req", "-new", "-out", request.string()};
    asked.insert(asked.begin() + 3, common.begin(), common.end());
    if (RunProcess(asked).exitCode != 0) throw std::runtime_error("openssl req -new failed");
    // openssl ca keeps its records in files that must exist beforehand: an empty database, and the
    // next serial number in hexadecimal.
    WriteFile(directory / "index.txt", "");
    WriteFile(directory / "serial", "01\n");
    // copy_extensions carries the request's subjectAltName into the certificate; without it the
    // name localhost would stand only in the common name. The policy asks for nothing but a common
    // name, the one field the subject has.
    WriteFile(directory / "ca.cnf", "[ca]\ndefault_ca = own\n[own]\ndatabase = " + (directory / "index.txt").string() +
                                        "\nnew_certs_dir = " + directory.string() + "\nserial = " +
                                        (directory / "serial").string() +
                                        "\ndefault_md = sha256\npolicy = any\ncopy_extensions = copy\n"
                                        "unique_subject = no\n[any]\ncommonName = supplied\n");
    // -selfsign makes the key that signed the request the issuer's as well, and -batch skips the
    // questions. The dates read YYYYMMDDHHMMSSZ and lie one day apart, both in the past.
    const ProcessResult signed_ = RunProcess({"openssl", "ca", "-batch", "-config", (directory / "ca.cnf").string(),
                                              "-selfsign", "-keyfile", key.string(), "-in", request.string(),
                                              "-out", certificate.string(), "-startdate", "20200101000000Z",
                                              "-enddate", "20200102000000Z"});
    if (signed_.exitCode != 0) throw std::runtime_error("openssl ca failed: " + signed_.err);
    return {certificate, key};
}

}  // namespace vlto::test

// nginx on 127.0.0.1 with an ephemeral port, serving a folder over HTTPS with HTTP/1.1 and
// HTTP/2 (chosen by ALPN), with a self-signed certificate for 127.0.0.1 that openssl makes
// for the test; files under slow/ are sent at 1 KiB a second; it records each request with the connection that carried it. Also the
// means to run a program that trusts that certificate the way the system's programs trust
// any: through the system's CA bundle, in a private mount namespace, never through the
// program's environment.
#pragma once

#include "support/child_process.hpp"

#include <boost/filesystem/path.hpp>

#include <string>
#include <utility>
#include <vector>

namespace vlto::test {

class TlsServer {
public:
    // Why a TLS server cannot run here (nginx or openssl missing); empty when it can.
    static std::string Unavailable();

    // Serves the files under `root`; its own files (certificate, configuration, logs) go to
    // a private directory. Throws std::runtime_error when nginx does not start.
    // `maxStreams`: the HTTP/2 streams it allows at once on one connection (nginx's own
    // default, 128, when 0).
    explicit TlsServer(const boost::filesystem::path& root, int maxStreams = 0);
    ~TlsServer();
    TlsServer(const TlsServer&) = delete;
    TlsServer& operator=(const TlsServer&) = delete;

    int port() const { return port_; }
    // "https://127.0.0.1:PORT/" followed by `path`.
    std::string Url(const std::string& path = "") const;
    std::wstring WideUrl(const std::string& path = "") const;
    // The server's certificate (PEM), its own issuer.
    const boost::filesystem::path& certificate() const { return certificate_; }
    // The system's CA bundle with the server's certificate added (PEM), for RunTrusting.
    boost::filesystem::path TrustingBundle() const;
    struct Request {
        std::string connection;  // nginx's serial number of the connection that carried it
        std::string protocol;    // "HTTP/2.0", "HTTP/1.1", ...
        std::string target;      // "/a.txt"
        std::string line;        // the whole request line: "GET /a.txt HTTP/2.0"
        double started = 0;      // when nginx read it and when it had sent the answer, in
        double ended = 0;        // seconds of its clock
    };
    // The requests served so far, in the order they ended.
    std::vector<Request> Requests() const;
    // Their request lines alone, in the same order.
    std::vector<std::string> RequestLines() const;
    // The most requests the server was serving at one moment, by its own record.
    int MostRequestsAtOnce() const;

private:
    boost::filesystem::path state_;
    boost::filesystem::path certificate_;
    int pid_ = -1;
    int port_ = 0;
};

// The CA bundle that libcurl and OpenSSL read on Debian.
extern const char kSystemCaBundle[];

// Why RunTrusting cannot work here (it needs root and a mount namespace of its own);
// empty when it can.
std::string TrustingUnavailable();

// Runs argv with `bundle` in place of the system's CA bundle, seen by that process tree
// only: `unshare -m`, then a bind mount over kSystemCaBundle, then exec.
ProcessResult RunTrusting(const boost::filesystem::path& bundle, const std::vector<std::string>& argv,
                          const ProcessOptions& options = {});

// A self-signed certificate for the name localhost, with its key, made by openssl in
// `directory`: valid for two days from now, or one that expired in 2020. Serve it with
// HttpServer's HTTPS form and trust it through RunTrusting. Throws std::runtime_error when
// openssl fails.
std::pair<boost::filesystem::path, boost::filesystem::path> LocalhostCertificate(
    const boost::filesystem::path& directory, bool expired);

}  // namespace vlto::test

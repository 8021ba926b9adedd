// A real HTTP/1.1 server on 127.0.0.1 with an ephemeral port, run as a child process
// (tests/support/http_server.py) for the length of a test.
#pragma once

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vlto::test {

class HttpServer {
public:
    // Serves the files under `root`. Answers 404 for anything missing.
    explicit HttpServer(const boost::filesystem::path& root);
    // The same over HTTPS, with this certificate and its key (PEM files); its URLs are
    // https://`host`:PORT/ (the server listens on 127.0.0.1 whatever name they give).
    HttpServer(const boost::filesystem::path& root, const boost::filesystem::path& certificate,
               const boost::filesystem::path& key, const std::string& host = "127.0.0.1");
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:PORT/" (or its https form) followed by `path`.
    std::string Url(const std::string& path = "") const;
    std::wstring WideUrl(const std::string& path = "") const;
    // The request targets received so far, as sent (still percent-encoded), in order.
    std::vector<std::string> Requests() const;
    // The names (decoded, without the leading slash) of the stalled answers whose client
    // hung up before the stall ended, in order.
    std::vector<std::string> ClientsLeftDuringStall() const;
    // How long into its stall each of those clients hung up, in seconds, in the same order.
    std::vector<double> SecondsBeforeClientsLeft() const;
    // The Range header of every request that had one, as "<name> <header>" (the name
    // decoded, without the leading slash), in order: "a.bin bytes=100-".
    std::vector<std::string> RangesAsked() const;
    // The bytes of the bodies served so far for each request target (as sent), answers
    // that drip or never end left out.
    std::map<std::string, std::uint64_t> BytesServed() const;
    // How many connections the server accepted so far.
    int Connections() const;
    // The largest number of requests the server has served at once so far.
    int MostRequestsAtOnce() const;
    // Replaces the answers for some paths (see the rules in http_server.py), as JSON text:
    // for instance {"a.txt": {"status": 500, "body": "oops"}}. Takes effect at once.
    void SetRules(const std::string& json) const;

private:
    void Start(const std::vector<std::string>& extraArguments);
    std::string urlPrefix_;
    int pid_ = -1;
    int port_ = 0;
    boost::filesystem::path root_;
    boost::filesystem::path log_;
    std::vector<std::string> LogLines() const;
};

}  // namespace vlto::test

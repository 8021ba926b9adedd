// nginx on 127.0.0.1, serving a folder over TLS with HTTP/2, for as long as the object
// lives. Its certificate (for the address 127.0.0.1) is made afresh by openssl and is
// trusted by nothing on this machine: caBundle() is the system's bundle with it added, for
// a test to make the system store inside a private mount namespace only.
#pragma once

#include <boost/filesystem/path.hpp>

#include <string>
#include <vector>

namespace vlto::test {

class NginxServer {
public:
    explicit NginxServer(const boost::filesystem::path& root);
    ~NginxServer();
    NginxServer(const NginxServer&) = delete;
    NginxServer& operator=(const NginxServer&) = delete;

    // False, with the reason, when nginx or openssl is missing or nginx would not start.
    bool running() const { return pid_ > 0; }
    const std::string& why() const { return why_; }

    // "https://127.0.0.1:PORT/" followed by `path`.
    std::string Url(const std::string& path = "") const;
    const boost::filesystem::path& caBundle() const { return bundle_; }

    struct Request {
        std::string connection;  // nginx's serial number of the connection
        std::string protocol;    // "HTTP/2.0", "HTTP/1.1", ...
        std::string target;
    };
    // The requests served so far, in the order they ended.
    std::vector<Request> Requests() const;

private:
    bool Start(const boost::filesystem::path& root);

    boost::filesystem::path dir_;
    boost::filesystem::path bundle_;
    int pid_ = -1;
    int port_ = 0;
    std::string why_;
};

}  // namespace vlto::test

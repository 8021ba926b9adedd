/*
 * Runs nginx as a child process over a private temporary directory that holds its certificate,
 * configuration, logs and temporary files. Start checks for what it needs, makes the certificate
 * and the combined bundle, then spawns nginx and polls until the port takes a connection. A
 * missing prerequisite does not throw: the reason goes into why_ and pid_ stays at -1, which is
 * what running() looks at. Requests later parses the access log in the format that Config sets.
 */
#include "support/nginx_server.hpp"

#include "support/child_process.hpp"
#include "support/temp_directory.hpp"

#include <boost/filesystem/operations.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

extern char** environ;

namespace vlto::test {
namespace {

const char kSystemBundle[] = "/etc/ssl/certs/ca-certificates.crt";

// A port the kernel has just handed out and taken back; nginx binds it a moment later.
int FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, which lets the kernel choose; getsockname reads the choice back for the
    // return value.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Completes a TCP connection and closes it without sending anything, which is enough to tell that
// something listens on the port.
bool Accepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

std::string Config(const fs::path& dir, const fs::path& root, int port) {
    const std::string d = dir.string();
    std::ostringstream config;
    // Without a daemon or a master process, the spawned process is itself the one that serves. So
    // pid_ is the right process to wait for, and killing it leaves no workers behind. The log
    // format is three words separated by spaces, which Requests reads in this order; change both
    // together.
    config << "daemon off;\n"
           << "master_process off;\n"
           << "pid " << d << "/nginx.pid;\n"
           << "error_log " << d << "/error.log;\n"
           << "events { worker_connections 1024; }\n"
           << "http {\n"
           << "  log_format requests '$connection $server_protocol $request_uri';\n"
           << "  access_log " << d << "/access.log requests;\n"
           << "  client_body_temp_path " << d << "/body;\n"
           << "  proxy_temp_path " << d << "/proxy;\n"
           << "  fastcgi_temp_path " << d << "/fastcgi;\n"
           << "  uwsgi_temp_path " << d << "/uwsgi;\n"
           << "  scgi_temp_path " << d << "/scgi;\n"
           << "  keepalive_requests 100000;\n"
           << "  server {\n"
           << "    listen 127.0.0.1:" << port << " ssl http2;\n"
           << "    ssl_certificate " << d << "/server.crt;\n"
           << "    ssl_certificate_key " << d << "/server.key;\n"
           << "    root " << root.string() << ";\n"
           << "  }\n"
           << "}\n";
    return config.str();
}

}  // namespace

// Callers check running() before using the server, since construction also succeeds when nginx
// could not be started.
NginxServer::NginxServer(const fs::path& root)
    : dir_(fs::temp_directory_path() / fs::unique_path("vlto-nginx-%%%%-%%%%")) {
    fs::create_directories(dir_);
    bundle_ = dir_ / "ca-certificates.crt";
    if (!Start(root) && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
}

NginxServer::~NginxServer() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    boost::system::error_code ignored;
    // Comes after the child is killed and reaped, so nothing writes into the directory while it is
    // removed.
    fs::remove_all(dir_, ignored);
}

bool NginxServer::Start(const fs::path& root) {
    if (!fs::exists("/usr/sbin/nginx")) {
        why_ = "nginx is not installed (Debian package nginx)";
        return false;
    }
    if (!fs::exists(kSystemBundle)) {
        why_ = std::string("there is no system bundle at ") + kSystemBundle;
        return false;
    }
    // A self-signed certificate for the address: trusted, it is its own anchor.
    const ProcessResult made = RunProcess(
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
         "-keyout", (dir_ / "server.key").string(), "-out", (dir_ / "server.crt").string()});
    if (made.exitCode != 0) {
        why_ = "openssl could not make a certificate: " + made.err;
        return false;
    }
    // The newline keeps the last line of the system bundle and the first line of the certificate
    // apart, should the bundle not end in one. PEM markers need lines of their own.
    WriteFile(bundle_, ReadFile(kSystemBundle) + "\n" + ReadFile(dir_ / "server.crt"));

    // The port can be taken by someone else between FreePort and nginx's bind; a few
    // tries get past that.
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = FreePort();
        // Written anew on each attempt, because the port is part of it.
        WriteFile(dir_ / "nginx.conf", Config(dir_, root, port_));
        const std::string prefix = dir_.string() + "/";
        const std::string conf = (dir_ / "nginx.conf").string();
        const char* argv[] = {"/usr/sbin/nginx", "-p", prefix.c_str(), "-c", conf.c_str(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr,
                                        const_cast<char* const*>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) {
            // A failed posix_spawn leaves the pid unspecified, and a positive leftover would make
            // running() true and have the destructor signal a stranger.
            pid_ = -1;
            why_ = "cannot start nginx";
            return false;
        }
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < giveUp) {
            // Asked before Accepts, because another program that took the port would accept
            // connections as well. A match means nginx has exited, for instance because it could
            // not bind, and has been reaped. The pid may then be reused, so it is forgotten at
            // once and the next attempt picks a new port.
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            if (Accepts(port_)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Reached with a live child when ten seconds passed without a connection. It is ended here
        // so that the next attempt does not overwrite pid_ and lose track of it.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    why_ = "nginx did not start: " + (fs::exists(dir_ / "error.log") ? ReadFile(dir_ / "error.log") : "");
    return false;
}

std::string NginxServer::Url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + "/" + path;
}

std::vector<NginxServer::Request> NginxServer::Requests() const {
    std::vector<Request> requests;
    const fs::path log = dir_ / "access.log";
    if (!fs::exists(log)) return requests;
    std::istringstream lines(ReadFile(log));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        Request request;
        // A line with fewer than three words, such as one not fully written yet, is left out. "7
        // HTTP/2.0 /a.txt" gives connection "7", protocol "HTTP/2.0" and target "/a.txt".
        if (words >> request.connection >> request.protocol >> request.target) requests.push_back(request);
    }
    return requests;
}

}  // namespace vlto::test

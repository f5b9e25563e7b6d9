#include "device/custom_client.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "base/outside_text.h"
#include "device/serve.h"

namespace {

using Clock = std::chrono::steady_clock;

// A service of this user's (or root's) on path: its socket, else -1 with errno set.
int connect_service(const std::string &path)
{
    sockaddr_un a{};
    if (path.size() >= sizeof a.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    a.sun_family = AF_UNIX;
    memcpy(a.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || (cred.uid != geteuid() && cred.uid != 0)) {
        int e = errno == 0 ? EPERM : errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

// One request and its reply within timeout_ms. Returns 0, or -1 with *err (and the refusal's
// kind in *kind, "" when there was no answer).
int ask(int fd, const std::vector<std::string> &request, std::vector<std::string> *reply, int timeout_ms,
        std::string *err, std::string *kind)
{
    kind->clear();
    const std::string msg = serve_encode(request);
    for (size_t done = 0; done < msg.size();) {
        ssize_t n = send(fd, msg.data() + done, msg.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            *err = std::string("the service's socket: ") + strerror(errno);
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    std::string in;
    for (;;) {
        size_t used = 0;
        std::string why;
        ParseResult pr = serve_parse(in.data(), in.size(), reply, &used, &why);
        if (pr == ParseResult::complete)
            break;
        if (pr == ParseResult::invalid) {
            *err = "the service sent a malformed reply: " + why;
            return -1;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        int r = left <= 0 ? 0 : poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR)
            continue;
        if (r == 0) {
            *err = "no answer from the service within " + std::to_string(timeout_ms) + " ms";
            return -1;
        }
        char buf[65536];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            *err = "the service closed the connection before answering";
            return -1;
        }
        in.append(buf, static_cast<size_t>(n));
    }
    if (reply->size() < 2 || (*reply)[1] != "ok") {
        *kind = reply->size() > 2 ? (*reply)[2] : "request";
        *err = reply->size() > 3 ? outside_text((*reply)[3]) : "the service refused the request";
        return -1;
    }
    return 0;
}

// The service's answers come while it is between two commands to the device: a picture's
// transfer may come first.
constexpr int kAnswerMs = 5000;

}  // namespace

int custom_send(const std::string &socket, const std::vector<CustomValue> &updates, size_t *held, std::string *err,
                std::string *kind)
{
    kind->clear();
    int fd = connect_service(socket);
    if (fd < 0) {
        *err = "no service on " + outside_text(socket) + ": " + strerror(errno);
        return -1;
    }
    std::vector<std::string> req = {"lcdctl/1", "set"};
    for (std::string &f : custom_fields(updates))
        req.push_back(std::move(f));
    std::vector<std::string> reply;
    int rc = ask(fd, req, &reply, kAnswerMs, err, kind);
    close(fd);
    if (rc != 0)
        return -1;
    *held = reply.size() > 2 ? static_cast<size_t>(atol(reply[2].c_str())) : 0;
    return 0;
}

int custom_fetch(const std::string &socket, std::vector<CustomValue> *values, std::string *err)
{
    int fd = connect_service(socket);
    if (fd < 0) {
        *err = "no service on " + outside_text(socket) + ": " + strerror(errno);
        return -1;
    }
    std::vector<std::string> reply;
    std::string kind;
    int rc = ask(fd, {"lcdctl/1", "values"}, &reply, kAnswerMs, err, &kind);
    close(fd);
    if (rc != 0)
        return -1;
    return custom_from_fields(reply, 2, values, err) ? 0 : -1;
}

CustomValuesFromService::~CustomValuesFromService()
{
    if (fd_ >= 0)
        close(fd_);
}

bool CustomValuesFromService::fetch(CustomValues *into, std::string *err)
{
    // A connection kept since the last page may have been dropped by the service: one more try
    // on a fresh one.
    for (int attempt = 0; attempt < 2; attempt++) {
        const bool kept = fd_ >= 0;
        if (fd_ < 0)
            fd_ = connect_service(socket_);
        if (fd_ < 0) {
            *err = "no service on " + outside_text(socket_) + ": " + strerror(errno);
            break;
        }
        std::vector<std::string> reply;
        std::vector<CustomValue> values;
        std::string kind;
        if (ask(fd_, {"lcdctl/1", "values"}, &reply, kAnswerMs, err, &kind) == 0 &&
            custom_from_fields(reply, 2, &values, err)) {
            into->replace(values);
            return true;
        }
        close(fd_);
        fd_ = -1;
        if (!kept || !kind.empty())
            break;
    }
    into->replace({});
    return false;
}

/*
 * Gives custom values to a running service over its socket, or fetches the ones it holds. A
 * request is a list of strings that opens with "lcdctl/1" and a verb; the values follow from index
 * 2, as custom_fields writes them and custom_from_fields reads them. The two free functions
 * connect, make one exchange and close, while the class keeps its descriptor from one fetch to the
 * next and gives it up after a failed one.
 */
#include "device/custom_client.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "base/outside_text.h"
#include "device/serve.h"

namespace {

// The service's answers come while it is between two commands to the device: a picture's
// transfer may come first.
constexpr int kAnswerMs = 5000;

}  // namespace

int custom_send(const std::string &socket, const std::vector<CustomValue> &updates, size_t *held, std::string *err,
                std::string *kind)
{
    kind->clear();
    int fd = serve_connect(socket);
    if (fd < 0) {
        *err = "no service on " + outside_text(socket) + ": " + strerror(errno);
        return -1;
    }
    std::vector<std::string> req = {"lcdctl/1", "set"};
    for (std::string &f : custom_fields(updates))
        req.push_back(std::move(f));
    std::vector<std::string> reply;
    int rc = serve_exchange(fd, req, &reply, kAnswerMs, err, kind);
    // Closed before rc is looked at, so that a failed exchange does not leak the descriptor.
    close(fd);
    if (rc != 0)
        return -1;
    *held = reply.size() > 2 ? static_cast<size_t>(atol(reply[2].c_str())) : 0;
    return 0;
}

int custom_fetch(const std::string &socket, std::vector<CustomValue> *values, std::string *err)
{
    int fd = serve_connect(socket);
    if (fd < 0) {
        *err = "no service on " + outside_text(socket) + ": " + strerror(errno);
        return -1;
    }
    std::vector<std::string> reply;
    std::string kind;
    int rc = serve_exchange(fd, {"lcdctl/1", "values"}, &reply, kAnswerMs, err, &kind);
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
        // Noted before connecting: true only for a descriptor left by an earlier fetch, the one
        // case in which a failure earns a second attempt.
        const bool kept = fd_ >= 0;
        if (fd_ < 0)
            fd_ = serve_connect(socket_);
        if (fd_ < 0) {
            *err = "no service on " + outside_text(socket_) + ": " + strerror(errno);
            break;
        }
        std::vector<std::string> reply;
        std::vector<CustomValue> values;
        std::string kind;
        if (serve_exchange(fd_, {"lcdctl/1", "values"}, &reply, kAnswerMs, err, &kind) == 0 &&
            custom_from_fields(reply, 2, &values, err)) {
            into->replace(values);
            return true;
        }
        close(fd_);
        fd_ = -1;
        // A non-empty kind is a refusal, which a fresh connection would not change.
        if (!kept || !kind.empty())
            break;
    }
    into->replace({});
    return false;
}

// lcdctl's side of the custom values that lcdctl serve keeps (device/serve.h: set, values).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "device/custom_values.h"

// Gives updates to the service on socket. Returns 0 with *held (how many it holds now), or -1 with
// the reason in *err and the kind of a refusal ("busy", "value", "request"; "" when the service
// could not be reached) in *kind.
int custom_send(const std::string &socket, const std::vector<CustomValue> &updates, size_t *held, std::string *err,
                std::string *kind);
// The values the service on socket holds, each with the time it has left. Returns 0, or -1 with
// the reason in *err.
int custom_fetch(const std::string &socket, std::vector<CustomValue> *values, std::string *err);

// The values of one service for the pages, fetched when asked (once a page) over a connection
// kept open between fetches and made again when it broke.
class CustomValuesFromService {
public:
    explicit CustomValuesFromService(std::string socket) : socket_(std::move(socket)) {}
    ~CustomValuesFromService();
    CustomValuesFromService(const CustomValuesFromService &) = delete;
    CustomValuesFromService &operator=(const CustomValuesFromService &) = delete;
    // Makes *into hold what the service holds now. Without an answer (no service, it stopped)
    // *into holds nothing, as the values last only as long as the service, and false is
    // returned with the reason in *err.
    bool fetch(CustomValues *into, std::string *err);
    const std::string &socket() const { return socket_; }

private:
    std::string socket_;
    int fd_ = -1;
};

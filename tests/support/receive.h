// Receiving one message with a deadline, for the tests' ZeroMQ sockets.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <zmq.hpp>

// The next message on `socket`, or nothing when none arrives within `timeout`.
inline std::optional<std::string> receive_within(zmq::socket_t& socket, std::chrono::milliseconds timeout)
{
    zmq::pollitem_t item{socket.handle(), 0, ZMQ_POLLIN, 0};
    if (zmq::poll(&item, 1, timeout) <= 0) {
        return std::nullopt;
    }
    zmq::message_t message;
    if (!socket.recv(message, zmq::recv_flags::dontwait)) {
        return std::nullopt;
    }
    return message.to_string();
}

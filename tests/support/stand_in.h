// A test's PAIR socket in the place of a hub's watcher on "inproc://notify", so that the test
// can send notifications to an in-process hub itself.
#pragma once

#include <chrono>
#include <optional>
#include <zmq.hpp>

#include "server/server.h"

// Connects a stand-in to a hub built without a watcher (Server::Watching::none). Each try
// sends a probe, which the hub can only receive from the peer its PAIR socket took, and takes
// it back from the hub's socket, so that the stand-in is known to be the hub's peer before the
// test sends anything. Nothing when the hub took none within `limit`.
inline std::optional<zmq::socket_t> stand_in_for_watcher(Server& hub, std::chrono::milliseconds limit)
{
    using namespace std::chrono_literals;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        zmq::socket_t stand_in(hub.context, zmq::socket_type::pair);
        stand_in.set(zmq::sockopt::linger, 0);
        stand_in.connect("inproc://notify");
        stand_in.send(zmq::str_buffer("probe"), zmq::send_flags::dontwait);
        zmq::pollitem_t item{hub.notify.handle(), 0, ZMQ_POLLIN, 0};
        zmq::message_t probe;
        if (zmq::poll(&item, 1, 200ms) > 0 && hub.notify.recv(probe, zmq::recv_flags::dontwait)) {
            return stand_in;
        }
    }
    return std::nullopt;
}

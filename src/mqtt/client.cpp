// The libmosquitto handle and its callbacks.
#include "mqtt/client.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace pinpub::mqtt {

namespace {

// For the set-up calls, whose failure leaves a client that cannot work as configured. Connecting,
// publishing and subscribing return their codes instead, as failures there are part of normal
// running.
void check(int rc, const char* call)
{
    if (rc != MOSQ_ERR_SUCCESS) {
        throw std::runtime_error(std::string(call) + ": " + error_text(rc));
    }
}

}  // namespace

// libmosquitto must be initialised before its other calls and cleaned up after the last, so a
// Library has to outlive every Client.
Library::Library()
{
    mosquitto_lib_init();
}

Library::~Library()
{
    mosquitto_lib_cleanup();
}

// The handle stores `this` and gives it back to each callback, so the object must stay at its
// address. Callbacks run inside the loop calls, in the caller's thread, and must not destroy the
// client they come from.
Client::Client(const std::string& client_id, Events events) : events_(std::move(events))
{
    // `true` asks for a clean session: the broker keeps no subscriptions from an earlier
    // connection, so they must be made again after each one.
    handle_.reset(mosquitto_new(client_id.c_str(), true, this));
    if (!handle_) {
        throw std::system_error(errno, std::generic_category(), "mosquitto_new");
    }
    mosquitto_int_option(handle_.get(), MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_connect_callback_set(handle_.get(), [](mosquitto*, void* object, int rc) {
        if (of(object).events_.connected) {
            of(object).events_.connected(rc);
        }
    });
    mosquitto_disconnect_callback_set(handle_.get(), [](mosquitto*, void* object, int rc) {
        if (of(object).events_.disconnected) {
            of(object).events_.disconnected(rc);
        }
    });
    // For QoS 1 this comes with the broker's acknowledgement, not when the message is written to
    // the socket.
    mosquitto_publish_callback_set(handle_.get(), [](mosquitto*, void* object, int mid) {
        if (of(object).events_.published) {
            of(object).events_.published(mid);
        }
    });
    mosquitto_subscribe_callback_set(handle_.get(), [](mosquitto*, void* object, int mid, int, const int*) {
        if (of(object).events_.subscribed) {
            of(object).events_.subscribed(mid);
        }
    });
    // libmosquitto frees the message after the callback returns, so a receiver that needs it
    // longer must copy it.
    mosquitto_message_callback_set(handle_.get(), [](mosquitto*, void* object, const mosquitto_message* message) {
        if (of(object).events_.message) {
            of(object).events_.message(*message);
        }
    });
}

void Client::set_will(const std::string& topic, const std::string& payload, int qos, bool retain)
{
    check(
        mosquitto_will_set(handle_.get(), topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos, retain),
        "mosquitto_will_set");
}

void Client::set_login(const std::string& user, const std::string& password)
{
    check(mosquitto_username_pw_set(handle_.get(), user.c_str(), password.c_str()), "mosquitto_username_pw_set");
}

void Client::set_tls(const std::string& ca_file)
{
    // libmosquitto needs a CA file or a CA directory. A configured file is used alone; without one
    // the system's directory serves. The last three nulls mean no client certificate, key or
    // password callback.
    check(mosquitto_tls_set(handle_.get(), ca_file.empty() ? nullptr : ca_file.c_str(),
                            ca_file.empty() ? "/etc/ssl/certs" : nullptr, nullptr, nullptr, nullptr),
          "mosquitto_tls_set");
}

// Success means that the attempt has begun. The broker's answer comes through the connected event,
// once the loop calls have read it.
int Client::connect_async(const std::string& host, int port, int keepalive_s)
{
    return mosquitto_connect_async(handle_.get(), host.c_str(), port, keepalive_s);
}

int Client::reconnect_async()
{
    return mosquitto_reconnect_async(handle_.get());
}

void Client::disconnect()
{
    mosquitto_disconnect(handle_.get());
}

int Client::socket() const
{
    return mosquitto_socket(handle_.get());
}

bool Client::want_write() const
{
    return mosquitto_want_write(handle_.get());
}

// A connection found broken here is also reported through the disconnected event, so callers may
// ignore the returned code.
int Client::loop_read()
{
    return mosquitto_loop_read(handle_.get(), 1);
}

int Client::loop_write()
{
    return mosquitto_loop_write(handle_.get(), 1);
}

// Also closes a connection whose keep-alive ping was not answered, so the socket may be gone
// afterwards.
int Client::loop_misc()
{
    return mosquitto_loop_misc(handle_.get());
}

// Success means that the library took the message. Delivery is known from the published event with
// the same id, and `mid` may be null when the caller does not follow it.
int Client::publish(const std::string& topic, const std::string& payload, int qos, bool retain, int* mid)
{
    return mosquitto_publish(handle_.get(), mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos,
                             retain);
}

int Client::subscribe(const std::string& pattern, int qos, int* mid)
{
    return mosquitto_subscribe(handle_.get(), mid, pattern.c_str(), qos);
}

std::string error_text(int rc)
{
    if (rc == MOSQ_ERR_ERRNO) {
        // errno holds the cause only until another call changes it, so this must be asked right
        // after the failed call.
        return std::strerror(errno);
    }
    // This libmosquitto has no text of its own for it.
    if (rc == MOSQ_ERR_KEEPALIVE) {
        return "no answer within the keep-alive time";
    }
    return mosquitto_strerror(rc);
}

}  // namespace pinpub::mqtt

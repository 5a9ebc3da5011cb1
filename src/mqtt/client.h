// One libmosquitto client, owned: the handle is destroyed with the object, and its callbacks
// reach the std::functions given at construction. libmosquitto runs no thread of its own
// here: the owner polls socket() (for writing too while want_write()) and calls loop_read,
// loop_write and loop_misc, so the broker shares one poll with the boards' sockets. The
// library's global state lives in a Library object that must outlive every Client.
#pragma once

#include <mosquitto.h>

#include <functional>
#include <memory>
#include <string>

namespace pinpub::mqtt {

class Library {
public:
    Library();
    ~Library();
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
};

class Client {
public:
    struct Events {
        std::function<void(int rc)> connected;  // CONNACK: 0, or the broker's refusal
        std::function<void(int rc)> disconnected;  // 0 after our own disconnect
        std::function<void(int mid)> published;  // acknowledged (QoS 1) or written (QoS 0)
        std::function<void(int mid)> subscribed;
        std::function<void(const mosquitto_message&)> message;
    };

    // Throws std::system_error naming mosquitto_new when no handle can be made.
    Client(const std::string& client_id, Events events);
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Each throws std::runtime_error naming the call when libmosquitto refuses it.
    void set_will(const std::string& topic, const std::string& payload, int qos, bool retain);
    void set_login(const std::string& user, const std::string& password);
    // CA certificates from `ca_file`, or from the system's folder when it is empty.
    void set_tls(const std::string& ca_file);

    // The MOSQ_ERR_ code of the call (MOSQ_ERR_SUCCESS once the attempt is under way; its
    // outcome comes through Events::connected or Events::disconnected).
    int connect_async(const std::string& host, int port, int keepalive_s);
    int reconnect_async();
    void disconnect();

    // -1 while there is no connection.
    int socket() const;
    bool want_write() const;
    int loop_read();
    int loop_write();
    int loop_misc();

    // MOSQ_ERR_SUCCESS when the message is on its way; `mid` (if given) names it.
    int publish(const std::string& topic, const std::string& payload, int qos, bool retain, int* mid = nullptr);
    int subscribe(const std::string& pattern, int qos, int* mid = nullptr);

private:
    struct Destroy {
        void operator()(mosquitto* handle) const { mosquitto_destroy(handle); }
    };

    static Client& of(void* object) { return *static_cast<Client*>(object); }

    Events events_;
    std::unique_ptr<mosquitto, Destroy> handle_;
};

// The text of a MOSQ_ERR_ code; for MOSQ_ERR_ERRNO the system's text of errno.
std::string error_text(int rc);

}  // namespace pinpub::mqtt

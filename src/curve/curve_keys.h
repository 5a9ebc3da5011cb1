// CURVE keys in files, for every program that speaks to the public port with them (the
// daemon, pinpub-sub, the MQTT bridge). A key file holds one key as the 40 characters of
// its Z85 text on a line of its own; empty lines and lines that begin with '#' are left
// out. NAME.key holds a secret key (its public key is computed from it) and may be read by
// its owner only; NAME.pub holds a public key. The daemon's folder (see
// read_curve_server_keys) holds server.key and, in clients/, one NAME.pub per allowed client.
// Every failure throws, naming the file and what is wrong with it.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace pinpub {

struct CurveKeyPair {
    std::string public_key;  // Z85, 40 characters
    std::string secret_key;  // Z85, 40 characters
};

// A new key pair (zmq_curve_keypair).
CurveKeyPair make_curve_key_pair();
// Writes `stem`.key (the secret key, mode 0600) and `stem`.pub (the public key, mode 0644);
// throws without writing when either exists.
void write_curve_key_pair(const std::string& stem, const CurveKeyPair& keys);

// The key pair of the secret key file `path`. Throws when the file may be read by others
// than its owner.
CurveKeyPair read_curve_key_pair(const std::string& path);
// The Z85 text of a public key: `given` itself when it is one, else the key of file `given`.
std::string read_curve_public_key(const std::string& given);
// The 32 bytes of a key's Z85 text; empty when it is none.
std::string curve_key_bytes(const std::string& z85);

struct CurveServerKeys {
    CurveKeyPair server;
    // The allowed clients' public keys (32 bytes each), each with its file's name
    // ("alice" for clients/alice.pub).
    std::map<std::string, std::string> clients;
};

// The keys of `folder` (with its trailing slash): nothing when `folder`server.key does not
// exist; else that pair and every clients/NAME.pub (none when the folder clients/ is missing).
std::optional<CurveServerKeys> read_curve_server_keys(const std::string& folder);

}  // namespace pinpub

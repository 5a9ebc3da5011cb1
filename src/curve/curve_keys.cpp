// Reading, checking and writing key files.
#include "curve/curve_keys.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zmq.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <stdexcept>

#include "base/fd.h"
#include "base/sys_error.h"

namespace pinpub {

namespace {

// Converts CURVE keys between Z85 text, raw bytes and files. Reading takes two steps:
// read_small_file() loads the text and the file's status, then key_of() picks out the one key,
// with curve_key_bytes() deciding what counts as a key. Writing checks both target names before it
// creates either file. read_curve_server_keys() uses the same readers, so one malformed client
// file makes the whole load throw.
constexpr std::size_t kKeyTextSize = 40;
constexpr std::size_t kKeySize = 32;
// A key file is a line or two; anything longer is no key file.
constexpr std::size_t kFileLimit = 4096;

struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};

// The status is taken from the open descriptor, so the mode a caller checks belongs to the very
// file whose text was read, even if the path is replaced meanwhile.
std::string read_small_file(const std::string& path, struct stat& status)
{
    const Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        throw sys_error("open", path);
    }
    if (fstat(fd.get(), &status) != 0) {
        throw sys_error("fstat", path);
    }
    std::string text(kFileLimit, '\0');
    std::size_t got = 0;
    for (;;) {
        const ssize_t n = read(fd.get(), &text[got], text.size() - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            throw sys_error("read", path);
        }
        if (n == 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
        // A full buffer must stop the loop here: the next read would ask for 0 bytes, return 0 and
        // pass for the end of the file. A file of exactly 4096 bytes is therefore refused too.
        if (got == text.size()) {
            throw std::runtime_error(path + ": too long for a key file");
        }
    }
    text.resize(got);
    return text;
}

// The one key line of a key file's text.
std::string key_of(const std::string& text, const std::string& path)
{
    std::string key;
    std::size_t begin = 0;
    // With "# CURVE public key" as the first line, the first round finds its end at 18 and skips
    // it; the second takes the key from characters 19 to 58.
    while (begin < text.size()) {
        std::size_t end = text.find('\n', begin);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string line = text.substr(begin, end - begin);
        begin = end + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
            line.pop_back();
        }
        if (line.empty() || line[0] == '#') {
            continue;
        }
        // A second key is refused even when it repeats the first. Leading blanks are not stripped,
        // so they count towards the length and an indented key fails.
        if (!key.empty() || curve_key_bytes(line).empty()) {
            throw std::runtime_error(path + ": not a key file (one key of 40 Z85 characters on a line of its own)");
        }
        key = line;
    }
    if (key.empty()) {
        throw std::runtime_error(path + ": no key in it (one key of 40 Z85 characters on a line of its own)");
    }
    return key;
}

void write_file(const std::string& path, const std::string& text, mode_t mode)
{
    // O_EXCL makes the open fail if the file has appeared since the caller looked for it. Passing
    // the mode here keeps the file from starting out wider than asked; a umask of 077 would leave
    // 0644 at 0600, which fchmod() then widens.
    const Fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (!fd) {
        throw sys_error("open", path);
    }
    // The mode asked for, whatever the umask.
    if (fchmod(fd.get(), mode) != 0) {
        throw sys_error("fchmod", path);
    }
    if (write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        throw sys_error("write", path);
    }
}

bool exists(const std::string& path)
{
    struct stat status {};
    if (stat(path.c_str(), &status) == 0) {
        return true;
    }
    if (errno != ENOENT) {
        throw sys_error("stat", path);
    }
    return false;
}

std::string public_key_file(const std::string& path)
{
    struct stat status {};
    return key_of(read_small_file(path, status), path);
}

}  // namespace

std::string curve_key_bytes(const std::string& z85)
{
    if (z85.size() != kKeyTextSize) {
        return "";
    }
    // Z85 writes 4 bytes as 5 characters, so 40 characters fill exactly these 32 bytes.
    std::string bytes(kKeySize, '\0');
    if (zmq_z85_decode(reinterpret_cast<std::uint8_t*>(&bytes[0]), z85.c_str()) == nullptr) {
        return "";
    }
    return bytes;
}

CurveKeyPair make_curve_key_pair()
{
    char public_key[kKeyTextSize + 1] = {};
    char secret_key[kKeyTextSize + 1] = {};
    if (zmq_curve_keypair(public_key, secret_key) != 0) {
        throw sys_error("zmq_curve_keypair", "a new key pair", zmq_errno());
    }
    return CurveKeyPair{public_key, secret_key};
}

void write_curve_key_pair(const std::string& stem, const CurveKeyPair& keys)
{
    // Both names are checked first, so that an existing .pub does not leave a new .key without its
    // partner.
    for (const char* suffix : {".key", ".pub"}) {
        if (exists(stem + suffix)) {
            throw std::runtime_error(stem + suffix + ": exists already; not replaced");
        }
    }
    write_file(stem + ".key", "# CURVE secret key: for its owner only\n" + keys.secret_key + "\n", 0600);
    write_file(stem + ".pub", "# CURVE public key\n" + keys.public_key + "\n", 0644);
}

CurveKeyPair read_curve_key_pair(const std::string& path)
{
    struct stat status {};
    const std::string secret = key_of(read_small_file(path, status), path);
    // Mode 0640 leaves 040 under this mask and throws; 0600 leaves 0 and passes.
    if ((status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        throw std::runtime_error(path + ": a secret key that others than its owner may read (chmod 600 " + path + ")");
    }
    char public_key[kKeyTextSize + 1] = {};
    if (zmq_curve_public(public_key, secret.c_str()) != 0) {
        throw sys_error("zmq_curve_public", path, zmq_errno());
    }
    return CurveKeyPair{public_key, secret};
}

std::string read_curve_public_key(const std::string& given)
{
    if (!curve_key_bytes(given).empty()) {
        return given;
    }
    return public_key_file(given);
}

std::optional<CurveServerKeys> read_curve_server_keys(const std::string& folder)
{
    const std::string server_file = folder + "server.key";
    if (!exists(server_file)) {
        return std::nullopt;
    }
    CurveServerKeys keys;
    keys.server = read_curve_key_pair(server_file);
    const std::string clients = folder + "clients/";
    const std::unique_ptr<DIR, DirCloser> dir(opendir(clients.c_str()));
    if (!dir) {
        if (errno == ENOENT) {
            return keys;
        }
        throw sys_error("opendir", clients);
    }
    while (const dirent* entry = readdir(dir.get())) {
        const std::string name = entry->d_name;
        const std::size_t suffix = name.size() > 4 ? name.size() - 4 : std::string::npos;
        if (suffix == std::string::npos || name.compare(suffix, 4, ".pub") != 0) {
            continue;
        }
        // "alice.pub" has 9 characters, so suffix is 5 and the name stored is "alice". When two
        // files hold the same key, emplace() keeps the entry that came first.
        keys.clients.emplace(curve_key_bytes(public_key_file(clients + name)), name.substr(0, suffix));
    }
    return keys;
}

}  // namespace pinpub

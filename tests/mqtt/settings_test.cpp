// pinpub-mqtt's settings: mistakes end the real binary with one line and status 2 before it
// connects anywhere; good settings from the file and the command line combine as documented.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "mqtt/settings.h"
#include "process.h"

namespace {

using namespace std::chrono_literals;

// GoogleTest builds a new fixture for each test, so each has its own folder and file names can't
// clash between tests.
class MqttSettingsTest : public ::testing::Test {
protected:
    MqttSettingsTest()
    {
        char pattern[] = "/tmp/pinpub-mqtt-settings-XXXXXX";
        dir_ = mkdtemp(pattern);
    }
    ~MqttSettingsTest() override { std::filesystem::remove_all(dir_); }

    std::string file(const std::string& name, const std::string& text)
    {
        const std::string path = dir_ + "/" + name;
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before its path is handed to a reader.
        std::ofstream(path) << text;
        return path;
    }

    std::string dir_;
};

// Each row starts the real binary with one mistake and gives a text that its message must contain,
// so a refusal for some other reason doesn't pass.
TEST_F(MqttSettingsTest, MistakesAreOneLineAndStatusTwoBeforeAnyConnection)
{
    const std::string good_board = "hall=tcp://127.0.0.1:12345";
    // Well formed, so in rows that use it the broker is not the mistake.
    const std::string broker = "mqtt://127.0.0.1:1";
    // The misspelt word is on the third line. The row expects "bad.conf:3", so the comment line
    // has to be counted too.
    const std::string bad_config = file("bad.conf", "# boards\nboard hall=tcp://127.0.0.1:12345\nbrokr mqtt://x\n");
    const struct {
        const char* name;
        std::vector<std::string> args;
        const char* named;  // what the line must name
    } cases[] = {
        {"no board", {"--broker", broker}, "no board"},
        {"no broker", {"--board", good_board}, "no broker"},
        {"name with a slash", {"--board", "hall/x=tcp://h:1", "--broker", broker}, "hall/x"},
        {"name with a wildcard", {"--board", "a+=tcp://h:1", "--broker", broker}, "a+"},
        {"no name", {"--board", "tcp://h:1", "--broker", broker}, "NAME=tcp://HOST:PORT"},
        {"endpoint without port", {"--board", "hall=tcp://h", "--broker", broker}, "tcp://h"},
        {"endpoint of another kind", {"--board", "hall=ipc:///x", "--broker", broker}, "ipc:///x"},
        {"same name twice", {"--board", good_board, "--board", "hall=tcp://b:1", "--broker", broker}, "twice"},
        {"broker of another kind", {"--board", good_board, "--broker", "http://h"}, "http://h"},
        {"broker port out of range", {"--board", good_board, "--broker", "mqtt://h:70000"}, "mqtt://h:70000"},
        {"unknown option", {"--board", good_board, "--broker", broker, "--password", "x"}, "--password"},
        {"option without value", {"--board", good_board, "--broker"}, "--broker"},
        {"stray argument", {"--board", good_board, "--broker", broker, "extra"}, "extra"},
        {"discovery neither on nor off", {"--board", good_board, "--broker", broker, "--discovery", "yes"}, "yes"},
        {"missing configuration file", {"--config", "/nonexistent/mqtt.conf"}, "/nonexistent/mqtt.conf"},
        {"bad line in the file", {"--config", bad_config}, "bad.conf:3"},
        {"missing credentials",
         {"--board", good_board, "--broker", broker, "--credentials", "/nonexistent/c"},
         "/nonexistent/c"},
        {"server key without a key file",
         {"--board", good_board, "--broker", broker, "--server-key", "/k.pub"},
         "--key"},
        {"key file without a server key",
         {"--board", good_board, "--broker", broker, "--key", "/k.key"},
         "--server-key"},
        {"missing key file",
         {"--board", good_board, "--broker", broker, "--server-key", "/nonexistent/s.pub", "--key",
          "/nonexistent/c.key"},
         "/nonexistent/s.pub"},
        {"bad id", {"--board", good_board, "--broker", broker, "--id", "a b"}, "a b"},
    };
    for (const auto& c : cases) {
        // Puts the row's name into each failure message, since all rows share the checks below.
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv{PINPUB_MQTT_BINARY};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Process bridge(argv);
        const auto status = bridge.wait(20s);
        ASSERT_TRUE(status) << "did not end";
        // WEXITSTATUS means something only after a normal exit, so an end by a signal has to fail
        // here first.
        ASSERT_TRUE(WIFEXITED(*status));
        EXPECT_EQ(WEXITSTATUS(*status), 2);
        const std::string& text = bridge.error_text();
        // rfind with position 0 can match only at the start, so this tests for a prefix.
        EXPECT_EQ(text.rfind("pinpub-mqtt: ", 0), 0u) << text;
        // Exactly one newline: a usage text after the message would fail, and so would a message
        // without its line end.
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
        EXPECT_NE(text.find(c.named), std::string::npos) << text;
        // The process has ended by now, so no waiting time is needed.
        EXPECT_FALSE(bridge.next_line(0ms)) << "it logged (and so began) something";
    }
}

TEST_F(MqttSettingsTest, FileAndCommandLineCombine)
{
    // The password contains a space, which shows that the second line is taken whole and not split
    // into words.
    const std::string credentials = file("login", "bridge-user\ns3cret pass\n");
    // The second board line has blanks at both ends, and the broker has no port. Both are
    // deliberate: the checks below expect the blanks gone and a default port filled in.
    const std::string config = file("mqtt.conf", "# the house\n"
                                                 "board hall=tcp://hall-pi:12345\n"
                                                 "  board cellar_2=tcp://[fd00::2]:12345  \n"
                                                 "broker mqtt://house-broker\n"
                                                 "credentials " +
                                                     credentials +
                                                     "\n"
                                                     "discovery off\n");
    const char* argv[] = {"pinpub-mqtt", "--config", config.c_str(), "--broker", "mqtts://[fd00::1]", "--id", "attic"};
    // The count includes the program's name and must be changed together with the array.
    const auto settings = pinpub::mqtt::parse_settings(7, argv);
    ASSERT_EQ(settings.boards.size(), 2u);
    EXPECT_EQ(settings.boards[0].name, "hall");
    EXPECT_EQ(settings.boards[1].name, "cellar_2");
    // A board's endpoint keeps the brackets around its IPv6 address, while broker_host below is
    // the bare address.
    EXPECT_EQ(settings.boards[1].endpoint, "tcp://[fd00::2]:12345");
    // The file names house-broker, so this value shows that the command line wins.
    EXPECT_EQ(settings.broker_host, "fd00::1");
    EXPECT_TRUE(settings.tls);
    // No port was given, so the scheme decides: 8883 for mqtts, and 1883 for the file's mqtt
    // broker in the second parse.
    EXPECT_EQ(settings.broker_port, 8883);
    EXPECT_EQ(settings.user, "bridge-user");
    EXPECT_EQ(settings.password, "s3cret pass");
    // Set only in the file, so it must survive the options given on the command line.
    EXPECT_FALSE(settings.discovery);
    EXPECT_EQ(settings.id, "attic");

    // Boards on the command line stand for the file's.
    const char* other[] = {"pinpub-mqtt", "--config", config.c_str(), "--board=porch=tcp://porch:12345"};
    // The option is written as one word here. Only its first equals sign ends the option's name;
    // the next one belongs to NAME=ENDPOINT.
    const auto replaced = pinpub::mqtt::parse_settings(4, other);
    // One board and not three: the command line's list replaces the file's instead of adding to
    // it.
    ASSERT_EQ(replaced.boards.size(), 1u);
    EXPECT_EQ(replaced.boards[0].name, "porch");
    EXPECT_EQ(replaced.broker_port, 1883);
    // Neither the file nor this command line gives an id. The host name differs between machines,
    // so only its presence is checked.
    EXPECT_FALSE(replaced.id.empty()) << "the host name by default";
}

}  // namespace

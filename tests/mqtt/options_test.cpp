// Broker URLs, the options of --mqtt, and what travels on the topics.
#include <gtest/gtest.h>

#include <chrono>

#include "host/watch.h"
#include "mqtt/mqtt_options.h"
#include "mqtt/payload.h"
#include "support/mqtt_clients.h"
#include "support/scoped.h"

namespace {

TEST(MqttUrl, Forms) {
    struct Case {
        const char* url;
        bool ok;
        bool tls;
        const char* user;
        const char* host;
        uint16_t port;
    };
    const Case cases[] = {
        {"mqtt://broker", true, false, "", "broker", 1883},
        {"mqtt://127.0.0.1:1884", true, false, "", "127.0.0.1", 1884},
        {"mqtts://plant@broker.example", true, true, "plant", "broker.example", 8883},
        {"mqtts://[::1]:9000/", true, true, "", "::1", 9000},
        {"mqtt://", false, false, "", "", 0},
        {"mqtt://host:0", false, false, "", "", 0},
        {"mqtt://host:70000", false, false, "", "", 0},
        {"mqtt://host/topic", false, false, "", "", 0},
        {"http://host", false, false, "", "", 0},
        {"mqtt://@host", false, false, "", "", 0},
    };
    for (const Case& c : cases) {
        MqttUrl u;
        std::string why;
        ASSERT_EQ(mqtt_parse_url(c.url, u, &why), c.ok) << c.url << ": " << why;
        if (!c.ok) {
            EXPECT_FALSE(why.empty()) << c.url;
            continue;
        }
        EXPECT_EQ(u.tls, c.tls) << c.url;
        EXPECT_EQ(u.user, c.user) << c.url;
        EXPECT_EQ(u.host, c.host) << c.url;
        EXPECT_EQ(u.port, c.port) << c.url;
    }
    MqttUrl u;
    ASSERT_TRUE(mqtt_parse_url("mqtts://plant@[::1]", u, nullptr));
    EXPECT_EQ(u.shown(), "mqtts://plant@[::1]:8883");
}

TEST(MqttUrl, APasswordIsRefusedAndNeverRepeated) {
    for (const char* url : {"mqtt://plant:s3cret@broker", "mqtts://plant:s3cret@broker:8883", "mqtt://plant:s3cret@[::1]:1883"}) {
        MqttUrl u;
        std::string why;
        EXPECT_FALSE(mqtt_parse_url(url, u, &why)) << url;
        EXPECT_EQ(why.find("s3cret"), std::string::npos) << why;
    }
}

TEST(MqttOptionsTest, TakenOutOfTheArgumentsAndChecked) {
    std::vector<std::string> args{"-d", "--mqtt", "mqtt://127.0.0.1:1900", "--mqtt-publish=LEVEL*", "--mqtt-publish",
                                  "P1_*", "--watch", "--mqtt-writable", "SP*", "--mqtt-qos", "2", "--", "--mqtt", "x"};
    MqttOptions o;
    std::string why;
    ASSERT_EQ(mqtt_take_options(args, o, &why), 0) << why;
    EXPECT_EQ(args, (std::vector<std::string>{"-d", "--watch", "--", "--mqtt", "x"}));
    EXPECT_EQ(o.publish, (std::vector<std::string>{"LEVEL*", "P1_*"}));
    EXPECT_EQ(o.writable, (std::vector<std::string>{"SP*"}));
    EXPECT_EQ(o.qos, 2);
    ScopedEnv no_pw(MQTT_PASSWORD_ENV, nullptr), no_file(MQTT_PASSWORD_FILE_ENV, nullptr);
    ASSERT_EQ(mqtt_check_options(o, "plant", &why), 0) << why;
    EXPECT_EQ(o.prefix, "tesmora/plant");
    EXPECT_EQ(o.target.port, 1900);
    EXPECT_FALSE(o.password);
}

TEST(MqttOptionsTest, BadOptionsAreUsageErrors) {
    TempDir tmp("tesmora_mqtt_opt");
    const std::string ca = tmp.write("ca.pem", "x").string();
    ScopedEnv no_pw(MQTT_PASSWORD_ENV, nullptr), no_file(MQTT_PASSWORD_FILE_ENV, nullptr);
    struct Case {
        std::vector<std::string> args;
        const char* says;
    };
    const Case cases[] = {
        {{"--mqtt-qos", "3"}, "0, 1 or 2"},
        {{"--mqtt"}, "needs a value"},
        {{"--mqtt-publish", "X"}, "need --mqtt URL"},
        {{"--mqtt", "mqtt://h", "--mqtt-ca", ca}, "mqtts://"},
        {{"--mqtt", "mqtts://h", "--mqtt-ca", tmp.file("none.pem")}, "cannot be read"},
        {{"--mqtt", "mqtt://h", "--mqtt-prefix", "plant/#"}, "topic prefix"},
        {{"--mqtt", "mqtt://h", "--mqtt-prefix", "plant/"}, "topic prefix"},
        {{"--mqtt", "mqtt://u:pw@h"}, "does not belong"},
        {{"--mqtt", "mqtt://h", "--mqtt-prefix", "pl\tant"}, "'pl\\x09ant' (--mqtt-prefix) holds a control character"},
        {{"--mqtt", "mqtt://h", "--mqtt-prefix", "pl\xff" "ant"}, "'pl\\xffant' (--mqtt-prefix) holds a control character or a byte that is not UTF-8"},
        {{"--mqtt", "mqtt://h", "--mqtt-prefix", "$SYS/x"}, "begins with '$'"},
        {{"--mqtt-qos", "1"}, "--mqtt-qos is given without a broker"},
        {{"--mqtt-prefix", "p"}, "--mqtt-prefix is given without a broker"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        MqttOptions o;
        std::string why;
        int rc = mqtt_take_options(args, o, &why);
        if (rc == 0) rc = mqtt_check_options(o, "plant", &why);
        EXPECT_EQ(rc, MQTT_USAGE_ERROR) << c.args.back();
        EXPECT_NE(why.find(c.says), std::string::npos) << why;
    }
}

TEST(MqttOptionsTest, ARefusedDefaultPrefixSaysWhereItCameFrom) {
    ScopedEnv no_pw(MQTT_PASSWORD_ENV, nullptr), no_file(MQTT_PASSWORD_FILE_ENV, nullptr);
    struct Case {
        const char* flname;
        const char* application;
        const char* says;
    };
    const Case cases[] = {
        {"pl\tant", "pl\tant", "'tesmora/pl\\x09ant' (the default: tesmora/ and $FLNAME)"},
        {nullptr, "a+b", "'tesmora/a+b' (the default: tesmora/ and the application directory's name)"},
    };
    for (const Case& c : cases) {
        ScopedEnv flname("FLNAME", c.flname);
        std::vector<std::string> args{"--mqtt", "mqtt://h"};
        MqttOptions o;
        std::string why;
        ASSERT_EQ(mqtt_take_options(args, o, &why), 0) << why;
        EXPECT_EQ(mqtt_check_options(o, c.application, &why), MQTT_USAGE_ERROR);
        EXPECT_NE(why.find(c.says), std::string::npos) << why;
        EXPECT_EQ(why.find("(--mqtt-prefix)"), std::string::npos) << why;
        EXPECT_NE(why.find("give --mqtt-prefix PREFIX"), std::string::npos) << why;
    }
}

TEST(MqttOptionsTest, ThePasswordComesFromTheEnvironmentOrItsFile) {
    TempDir tmp("tesmora_mqtt_pw");
    const std::string file = tmp.write("pw", "from-file\r\nsecond line\n").string();
    auto check = [](const char* url, std::string* why) {
        std::vector<std::string> args{"--mqtt", url};
        MqttOptions o;
        EXPECT_EQ(mqtt_take_options(args, o, why), 0);
        return std::make_pair(mqtt_check_options(o, "plant", why), o.password);
    };
    std::string why;
    {
        ScopedEnv pw(MQTT_PASSWORD_ENV, "from-env"), f(MQTT_PASSWORD_FILE_ENV, file.c_str());
        auto [rc, password] = check("mqtt://plant@h", &why);
        EXPECT_EQ(rc, 0) << why;
        EXPECT_EQ(password, "from-env");
        // A password and no user to give it with.
        EXPECT_EQ(check("mqtt://h", &why).first, MQTT_USAGE_ERROR);
        EXPECT_EQ(why.find("from-env"), std::string::npos) << why;
    }
    {
        ScopedEnv pw(MQTT_PASSWORD_ENV, nullptr), f(MQTT_PASSWORD_FILE_ENV, file.c_str());
        auto [rc, password] = check("mqtt://plant@h", &why);
        EXPECT_EQ(rc, 0) << why;
        EXPECT_EQ(password, "from-file");
    }
    {
        ScopedEnv pw(MQTT_PASSWORD_ENV, nullptr), f(MQTT_PASSWORD_FILE_ENV, tmp.file("missing").c_str());
        EXPECT_EQ(check("mqtt://plant@h", &why).first, MQTT_USAGE_ERROR);
        EXPECT_NE(why.find(MQTT_PASSWORD_FILE_ENV), std::string::npos) << why;
    }
}

TEST(MqttPayload, TopicsOfArrayElements) {
    EXPECT_EQ(mqtt_topic_name("LEVEL"), "LEVEL");
    EXPECT_EQ(mqtt_topic_name("LEVEL[3]"), "LEVEL/3");
    EXPECT_EQ(mqtt_topic_name("M[1][2]"), "M/1/2");
}

TEST(MqttPayload, PublishedValuesAreTheDocumentedJson) {
    const auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123));
    struct Case {
        KnValue value;
        uint16_t type;
        const char* json_value;
    };
    const Case cases[] = {
        {KnValue(std::in_place_type<int16_t>, int16_t{1}), TT_DIGITAL, "1"},
        {KnValue(std::in_place_type<int16_t>, int16_t{-2}), TT_ANALOG, "-2"},
        {KnValue(std::in_place_type<int32_t>, 100000), TT_LONG, "100000"},
        {KnValue(2.5), TT_FLOAT, "2.5"},
        {KnValue(std::string("a \"b\"\x01")), TT_MESSAGE, "\"a \\\"b\\\"\\u0001\""},
        {KnValue(std::string("\xff")), TT_MESSAGE, "\"\xef\xbf\xbd\""},
    };
    for (const Case& c : cases) {
        const std::string json = mqtt_value_payload(c.value, c.type, t, "TESMORA");
        // The documented order of the fields.
        const std::string head = std::string(R"({"value":)") + c.json_value + R"(,"type":")" +
                                 host_tag_type_name(c.type) + R"(","time":")";
        ASSERT_EQ(json.substr(0, head.size()), head) << json;
        const std::string tail = R"(","writer":"TESMORA","quality":"good"})";
        ASSERT_GT(json.size(), head.size() + tail.size()) << json;
        ASSERT_EQ(json.substr(json.size() - tail.size()), tail) << json;
        const std::string time = json.substr(head.size(), json.size() - head.size() - tail.size());
        EXPECT_TRUE(mqtt_test::is_iso_time(time)) << time;
        EXPECT_EQ(time.substr(19, 4), ".123") << time;
    }
}

TEST(MqttPayload, ABadOrStaleValueCarriesItsStatusAndMeaning) {
    const std::chrono::system_clock::time_point t{std::chrono::milliseconds(1700000000123)};
    struct Case {
        KnQuality quality;
        const char* tail;
    };
    const Case cases[] = {
        {{KN_QUALITY_GOOD, 0, true}, R"(,"quality":"good"})"},
        {{KN_QUALITY_BAD, 221, true}, R"(,"quality":"bad","status":221,"status_text":"no connection to the Modbus server"})"},
        {{KN_QUALITY_STALE, 471, true}, R"(,"quality":"stale","status":471,"status_text":"the partner's registration went away"})"},
        {{KN_QUALITY_STALE, 470, true}, R"(,"quality":"stale","status":470,"status_text":"no reply within the bound"})"},
    };
    for (const Case& c : cases) {
        const std::string json =
            mqtt_value_payload(KnValue(std::in_place_type<int16_t>, int16_t{7}), TT_ANALOG, t, "TESMORA", c.quality);
        const std::string tail = c.tail;
        ASSERT_GT(json.size(), tail.size()) << json;
        EXPECT_EQ(json.substr(json.size() - tail.size()), tail) << json;
        EXPECT_EQ(json.substr(0, 10), R"({"value":7)") << json;
    }
}

TEST(MqttPayload, ARefusalShowsThePayloadCutAndEscaped) {
    struct Case {
        uint16_t type;
        std::string payload;
        const char* says;
    };
    const Case cases[] = {
        {TT_ANALOG, std::string(300000, '7'), "not '7777777777777777777777777777777777777777... (300000 bytes)'"},
        {TT_ANALOG, "\x1b]0;owned\x07", "not '\\x1b]0;owned\\x07'"},
        {TT_ANALOG, "\"\\u001b[31m\"", "not '\"\\x1b[31m\"'"},
        {TT_FLOAT, "x\xc2\x9by", "not 'x\\u009by'"},
        {TT_MESSAGE, "\xff\xfe", "the payload is not UTF-8 text (byte 0xff at 0)"},
        {TT_MESSAGE, "ok \xe2\x82", "the payload is not UTF-8 text (byte 0xe2 at 3)"},
    };
    for (const Case& c : cases) {
        std::string why;
        EXPECT_FALSE(mqtt_parse_payload(c.type, 12, c.payload, &why));
        EXPECT_NE(why.find(c.says), std::string::npos) << why.substr(0, 200);
        EXPECT_LT(why.size(), 400u);
        for (char ch : why) EXPECT_FALSE(static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) << why;
    }
    EXPECT_EQ(mqtt_shown("plain"), "plain");
    EXPECT_EQ(mqtt_shown("\xc3\xa9t\xc3\xa9", 2), "\xc3\xa9t... (5 bytes)");
}

TEST(MqttPayload, WritesParsedAsTheConsoleParses) {
    struct Case {
        uint16_t type;
        const char* payload;
        std::optional<KnValue> value;  // nullopt: refused
    };
    const auto i16 = [](int v) { return KnValue(std::in_place_type<int16_t>, static_cast<int16_t>(v)); };
    const Case cases[] = {
        {TT_ANALOG, "42", i16(42)},
        {TT_ANALOG, " -7 ", i16(-7)},
        {TT_ANALOG, "{\"value\": 12}", i16(12)},
        // A JSON string is a quoted text, which the console's `set A "13"` refuses too.
        {TT_ANALOG, "\"13\"", std::nullopt},
        {TT_ANALOG, "{\"value\": \"13\"}", std::nullopt},
        {TT_DIGITAL, "\"1\"", std::nullopt},
        {TT_LONG, "\"5\"", std::nullopt},
        {TT_FLOAT, "\"2.5\"", std::nullopt},
        {TT_MESSAGE, "\"13\"", KnValue(std::string("13"))},
        {TT_MESSAGE, "caf\xc3\xa9 \t tab", KnValue(std::string("caf\xc3\xa9 \t tab"))},
        {TT_MESSAGE, "\xff\xfe", std::nullopt},
        {TT_MESSAGE, "\"\xc3\"", std::nullopt},
        {TT_MESSAGE, "\xed\xa0\x80", std::nullopt},  // a surrogate
        {TT_MESSAGE, "\xc0\xaf", std::nullopt},      // an overlong '/'
        {TT_ANALOG, "40000", std::nullopt},
        {TT_ANALOG, "1.5", std::nullopt},
        {TT_ANALOG, "abc", std::nullopt},
        {TT_ANALOG, "[1]", std::nullopt},
        {TT_ANALOG, "null", std::nullopt},
        {TT_ANALOG, "{\"v\": 1}", std::nullopt},
        {TT_DIGITAL, "true", i16(1)},
        {TT_DIGITAL, "{\"value\": false}", i16(0)},
        {TT_DIGITAL, "2", std::nullopt},
        {TT_LONG, "-2147483648", KnValue(std::in_place_type<int32_t>, INT32_MIN)},
        {TT_LONG, "2147483648", std::nullopt},
        {TT_FLOAT, "2.5", KnValue(2.5)},
        {TT_FLOAT, "1e3", KnValue(1000.0)},
        {TT_MESSAGE, "hello world", KnValue(std::string("hello world"))},
        {TT_MESSAGE, "\" padded \"", KnValue(std::string(" padded "))},
        {TT_MESSAGE, "{\"value\": \"say \\\"hi\\\"\"}", KnValue(std::string("say \"hi\""))},
        {TT_MESSAGE, "12", KnValue(std::string("12"))},
        {TT_MESSAGE, "far too long a text", std::nullopt},
        {TT_MAILBOX, "1", std::nullopt},
    };
    for (const Case& c : cases) {
        std::string why;
        auto v = mqtt_parse_payload(c.type, 12, c.payload, &why);
        EXPECT_EQ(v, c.value) << c.payload << ": " << why;
        if (!c.value) {
            EXPECT_FALSE(why.empty()) << c.payload;
        }
    }
}

}  // namespace

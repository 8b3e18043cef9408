// The preview server's request handling, through a real HTTP client against a server running in
// this process on a free port.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "files_and_runs.h"
#include "imageio/imageio.h"
#include "layers.h"
#include "minihost/markup.h"
#include "preview/preset.h"
#include "preview/sequence.h"
#include "preview/server.h"
#include "sessions.h"

namespace {

using json = nlohmann::json;
using obs::preview::Server;
using obs::preview::ServerOptions;

constexpr int kLayerW = 64;
constexpr int kLayerH = 48;
constexpr size_t kUploadCap = 64 * 1024;

// A transparent layer with an opaque grey square from (20, 16) to (44, 32).
obs::minihost::Image squareLayer(int w = kLayerW, int h = kLayerH) {
    return obs::test::box(w, h, w * 5 / 16, h / 3, w * 11 / 16, 2 * h / 3,
                          Pixel8{255, 128, 128, 128});
}

std::string pngOf(const obs::minihost::Image& img) {
    auto bytes = obs::imageio::encodeImage(img, "png");
    EXPECT_TRUE(bytes.ok());
    return std::string(bytes->begin(), bytes->end());
}

// The page's reading of an answer in runs: a word with the top bit set is a run of the next
// word, one without is that many words as they are.
std::string unrun(const std::string& body) {
    std::vector<uint32_t> words(body.size() / 4), out;
    std::memcpy(words.data(), body.data(), words.size() * 4);
    for (size_t i = 0; i < words.size();) {
        const uint32_t w = words[i++], n = w & 0x7fffffff;
        if (w & 0x80000000u) {
            out.insert(out.end(), n, words[i++]);
        } else {
            out.insert(out.end(), words.begin() + long(i), words.begin() + long(i + n));
            i += n;
        }
    }
    return std::string(reinterpret_cast<const char*>(out.data()), out.size() * 4);
}

class PreviewServer : public ::testing::Test {
protected:
    void SetUp() override { start({}); }

    void start(ServerOptions options) {
        options.effectPath = OBS_EFFECT_PATH;
        options.port = 0;
        options.threads = 2;
        options.maxUploadBytes = kUploadCap;
        options.decoderPath = OBS_DECODER;
        host_ = options.bindAddress;
        auto made = Server::create(std::move(options), squareLayer());
        ASSERT_TRUE(made.ok()) << made.status().message;
        server_ = std::move(*made);
        auto port = server_->bind();
        ASSERT_TRUE(port.ok()) << port.status().message;
        port_ = *port;
        thread_ = std::thread([this] { server_->run(); });
        // The listening socket exists once bind() returns; wait for the accept loop too.
        for (int i = 0; i < 200 && !client().Get("/api/about"); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    void TearDown() override {
        if (server_) {
            server_->stop();
        }
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    httplib::Client client() const {
        httplib::Client c(host_, port_);
        c.set_read_timeout(30, 0);
        return c;
    }

    json newSession() {
        auto res = client().Post("/api/session");
        EXPECT_TRUE(res && res->status == 200);
        return res ? json::parse(res->body) : json{};
    }

    static std::string q(const json& state) {
        return "?session=" + state["session"].get<std::string>();
    }

    static int indexOf(const json& state, const std::string& nameOrLabel) {
        for (const json& p : state["params"]) {
            if (p["name"] == nameOrLabel || p["label"] == nameOrLabel) {
                return p["index"];
            }
        }
        ADD_FAILURE() << "no parameter " << nameOrLabel;
        return 0;
    }

    httplib::Result post(const std::string& path, const std::string& body,
                         const char* type = "application/json") {
        return client().Post(path, body, type);
    }

    httplib::Result render(const json& state, int64_t seq, int scale = 1,
                           json values = json::array()) {
        return post("/api/render" + q(state),
                    json{{"seq", seq}, {"scale", scale}, {"values", values}}.dump());
    }

    httplib::Result setValues(const json& state, json values) {
        return post("/api/params" + q(state), json{{"values", values}}.dump());
    }

    std::unique_ptr<Server> server_;
    std::thread thread_;
    int port_ = 0;
    std::string host_;
};

// A connection of our own to the server at 127.0.0.1:port, for requests no client library sends;
// from `from`, another loopback address, to stand for another machine.
class RawConnection {
public:
    explicit RawConnection(int port, const char* from = nullptr)
        : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
        if (from != nullptr) {
            sockaddr_in src{};
            src.sin_family = AF_INET;
            inet_pton(AF_INET, from, &src.sin_addr);
            bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src);
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        timeval tv{20, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~RawConnection() { close(fd_); }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool connected() const { return connected_; }
    bool closedByPeer() const { return closed_; }
    void receiveTimeout(int seconds) {
        timeval tv{seconds, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    bool send(const std::string& bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
    }
    // The head of one answer, up to its blank line (an interim answer has no more).
    std::string receiveHead() {
        std::string out;
        while (out.find("\r\n\r\n") == std::string::npos) {
            char ch = 0;
            if (!rest_.empty()) {
                ch = rest_.front();
                rest_.erase(0, 1);
            } else if (recv(fd_, &ch, 1, 0) != 1) {
                break;
            }
            out += ch;
        }
        return out;
    }
    // One response: its headers and as much body as its Content-Length says (what came by
    // when the server closes or goes silent for 20 s). Bytes of the answers behind it are kept
    // for them.
    std::string receiveResponse() {
        std::string out = std::move(rest_);
        rest_.clear();
        char buf[4096];
        for (;;) {
            const size_t end = out.find("\r\n\r\n");
            const size_t len = out.find("Content-Length: ");
            if (end != std::string::npos && len != std::string::npos && len < end) {
                const size_t whole = end + 4 + std::stoul(out.substr(len + 16));
                if (out.size() >= whole) {
                    rest_ = out.substr(whole);
                    out.resize(whole);
                    break;
                }
            }
            const ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) {
                closed_ = n == 0;
                break;
            }
            out.append(buf, size_t(n));
        }
        return out;
    }

private:
    int fd_;
    std::string rest_; // received beyond the answer asked for
    bool connected_ = false;
    bool closed_ = false;
};

void expectJsonError(const httplib::Result& res, int status, const std::string& part) {
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, status) << res->body;
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    json body = json::parse(res->body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << res->body;
    ASSERT_TRUE(body["error"].is_string()) << res->body;
    EXPECT_NE(body["error"].get<std::string>().find(part), std::string::npos) << res->body;
}

TEST_F(PreviewServer, StateDescribesTheParametersAsTheHostStoresThem) {
    auto lib = obs::minihost::Library::open(OBS_EFFECT_PATH);
    ASSERT_TRUE(lib.ok());
    auto inst = obs::minihost::Instance::create(*lib, {});
    ASSERT_TRUE(inst.ok());
    ASSERT_TRUE((*inst)->start().ok());
    (*inst)->params().setLayerSize(kLayerW, kLayerH);
    const auto expected = (*inst)->params().list();

    const json state = newSession();
    EXPECT_EQ(state["layer"]["width"], kLayerW);
    EXPECT_EQ(state["layer"]["height"], kLayerH);
    ASSERT_EQ(state["params"].size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        const auto& e = expected[i];
        const json& p = state["params"][i];
        SCOPED_TRACE(e.name + e.label);
        EXPECT_EQ(p["index"], e.index);
        EXPECT_EQ(p["name"], e.name);
        EXPECT_EQ(p["label"], e.label);
        EXPECT_EQ(p["uiFlags"], e.uiFlags);
        EXPECT_EQ(p["disabled"], (e.uiFlags & UiFlagDisabled) != 0);
        EXPECT_EQ(p["startCollapsed"], (e.flags & ParamFlagStartCollapsed) != 0);
        if (e.type == ParamTypeFixedSlider) {
            EXPECT_EQ(p["type"], "slider");
            EXPECT_DOUBLE_EQ(p["validMin"].get<double>(), e.validMin);
            EXPECT_DOUBLE_EQ(p["validMax"].get<double>(), e.validMax);
            EXPECT_DOUBLE_EQ(p["sliderMin"].get<double>(), e.sliderMin);
            EXPECT_DOUBLE_EQ(p["sliderMax"].get<double>(), e.sliderMax);
            EXPECT_EQ(p["precision"], e.precision);
            EXPECT_EQ(p["percent"], e.percent);
            EXPECT_DOUBLE_EQ(p["value"].get<double>(), std::get<double>(e.value));
        } else if (e.type == ParamTypePopup) {
            EXPECT_EQ(p["type"], "popup");
            EXPECT_EQ(p["choices"], json(e.choices));
            EXPECT_EQ(p["value"], std::get<int32_t>(e.value));
        } else if (e.type == ParamTypePoint) {
            EXPECT_EQ(p["type"], "point");
            const auto v = std::get<obs::minihost::PointValue>(e.value);
            EXPECT_DOUBLE_EQ(p["value"]["x"].get<double>(), v.x);
            EXPECT_DOUBLE_EQ(p["value"]["y"].get<double>(), v.y);
        } else if (e.type == ParamTypeCheckbox) {
            EXPECT_EQ(p["type"], "checkbox");
            EXPECT_EQ(p["value"], std::get<bool>(e.value));
        } else if (e.type == ParamTypeColor) {
            EXPECT_EQ(p["type"], "color");
            const auto c = std::get<Pixel8>(e.value);
            char hex[8];
            std::snprintf(hex, sizeof hex, "#%02x%02x%02x", c.red, c.green, c.blue);
            EXPECT_EQ(p["value"], hex);
        }
    }
}

TEST_F(PreviewServer, RenderPopupChangeReachesTheEffectAndUpdatesUiFlags) {
    json state = newSession();
    const int render = indexOf(state, "Render");
    const int influence = indexOf(state, "Color Influence");
    auto disabled = [&](const json& s) { return s["params"][influence - 1]["disabled"]; };
    EXPECT_EQ(disabled(state), true);

    for (int choice : {2, 1, 2}) {
        SCOPED_TRACE(choice);
        auto res = setValues(state, json::array({{{"index", render}, {"value", choice}}}));
        ASSERT_TRUE(res && res->status == 200) << (res ? res->body : "no response");
        state = json::parse(res->body);
        EXPECT_EQ(disabled(state), choice == 1);
    }
    // Enabled now, so its value can change; disabled again, it refuses.
    auto ok = setValues(state, json::array({{{"index", influence}, {"value", 1.5}}}));
    ASSERT_TRUE(ok && ok->status == 200);
    setValues(state, json::array({{{"index", render}, {"value", 1}}}));
    expectJsonError(setValues(state, json::array({{{"index", influence}, {"value", 0.5}}})), 409,
                    "disabled");
}

struct BadValue {
    const char* param;
    json value;
    const char* message;
};

TEST_F(PreviewServer, BadParameterValuesAreRefusedAndChangeNothing) {
    const json state = newSession();
    const BadValue cases[] = {
        {"Opacity", 1.5, "Opacity"},
        {"Opacity", -0.01, "Opacity"},
        {"Opacity", "half", "number"},
        {"Projection Distance", 100.5, "Projection Distance"},
        {"Render", 3, "Render"},
        {"Render", 0, "Render"},
        {"Render", 1.5, "whole number"},
        {"Render", 4294967296.0 * 4, "whole number"},
        {"Render", json(int64_t(1) << 40), "Render"},
        {"Shadow Only", 1, "true or false"},
        {"Shadow Color", "#12345", "#rrggbb"},
        {"Shadow Color", "#12345g", "#rrggbb"},
        {"Shadow Color", json::array({1, 2, 3}), "#rrggbb"},
        {"Light Source", {{"x", 1}}, "{x, y}"},
        {"Light Source", {{"x", "1"}, {"y", 2}}, "{x, y}"},
        {"Light Source", {{"x", 1e12}, {"y", 2}}, "Light Source"},
    };
    const std::string before = client().Get("/api/params" + q(state))->body;
    const int opacity = indexOf(state, "Opacity");
    int64_t seq = 0;
    for (const BadValue& c : cases) {
        SCOPED_TRACE(std::string(c.param) + " = " + c.value.dump());
        // A good value first: a refused request must not keep it either.
        json values = json::array({{{"index", opacity}, {"value", 0.25}},
                                   {{"index", indexOf(state, c.param)}, {"value", c.value}}});
        expectJsonError(setValues(state, values), 400, c.message);
        expectJsonError(render(state, ++seq, 1, values), 400, c.message);
    }
    EXPECT_EQ(client().Get("/api/params" + q(state))->body, before);
}

TEST_F(PreviewServer, ColoursAreTakenInEitherCaseAndGivenInLowerCase) {
    const json state = newSession();
    const int colour = indexOf(state, "Shadow Color");
    for (const char* sent : {"#ABCDEF", "#abcdef", "#AbCdEf"}) {
        SCOPED_TRACE(sent);
        auto res = setValues(state, json::array({{{"index", colour}, {"value", sent}}}));
        ASSERT_TRUE(res && res->status == 200) << (res ? res->body : "no response");
        EXPECT_EQ(json::parse(res->body)["params"][colour - 1]["value"], "#abcdef");
    }
}

struct BadRequest {
    const char* method;
    std::string path; // "{s}" stands for a valid session's query
    std::string body;
    int status;
    const char* message;
};

TEST_F(PreviewServer, MalformedRequestsGetJsonErrors) {
    const json state = newSession();
    const BadRequest cases[] = {
        {"POST", "/api/params{s}", "{not json", 400, "not valid JSON"},
        {"POST", "/api/params{s}", "", 400, "not valid JSON"},
        {"POST", "/api/params{s}", "[1, 2]", 400, "JSON object"},
        {"POST", "/api/params{s}", R"({"values": {"1": "#000000"}})", 400, "array"},
        {"POST", "/api/params{s}", R"({"values": [[1, 2]]})", 400, "{index, value}"},
        {"POST", "/api/params{s}", R"({"values": [{"index": "2", "value": 1}]})", 400,
         "{index, value}"},
        {"POST", "/api/params{s}", R"({"values": [{"index": 0, "value": 1}]})", 400,
         "no parameter"},
        {"POST", "/api/params{s}", R"({"values": [{"index": 10, "value": 1}]})", 400,
         "no parameter"},
        {"POST", "/api/params{s}", R"({"values": [{"index": 18446744073709551615, "value": 1}]})",
         400, "no parameter"},
        {"POST", "/api/params{s}", R"({"values": [{"index": 2}]})", 400, "{index, value}"},
        {"POST", "/api/params{s}", R"({"reset": "yes"})", 400, "reset"},
        {"POST", "/api/params", "{}", 400, "no session"},
        {"POST", "/api/params?session=0123", "{}", 404, "unknown session"},
        {"GET", "/api/params?session=../../etc/passwd", "", 404, "unknown session"},
        {"GET", "/api/export", "", 400, "no session"},
        {"POST", "/api/render{s}", R"({"scale": 1})", 400, "seq"},
        {"POST", "/api/render{s}", R"({"seq": -1})", 400, "seq"},
        {"POST", "/api/render{s}", R"({"seq": 1.5})", 400, "seq"},
        {"POST", "/api/render{s}", R"({"seq": 1, "scale": 3})", 400, "scale"},
        {"POST", "/api/render{s}", R"({"seq": 1, "scale": "1"})", 400, "scale"},
        {"POST", "/api/render{s}", std::string(kUploadCap + 1, ' '), 413, "too large"},
        {"POST", "/api/render{s}", R"({"seq": 1, "view": [0, 0, 9, 9]})", 400, "view"},
        {"POST", "/api/render{s}",
         R"({"seq": 1, "view": {"x": 0, "y": 0, "width": 0, "height": 9}})", 400, "view"},
        {"POST", "/api/render{s}",
         R"({"seq": 1, "view": {"x": 0.5, "y": 0, "width": 9, "height": 9}})", 400, "view"},
        {"GET", "/api/nothing", "", 404, "no such"},
        {"GET", "/../../../etc/passwd", "", 404, "no such"},
    };
    for (const BadRequest& c : cases) {
        std::string path = c.path;
        if (auto at = path.find("{s}"); at != std::string::npos) {
            path.replace(at, 3, q(state));
        }
        SCOPED_TRACE(std::string(c.method) + " " + path + " " + c.body.substr(0, 60));
        auto res = std::string(c.method) == "GET" ? client().Get(path)
                                                  : post(path, c.body, "application/json");
        expectJsonError(res, c.status, c.message);
    }
    // Still serving, with the session untouched.
    auto res = render(state, 100);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
}

TEST_F(PreviewServer, UploadsAreCappedDecodedAndReplaceTheSessionsLayer) {
    const json state = newSession();
    const json other = newSession();
    const std::string good = pngOf(squareLayer(40, 30));
    ASSERT_LT(good.size(), kUploadCap);

    struct Upload {
        std::string name;
        std::string bytes;
        int status;
        const char* message;
    };
    const Upload bad[] = {
        {"empty", "", 400, "empty"},
        {"oversize", std::string(kUploadCap + 1, 'x'), 413, "too large"},
        {"not an image", "this is plain text, not a picture", 422, "not a usable image"},
        {"truncated png", good.substr(0, good.size() / 2), 422, "not a usable image"},
        {"png header only", good.substr(0, 33), 422, "not a usable image"},
    };
    for (const Upload& u : bad) {
        SCOPED_TRACE(u.name);
        expectJsonError(post("/api/layer" + q(state), u.bytes, "application/octet-stream"),
                        u.status, u.message);
    }

    // The light stays where it was relative to the layer.
    constexpr int kLight = 3; // Light Source
    const int w0 = state["layer"]["width"], h0 = state["layer"]["height"];
    auto moved = post("/api/params" + q(state),
                      json{{"values", {{{"index", kLight}, {"text", "25%,75%"}}}}}.dump());
    ASSERT_TRUE(moved && moved->status == 200) << (moved ? moved->body : "");
    auto res = post("/api/layer" + q(state), good, "application/octet-stream");
    ASSERT_TRUE(res && res->status == 200) << (res ? res->body : "");
    const json after = json::parse(res->body);
    EXPECT_EQ(after["layer"]["width"], 40);
    EXPECT_EQ(after["layer"]["height"], 30);
    const json light = after["params"][kLight - 1]["value"];
    EXPECT_NEAR(light["x"].get<double>(), 10, 0.5 * 40.0 / w0);
    EXPECT_NEAR(light["y"].get<double>(), 22.5, 0.5 * 30.0 / h0);
    auto frame = render(after, 1);
    ASSERT_TRUE(frame && frame->status == 200);
    EXPECT_EQ(frame->get_header_value("X-Layer-Width"), "40");
    // Another tab keeps its own layer.
    auto theirs = render(other, 1);
    ASSERT_TRUE(theirs && theirs->status == 200);
    EXPECT_EQ(theirs->get_header_value("X-Layer-Width"), std::to_string(kLayerW));
}

TEST_F(PreviewServer, RenderHeadersDescribeThePngAtEachScale) {
    const json state = newSession();
    const int resize = indexOf(state, "Resize Layer");
    ASSERT_EQ(setValues(state, json::array({{{"index", resize}, {"value", true}}}))->status, 200);
    int64_t seq = 0;
    for (int scale : {1, 2, 4}) {
        SCOPED_TRACE(scale);
        auto res = render(state, ++seq, scale);
        ASSERT_TRUE(res && res->status == 200) << (res ? res->body : "");
        EXPECT_EQ(res->get_header_value("Content-Type"), "image/png");
        EXPECT_EQ(res->get_header_value("X-Seq"), std::to_string(seq));
        auto img = obs::imageio::decodeImage(
            {reinterpret_cast<const uint8_t*>(res->body.data()), res->body.size()});
        ASSERT_TRUE(img.ok());
        EXPECT_EQ(res->get_header_value("X-Output-Width"), std::to_string(img->image.width()));
        EXPECT_EQ(res->get_header_value("X-Output-Height"), std::to_string(img->image.height()));
        EXPECT_EQ(res->get_header_value("X-Layer-Width"),
                  std::to_string((kLayerW + scale / 2) / scale));
        // The buffer grows around the layer on every side.
        const int ox = std::stoi(res->get_header_value("X-Origin-X"));
        const int oy = std::stoi(res->get_header_value("X-Origin-Y"));
        EXPECT_GT(ox, 0);
        EXPECT_GT(oy, 0);
        EXPECT_GT(img->image.width(), ox + (kLayerW + scale / 2) / scale);
    }
    auto full = client().Get("/api/export" + q(state));
    ASSERT_TRUE(full && full->status == 200);
    auto img = obs::imageio::decodeImage(
        {reinterpret_cast<const uint8_t*>(full->body.data()), full->body.size()});
    ASSERT_TRUE(img.ok());
    auto first = render(state, ++seq, 1);
    EXPECT_EQ(std::to_string(img->image.width()), first->get_header_value("X-Output-Width"));
    auto shown = obs::imageio::decodeImage(
        {reinterpret_cast<const uint8_t*>(first->body.data()), first->body.size()});
    ASSERT_TRUE(shown.ok());
    EXPECT_TRUE(img->image.samePixels(shown->image));
    // The export is the file the command writes: the output placed on the layer's canvas.
    EXPECT_EQ(img->offsetX, -std::stoi(first->get_header_value("X-Origin-X")));
    EXPECT_EQ(img->offsetY, -std::stoi(first->get_header_value("X-Origin-Y")));
    EXPECT_NE(full->get_header_value("Content-Disposition").find("-shadow.png"), std::string::npos);
}

TEST_F(PreviewServer, CutOffFlagFollowsTheShadowAtTheBuffersEdge) {
    struct Case {
        bool resize;
        double distance;
        bool shadowOnly;
        const char* expected;
    };
    // The square's shadow grows about the light at (16, 12) by 1 / (1 - distance / 100); the
    // buffer only grows while that is at most 4.
    const Case cases[] = {
        {false, 10, false, "0"}, {false, 50, false, "1"}, {false, 10, true, "0"},
        {false, 50, true, "1"},  {true, 10, false, "0"},  {true, 75, false, "0"},
        {true, 90, false, "1"},  {true, 90, true, "1"},
    };
    int64_t seq = 0;
    for (const Case& c : cases) {
        for (int scale : {1, 4}) {
            SCOPED_TRACE(testing::Message()
                         << "resize " << c.resize << " distance " << c.distance << " shadow only "
                         << c.shadowOnly << " scale " << scale);
            const json state = newSession();
            json values = json::array({
                {{"index", indexOf(state, "Resize Layer")}, {"value", c.resize}},
                {{"index", indexOf(state, "Projection Distance")}, {"value", c.distance}},
                {{"index", indexOf(state, "Shadow Only")}, {"value", c.shadowOnly}},
            });
            auto res = render(state, ++seq, scale, values);
            ASSERT_TRUE(res && res->status == 200) << (res ? res->body : "");
            EXPECT_EQ(res->get_header_value("X-Cut-Off"), c.expected);
        }
    }
}

// With Shadow Only the layer is not in the output: where the box the effect asks for cuts
// through the layer's place, the layer's pixels at its edge are no cut-off shadow.
TEST_F(PreviewServer, UnderShadowOnlyTheLayersPlaceIsNoCutOff) {
    const json state = newSession();
    const Pixel8 white{255, 255, 255, 255};
    auto up = post("/api/layer" + q(state), pngOf(obs::test::box(40, 30, 0, 0, 40, 30, white)),
                   "image/png");
    ASSERT_TRUE(up && up->status == 200) << (up ? up->body : "");
    const json values = json::array({
        {{"index", indexOf(state, "Resize Layer")}, {"value", true}},
        {{"index", indexOf(state, "Projection Distance")}, {"value", 50}},
        {{"index", indexOf(state, "Shadow Only")}, {"value", true}},
        {{"index", indexOf(state, "Light Source")}, {"value", {{"x", -20}, {"y", 15}}}},
    });
    auto res = render(state, 1, 1, values);
    ASSERT_TRUE(res && res->status == 200) << (res ? res->body : "");
    ASSERT_GT(std::stoi(res->get_header_value("X-Origin-X")), -40) << "the layer meets the box";
    ASSERT_LT(std::stoi(res->get_header_value("X-Origin-X")), 0) << "the box cuts the layer";
    EXPECT_EQ(res->get_header_value("X-Cut-Off"), "0");
}

TEST_F(PreviewServer, OlderRendersAreStaleOrInterrupted) {
    const json state = newSession();
    ASSERT_EQ(render(state, 5)->status, 200);
    for (int64_t old : {5, 4, 0}) {
        auto res = render(state, old);
        expectJsonError(res, 409, "stale");
        EXPECT_EQ(res->get_header_value("X-Seq"), std::to_string(old));
    }
    // Sequence numbers are per session: a new tab starts at 0.
    EXPECT_EQ(render(newSession(), 0)->status, 200);
}

// A number beyond what a page counts exactly is refused and leaves the session usable.
TEST_F(PreviewServer, SequenceNumbersStayWithinWhatAPageCounts) {
    const json state = newSession();
    constexpr int64_t kLimit = int64_t(1) << 53;
    for (int64_t seq : {kLimit, kLimit + 1, std::numeric_limits<int64_t>::max()}) {
        expectJsonError(render(state, seq), 400, "seq");
    }
    EXPECT_EQ(render(state, 1)->status, 200);
    EXPECT_EQ(render(state, kLimit - 1)->status, 200);

    // With the counter at its end, the answer names the epoch to go on in; within it every
    // number is newer than the last epoch's, and the last epoch's are all stale.
    auto at = [&](int64_t epoch, int64_t seq) {
        return post("/api/render" + q(state), json{{"seq", seq}, {"epoch", epoch}}.dump());
    };
    auto stale = render(state, 2);
    ASSERT_TRUE(stale);
    EXPECT_EQ(stale->status, 409);
    EXPECT_EQ(json::parse(stale->body)["next"]["epoch"], 1) << stale->body;
    struct Case {
        int64_t epoch, seq;
        int status;
    } cases[] = {
        {1, 0, 200}, {1, 0, 409}, {0, kLimit - 1, 409}, {1, 5, 200}, {1, 4, 409}, {2, 0, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.epoch) + "/" + std::to_string(c.seq));
        auto res = at(c.epoch, c.seq);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status) << res->body;
    }
    for (int64_t epoch : {int64_t(-1), kLimit}) {
        expectJsonError(at(epoch, 1), 400, "epoch");
    }
}

TEST(PreviewServerInterrupt, ANewerRenderInterruptsTheRunningOne) {
    // A render is held at its start until its interrupt flag is up; the newer request must
    // raise it, and the held render must then come back superseded.
    std::atomic<bool> sawInterrupt{false};
    ServerOptions options;
    options.effectPath = OBS_EFFECT_PATH;
    options.threads = 2;
    options.beforeRender = [&](int64_t seq, const std::atomic<bool>& interrupt) {
        if (seq != 1) {
            return;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!interrupt.load() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        sawInterrupt = interrupt.load();
    };
    auto server = Server::create(options, squareLayer());
    ASSERT_TRUE(server.ok()) << server.status().message;
    auto port = (*server)->bind();
    ASSERT_TRUE(port.ok());
    std::thread serving([&] { (*server)->run(); });

    auto client = [&] {
        auto c = std::make_unique<httplib::Client>("127.0.0.1", *port);
        c->set_read_timeout(30, 0);
        return c;
    };
    auto created = client()->Post("/api/session");
    ASSERT_TRUE(created && created->status == 200);
    const std::string q = "?session=" + json::parse(created->body)["session"].get<std::string>();
    auto first = std::async(std::launch::async, [&] {
        return client()->Post("/api/render" + q, R"({"seq": 1})", "application/json");
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto second = client()->Post("/api/render" + q, R"({"seq": 2})", "application/json");
    auto older = first.get();
    ASSERT_TRUE(older && second);
    EXPECT_TRUE(sawInterrupt);
    EXPECT_EQ(older->status, 409) << older->body;
    EXPECT_EQ(second->status, 200) << second->body;
    (*server)->stop();
    serving.join();
}

TEST_F(PreviewServer, TabsRenderedAtOnceMatchTheirRendersOneByOne) {
    constexpr int kTabs = 4;
    std::vector<json> tabs;
    std::vector<std::string> expected;
    for (int t = 0; t < kTabs; ++t) {
        tabs.push_back(newSession());
        const json& s = tabs.back();
        json values = json::array({
            {{"index", indexOf(s, "Light Source")},
             {"value", {{"x", 8.0 * t}, {"y", 40.0 - 9 * t}}}},
            {{"index", indexOf(s, "Resize Layer")}, {"value", t % 2 == 0}},
            {{"index", indexOf(s, "Softness")}, {"value", 3.0 * t}},
        });
        auto res = render(s, 1, 1, values);
        ASSERT_TRUE(res && res->status == 200);
        expected.push_back(res->body);
    }
    std::vector<std::future<std::vector<int>>> runs;
    for (int t = 0; t < kTabs; ++t) {
        runs.push_back(std::async(std::launch::async, [&, t] {
            std::vector<int> mismatches;
            for (int64_t i = 2; i < 8; ++i) {
                auto res = render(tabs[t], i, 1);
                if (!res || res->status != 200 || res->body != expected[t]) {
                    mismatches.push_back(int(i));
                }
                // Another tab's parameter changes while this one renders.
                setValues(tabs[(t + 1) % kTabs], json::array());
            }
            return mismatches;
        }));
    }
    for (int t = 0; t < kTabs; ++t) {
        EXPECT_EQ(runs[t].get(), std::vector<int>{}) << "tab " << t;
    }
}

// A request answered on its headers alone (refused for its origin or its size) ends its
// connection: its unread body, which a page of another site chooses, is never taken for a
// request of its own, which no check of the first would have seen.
TEST_F(PreviewServer, ABodyLeftUnreadIsNeverTheNextRequest) {
    const std::string host = "127.0.0.1:" + std::to_string(port_);
    const std::string inner =
        "POST /api/session HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 2\r\n\r\n{}";
    std::string inners;
    for (int i = 0; i < 5; ++i) {
        inners += inner;
    }
    const struct {
        std::string what, target, origin;
        uint64_t declared; // Content-Length; the body sent is the inner requests
        int status;
    } cases[] = {
        {"another site's page", "/api/session", "http://evil.example", inners.size(), 403},
        {"the same, its path escaped", "/api/%73ession", "http://evil.example", inners.size(), 403},
        {"a body over the cap", "/api/session", "", uint64_t(1) << 40, 413},
    };
    for (const auto& c : cases) {
        RawConnection conn(port_);
        ASSERT_TRUE(conn.connected()) << c.what;
        std::string request = "POST " + c.target + " HTTP/1.1\r\nHost: " + host + "\r\n";
        if (!c.origin.empty()) {
            request += "Origin: " + c.origin + "\r\n";
        }
        request += "Content-Length: " + std::to_string(c.declared) + "\r\n\r\n" + inners;
        ASSERT_TRUE(conn.send(request)) << c.what;
        const std::string first = conn.receiveResponse();
        EXPECT_EQ(first.rfind("HTTP/1.1 " + std::to_string(c.status), 0), 0u)
            << c.what << ": " << first;
        const std::string more = conn.receiveResponse();
        EXPECT_EQ(more, "") << c.what << ": an inner request was answered";
        EXPECT_TRUE(conn.closedByPeer()) << c.what;
    }
}

// Only this machine's own names at the bound port, as Host and as the asking page's Origin: a
// page of another site (directly, or through a name it re-points at this machine) is refused
// before any route runs.
TEST_F(PreviewServer, RequestsFromOtherSitesAreRefused) {
    const std::string p = std::to_string(port_);
    const std::string other = std::to_string(port_ == 65535 ? 1 : port_ + 1);
    struct Case {
        std::string host, origin; // empty origin: none sent
        int status;
    } cases[] = {
        {"127.0.0.1:" + p, "", 200},
        {"localhost:" + p, "", 200},
        {"LocalHost:" + p, "http://localhost:" + p, 200},
        {"[::1]:" + p, "http://[::1]:" + p, 200},
        {"127.0.0.1:" + p, "http://127.0.0.1:" + p, 200},
        {"evil.example:" + p, "", 403},
        {"evil.example", "", 403},
        {"127.0.0.1", "", 403},
        {"127.0.0.1:" + other, "", 403},
        {"localhost:" + p + ".evil.example", "", 403},
        {"127.0.0.1:" + p, "http://evil.example", 403},
        {"127.0.0.1:" + p, "http://127.0.0.1:" + other, 403},
        {"127.0.0.1:" + p, "https://127.0.0.1:" + p, 403},
        {"127.0.0.1:" + p, "null", 403},
    };
    for (const auto& c : cases) {
        httplib::Headers headers = {{"Host", c.host}};
        if (!c.origin.empty()) {
            headers.emplace("Origin", c.origin);
        }
        const std::string what = c.host + " from " + c.origin;
        auto page = client().Get("/", headers);
        ASSERT_TRUE(page) << what;
        EXPECT_EQ(page->status, c.status) << what;
        auto session = client().Post("/api/session", headers, "{}", "text/plain");
        ASSERT_TRUE(session) << what;
        EXPECT_EQ(session->status, c.status) << what;
        if (c.status == 403) {
            expectJsonError(session, 403, "own page");
        }
    }

    // Bound to another address, that address is a name of this server too.
    TearDown();
    ServerOptions options;
    options.bindAddress = "127.0.0.2";
    start(options);
    const std::string q = std::to_string(port_);
    for (const auto& [host, status] : std::vector<std::pair<std::string, int>>{
             {"127.0.0.2:" + q, 200}, {"127.0.0.1:" + q, 200}, {"127.0.0.3:" + q, 403}}) {
        auto res = client().Get("/api/about", {{"Host", host}, {"Origin", "http://" + host}});
        ASSERT_TRUE(res) << host;
        EXPECT_EQ(res->status, status) << host;
    }
}

TEST_F(PreviewServer, AboutTextComesFromTheEffect) {
    auto lib = obs::minihost::Library::open(OBS_EFFECT_PATH);
    auto inst = obs::minihost::Instance::create(*lib, {});
    ASSERT_TRUE((*inst)->start().ok());
    auto about = client().Get("/api/about");
    ASSERT_TRUE(about && about->status == 200);
    // The host gives the effect's markup its meaning: line breaks, not "#{cr}".
    const std::string text = json::parse(about->body)["text"];
    EXPECT_EQ(text, obs::minihost::formatMarkup(*(*inst)->about()));
    EXPECT_EQ(0u, text.find("Obscurandelle, v1.1\n\n")) << text;
    EXPECT_EQ(std::string::npos, text.find("#{")) << text;
}

} // namespace

TEST_F(PreviewServer, APortInUseIsAnErrorNotASharedBinding) {
    ServerOptions options;
    options.effectPath = OBS_EFFECT_PATH;
    options.threads = 1;
    options.port = port_;
    auto second = Server::create(options, squareLayer());
    ASSERT_TRUE(second.ok()) << second.status().message;
    auto port = (*second)->bind();
    ASSERT_FALSE(port.ok()) << "bound port " << port_ << " a second time";
    EXPECT_NE(port.status().message.find("port " + std::to_string(port_)), std::string::npos)
        << port.status().message;
    EXPECT_NE(port.status().message.find("in use"), std::string::npos) << port.status().message;
}

TEST_F(PreviewServer, RawRendersAndTheSourceLayerAtEveryScale) {
    const json state = newSession();
    int64_t seq = 0;
    int told = 0; // renders answered in runs (a disc on transparency has long ones)
    for (int scale : {1, 2, 4, 8, 16}) {
        SCOPED_TRACE(scale);
        auto png = render(state, ++seq, scale);
        ASSERT_TRUE(png && png->status == 200) << (png ? png->body : "");
        auto decoded = obs::imageio::decodeImage(
            {reinterpret_cast<const uint8_t*>(png->body.data()), png->body.size()});
        ASSERT_TRUE(decoded.ok());
        auto raw = post("/api/render" + q(state),
                        json{{"seq", ++seq}, {"scale", scale}, {"format", "rgba"}}.dump());
        ASSERT_TRUE(raw && raw->status == 200) << (raw ? raw->body : "");
        EXPECT_EQ(raw->get_header_value("Content-Type"), "application/octet-stream");
        for (const char* h : {"X-Output-Width", "X-Output-Height", "X-Origin-X", "X-Origin-Y",
                              "X-Layer-Width", "X-Cut-Off"}) {
            EXPECT_EQ(raw->get_header_value(h), png->get_header_value(h)) << h;
        }
        const std::vector<uint8_t> want = decoded->image.toRgba8();
        EXPECT_EQ(raw->body, std::string(want.begin(), want.end()))
            << "the raw bytes are the PNG's pixels";
        auto runs = post("/api/render" + q(state),
                         json{{"seq", ++seq}, {"scale", scale}, {"format", "rgba-runs"}}.dump());
        ASSERT_TRUE(runs && runs->status == 200);
        if (runs->get_header_value("X-Encoding") == "runs") {
            ++told;
            EXPECT_LT(runs->body.size(), raw->body.size() * 3 / 4);
            EXPECT_EQ(unrun(runs->body), raw->body) << "runs told once are the same pixels";
        } else {
            EXPECT_EQ(runs->body, raw->body);
        }

        auto src = client().Get("/api/source" + q(state) + "&scale=" + std::to_string(scale));
        ASSERT_TRUE(src && src->status == 200) << (src ? src->body : "");
        const Rational r{1, uint32_t(scale)};
        auto layer = obs::minihost::scaleLayer(squareLayer(), {r, r});
        ASSERT_TRUE(layer.ok());
        EXPECT_EQ(src->get_header_value("X-Output-Width"), std::to_string(layer->width()));
        EXPECT_EQ(src->get_header_value("X-Output-Height"), std::to_string(layer->height()));
        const std::vector<uint8_t> layerBytes = layer->toRgba8();
        EXPECT_EQ(src->body, std::string(layerBytes.begin(), layerBytes.end()))
            << "the source is the session's layer";
    }
    EXPECT_GT(told, 0);
    for (const char* bad : {"&scale=3", "&scale=32", "&scale=x"}) {
        expectJsonError(client().Get("/api/source" + q(state) + bad), 400, "scale");
    }
    expectJsonError(post("/api/render" + q(state), R"({"seq": 999, "format": "jpeg"})"), 400,
                    "format");
}

// A view renders the part of the output it covers at the render's scale, the same bytes as the
// whole render has there, and says where the part is; a view off the output sends no pixels.
TEST_F(PreviewServer, AViewRendersThePartOfTheOutputItCovers) {
    const json state = newSession();
    int64_t seq = 0;
    for (int scale : {1, 2}) {
        SCOPED_TRACE(scale);
        auto whole = post("/api/render" + q(state),
                          json{{"seq", ++seq}, {"scale", scale}, {"format", "rgba"}}.dump());
        ASSERT_TRUE(whole && whole->status == 200) << (whole ? whole->body : "");
        const int w = std::stoi(whole->get_header_value("X-Output-Width"));
        const int ox = std::stoi(whole->get_header_value("X-Origin-X"));
        const int oy = std::stoi(whole->get_header_value("X-Origin-Y"));
        const json view = {{"x", 9}, {"y", -3}, {"width", 31}, {"height", 20}};
        auto part =
            post("/api/render" + q(state),
                 json{{"seq", ++seq}, {"scale", scale}, {"format", "rgba"}, {"view", view}}.dump());
        ASSERT_TRUE(part && part->status == 200) << (part ? part->body : "");
        EXPECT_EQ(part->get_header_value("X-Output-Width"), std::to_string(w));
        EXPECT_FALSE(part->has_header("X-Cut-Off")) << "not known from a part";
        const int ax = std::stoi(part->get_header_value("X-Area-X"));
        const int ay = std::stoi(part->get_header_value("X-Area-Y"));
        const int aw = std::stoi(part->get_header_value("X-Area-Width"));
        const int ah = std::stoi(part->get_header_value("X-Area-Height"));
        EXPECT_EQ(ax, 9 / scale + ox);
        EXPECT_EQ(ay, std::max(0, -((3 + scale - 1) / scale) + oy));
        EXPECT_EQ(ax + aw, (40 + scale - 1) / scale + ox);
        ASSERT_EQ(part->body.size(), size_t(aw) * size_t(ah) * 4);
        for (int y = 0; y < ah; ++y) {
            EXPECT_EQ(part->body.substr(size_t(y) * aw * 4, size_t(aw) * 4),
                      whole->body.substr((size_t(y + ay) * w + ax) * 4, size_t(aw) * 4))
                << "row " << y;
        }
    }
    auto off = post("/api/render" + q(state),
                    json{{"seq", ++seq},
                         {"format", "rgba"},
                         {"view", {{"x", 100000}, {"y", 0}, {"width", 10}, {"height", 10}}}}
                        .dump());
    ASSERT_TRUE(off && off->status == 200);
    EXPECT_EQ(off->get_header_value("X-Area-Width"), "0");
    EXPECT_TRUE(off->body.empty());
}

// Bodies are refused on their headers: one sent in chunks has no length to check, and one
// whose length is over the route's cap is answered before a byte of it is read.
TEST_F(PreviewServer, ChunkedAndOversizedBodiesAreRefusedBeforeTheyAreRead) {
    const json state = newSession();
    struct Case {
        std::string path, headers;
    } cases[] = {
        {"/api/render" + q(state), "Transfer-Encoding: chunked\r\n"},
        {"/api/layer" + q(state), "Transfer-Encoding: chunked\r\n"},
        {"/api/params" + q(state), "Transfer-Encoding: gzip, chunked\r\n"},
        {"/api/render" + q(state), "Content-Length: " + std::to_string((1 << 20) + 1) + "\r\n"},
        {"/api/layer" + q(state), "Content-Length: " + std::to_string(kUploadCap + 1) + "\r\n"},
        {"/api/layer" + q(state), "Content-Length: 99999999999999\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " " + c.headers);
        RawConnection conn(port_);
        ASSERT_TRUE(conn.connected());
        // Only the headers and the start of a body go out; the server must answer anyway.
        ASSERT_TRUE(conn.send("POST " + c.path +
                              " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n" +
                              c.headers + "\r\n" + "10\r\n0123456789abcdef\r\n"));
        const std::string answer = conn.receiveResponse();
        EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << answer;
        EXPECT_NE(answer.find("\"error\""), std::string::npos) << answer;
    }
    auto res = render(state, 1);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
}

// Request heads whose lines end in a bare LF (or mix both endings) are answered at once, as
// are the requests behind them on the same connection.
TEST_F(PreviewServer, RequestLinesEndingInABareLineFeedAreAnswered) {
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port_);
    const struct {
        const char* what;
        std::string request;
    } cases[] = {
        {"every line", "GET /api/about HTTP/1.1\n" + host + "\n\n"},
        {"with a body", "POST /api/session HTTP/1.1\n" + host + "\nContent-Length: 2\n\n{}"},
        {"the empty line only", "GET /api/about HTTP/1.1\r\n" + host + "\r\n\n"},
        {"all but the empty line", "GET /api/about HTTP/1.1\n" + host + "\n\r\n"},
        {"after an empty line", "\r\nGET /api/about HTTP/1.1\n" + host + "\n\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RawConnection conn(port_);
        ASSERT_TRUE(conn.connected());
        // Well within the request deadline of 10 s that a head never seen whole would wait for.
        conn.receiveTimeout(3);
        ASSERT_TRUE(conn.send(c.request + c.request));
        for (int i = 0; i < 2; ++i) {
            const std::string answer = conn.receiveResponse();
            EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << i << ": " << answer;
        }
    }
}

// A browser sends a page's requests one after another on a connection it keeps: each gets its
// whole answer there, small ones and those larger than one write.
TEST_F(PreviewServer, RequestsOnAKeptAliveConnectionAreEachAnsweredWhole) {
    const std::string head = " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n";
    const json state = newSession();
    const std::string layer = pngOf(squareLayer(256, 256));
    RawConnection conn(port_);
    ASSERT_TRUE(conn.connected());
    ASSERT_TRUE(conn.send("POST /api/layer" + q(state) + head +
                          "Content-Length: " + std::to_string(layer.size()) + "\r\n\r\n" + layer));
    const std::string uploaded = conn.receiveResponse();
    ASSERT_EQ(uploaded.rfind("HTTP/1.1 200", 0), 0u) << uploaded;
    auto bodyOf = [](const std::string& answer) {
        const size_t end = answer.find("\r\n\r\n");
        return end == std::string::npos ? std::string() : answer.substr(end + 4);
    };
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(conn.send("POST /api/session" + head + "Content-Length: 0\r\n\r\n"));
        const std::string created = conn.receiveResponse();
        ASSERT_EQ(created.rfind("HTTP/1.1 200", 0), 0u) << created;
        const json made = json::parse(bodyOf(created), nullptr, false);
        ASSERT_TRUE(made.is_object() && made["session"].is_string()) << created;
        ASSERT_TRUE(conn.send("GET /api/source" + q(state) + head + "\r\n"));
        const std::string source = conn.receiveResponse();
        ASSERT_EQ(source.rfind("HTTP/1.1 200", 0), 0u) << source.substr(0, 200);
        EXPECT_EQ(bodyOf(source).size(), size_t(256) * 256 * 4);
        ASSERT_FALSE(conn.closedByPeer());
    }
}

// The start layer is 64x48: every session that renders it holds sessionCost of it.
TEST_F(PreviewServer, SessionsBeyondTheMemoryBudgetCloseTheLeastRecentlyUsed) {
    const uint64_t layerBytes = uint64_t(kLayerW) * kLayerH * 4;
    const uint64_t perSession = obs::preview::sessionCost(squareLayer(), false);
    TearDown();
    ServerOptions options;
    options.memoryBudgetBytes = layerBytes + 3 * perSession; // room for three
    start(std::move(options));
    json a = newSession(), b = newSession(), c = newSession();
    ASSERT_EQ(render(a, 1)->status, 200); // b is now the least recently used
    json d = newSession();
    expectJsonError(render(b, 1), 410, "closed to make room within the preview's memory budget");
    expectJsonError(render(b, 1), 410, " s ago: reload the page");
    for (const json* s : {&a, &c, &d}) {
        auto res = render(*s, 2);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200) << res->body;
    }
    expectJsonError(render(json{{"session", "0123"}}, 1), 404, "unknown session");
}

TEST_F(PreviewServer, SessionsBeyondTheirNumberSayHowManyAreKept) {
    TearDown();
    ServerOptions options;
    options.maxSessions = 2;
    start(std::move(options));
    json a = newSession();
    newSession();
    newSession();
    expectJsonError(render(a, 1), 410, "closed to make room for newer ones (the preview keeps 2");
}

// The record of closed sessions keeps the newest, each with its own why, and forgets the oldest
// first however many go.
TEST(PreviewClosedSessions, TheNewestAreKeptWithWhyTheyClosed) {
    obs::preview::ClosedSessions closed(3);
    const auto before = std::chrono::steady_clock::now();
    for (const char* id : {"a", "b", "c", "d", "e"}) {
        closed.add(id, std::string("why ") + id);
    }
    EXPECT_FALSE(closed.find("a"));
    EXPECT_FALSE(closed.find("b"));
    EXPECT_FALSE(closed.find("z"));
    for (const char* id : {"c", "d", "e"}) {
        auto got = closed.find(id);
        ASSERT_TRUE(got) << id;
        EXPECT_EQ(got->why, std::string("why ") + id);
        EXPECT_GE(got->when, before);
    }
    // One closed again counts as closed lately, with its newer why.
    closed.add("d", "again");
    closed.add("f", "why f");
    ASSERT_TRUE(closed.find("d"));
    EXPECT_EQ(closed.find("d")->why, "again");
    EXPECT_FALSE(closed.find("c"));
}

TEST_F(PreviewServer, AnUploadBeyondItsShareOfTheBudgetIsRefusedWithItsSizeAndTheRemedy) {
    TearDown();
    ServerOptions options;
    options.memoryBudgetBytes = uint64_t(64) << 20;
    start(std::move(options));
    const json state = newSession();
    const std::string png = pngOf(obs::test::filled(3200, 3200, Pixel8{255, 10, 20, 30}));
    ASSERT_LE(png.size(), kUploadCap);
    auto res = post("/api/layer" + q(state), png, "image/png");
    expectJsonError(res, 413, "3200x3200");
    expectJsonError(res, 413, "--memory-budget");
    // A layer within the share is taken.
    auto small = post("/api/layer" + q(state), pngOf(squareLayer(1024, 1024)), "image/png");
    ASSERT_TRUE(small);
    EXPECT_EQ(small->status, 200) << small->body;
}

// Sends `bytes` one at a time, `everyMs` apart, until all are sent or the server hangs up.
class Trickle {
public:
    Trickle(RawConnection& conn, std::string bytes, int everyMs)
        : thread_([&conn, bytes = std::move(bytes), everyMs, this] {
              std::unique_lock lock(mu_);
              for (size_t i = 0; i < bytes.size(); ++i) {
                  if (!conn.send(bytes.substr(i, 1))) {
                      return;
                  }
                  sent_ = i + 1;
                  if (cv_.wait_for(lock, std::chrono::milliseconds(everyMs),
                                   [&] { return stop_; })) {
                      return;
                  }
              }
          }) {}
    ~Trickle() {
        {
            std::lock_guard lock(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    size_t sent() const { return sent_; }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::atomic<size_t> sent_{0};
    std::thread thread_;
};

// The deadline is for the whole request: a byte now and then does not renew it, in the headers
// or in the body. The server hangs up without an answer.
TEST_F(PreviewServer, RequestsNotWholeByTheirDeadlineAreClosed) {
    TearDown();
    ServerOptions options;
    options.requestSeconds = 1;
    start(std::move(options));
    const json state = newSession();
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
    struct Case {
        const char* what;
        std::string bytes;
        int everyMs; // 0: all at once
    } cases[] = {
        {"silent after one byte", "G", 0},
        {"a header byte every 200 ms",
         "GET / HTTP/1.1\r\n" + host + "X-Pad: " + std::string(60, 'a'), 200},
        {"the body a byte every 200 ms",
         "POST /api/params" + q(state) + " HTTP/1.1\r\n" + host +
             "Content-Length: 60\r\n\r\n{\"values\": []" + std::string(47, ' '),
         200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RawConnection conn(port_);
        ASSERT_TRUE(conn.connected());
        if (c.everyMs == 0) {
            ASSERT_TRUE(conn.send(c.bytes));
            EXPECT_EQ(conn.receiveResponse(), "");
            EXPECT_TRUE(conn.closedByPeer());
            continue;
        }
        Trickle trickle(conn, c.bytes, c.everyMs);
        EXPECT_EQ(conn.receiveResponse(), "");
        EXPECT_TRUE(conn.closedByPeer());
        EXPECT_LT(trickle.sent(), c.bytes.size()) << "closed only once the request was whole";
    }
    EXPECT_EQ(client().Get("/")->status, 200);
}

// Connections between requests cost the server a socket each, not a worker: with a hundred
// trickling their headers, the page and the API still answer.
TEST_F(PreviewServer, AHundredTricklingConnectionsLeaveThePageServed) {
    TearDown();
    ServerOptions options;
    options.pageWorkers = 2; // far fewer than the connections
    start(std::move(options));
    std::vector<std::unique_ptr<RawConnection>> slow;
    std::vector<std::unique_ptr<Trickle>> trickles;
    const std::string request = "GET / HTTP/1.1\r\nX-Pad: " + std::string(100, 'a');
    for (int i = 0; i < 100; ++i) {
        slow.push_back(std::make_unique<RawConnection>(port_));
        ASSERT_TRUE(slow.back()->connected());
        trickles.push_back(std::make_unique<Trickle>(*slow.back(), request, 100));
    }
    while (std::any_of(trickles.begin(), trickles.end(), [](auto& t) { return t->sent() < 3; })) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    httplib::Client c(host_, port_);
    c.set_read_timeout(10, 0); // generous: the answer needs no worker these connections hold
    auto page = c.Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    const json state = newSession();
    auto frame = render(state, 1);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->status, 200);
    for (auto& t : trickles) {
        EXPECT_LT(t->sent(), request.size()) << "the trickles were still going";
    }
}

// A client that asks to be told to go on before it sends its body, and then sends nothing, holds
// no worker: the body is awaited beside the others still arriving.
TEST_F(PreviewServer, ClientsThatWaitToSendTheirBodyHoldNoWorker) {
    TearDown();
    ServerOptions options;
    options.pageWorkers = 2; // far fewer than the connections
    start(std::move(options));
    const std::string host = "127.0.0.1:" + std::to_string(port_);
    std::vector<std::unique_ptr<RawConnection>> waiting;
    for (int i = 0; i < 6; ++i) {
        waiting.push_back(std::make_unique<RawConnection>(port_));
        ASSERT_TRUE(waiting.back()->connected());
        ASSERT_TRUE(waiting.back()->send("POST /api/session HTTP/1.1\r\nHost: " + host +
                                         "\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n"));
    }
    for (auto& w : waiting) {
        const std::string interim = w->receiveHead();
        EXPECT_EQ(interim.rfind("HTTP/1.1 100 Continue\r\n\r\n", 0), 0u) << interim;
    }
    httplib::Client c(host_, port_);
    c.set_read_timeout(5, 0); // well inside the 10 s a held worker would wait for a body
    auto page = c.Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    // Told to go on, a client's body is its request.
    ASSERT_TRUE(waiting[0]->send("{}"));
    std::string head = waiting[0]->receiveHead();
    if (head.rfind("HTTP/1.1 100", 0) == 0) { // the HTTP library's own interim answer, again
        head = waiting[0]->receiveHead();
    }
    EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
}

// Beyond its cap an address is refused at once, and so is anyone beyond the cap of all
// addresses together; others are served, and the refused are served again once one of the
// connections held closes.
TEST_F(PreviewServer, ConnectionsHaveACapForEachAddressAndInAll) {
    const struct {
        std::string what;
        size_t perAddress, total;
        std::vector<const char*> held; // the addresses of the connections held open
        const char* refused;           // the address then refused
        std::string says;
    } cases[] = {
        {"one address",
         4,
         512,
         {"127.0.0.2", "127.0.0.2", "127.0.0.2", "127.0.0.2"},
         "127.0.0.2",
         "too many connections from this address: at most 4"},
        {"all addresses",
         128,
         3,
         {"127.0.0.2", "127.0.0.3", "127.0.0.4"},
         "127.0.0.5",
         "too many connections: at most 3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        ServerOptions options;
        options.connectionsPerAddress = c.perAddress;
        options.connections = c.total;
        start(std::move(options));
        const std::string get =
            "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n";
        // Each held connection is answered once and kept alive, so it is known to be held; one
        // refused while the server still counts the start-up's own connection is made again.
        std::vector<std::unique_ptr<RawConnection>> held;
        for (const char* from : c.held) {
            for (int tries = 0; tries < 100 && held.size() < c.held.size(); ++tries) {
                auto conn = std::make_unique<RawConnection>(port_, from);
                ASSERT_TRUE(conn->connected());
                ASSERT_TRUE(conn->send(get));
                if (conn->receiveResponse().rfind("HTTP/1.1 200", 0) == 0) {
                    held.push_back(std::move(conn));
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        ASSERT_EQ(held.size(), c.held.size());
        {
            RawConnection beyond(port_, c.refused);
            ASSERT_TRUE(beyond.connected());
            beyond.send(get);
            const std::string answer = beyond.receiveResponse();
            EXPECT_EQ(answer.rfind("HTTP/1.1 503", 0), 0u) << answer;
            EXPECT_NE(answer.find(c.says), std::string::npos) << answer;
        }
        if (c.total > c.held.size()) {
            EXPECT_EQ(client().Get("/")->status, 200);
        }
        held.pop_back();
        std::string answer;
        for (int i = 0; i < 100 && answer.rfind("HTTP/1.1 200", 0) != 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            RawConnection again(port_, c.refused);
            again.send(get);
            answer = again.receiveResponse();
        }
        EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
    }
}

TEST(PreviewServerInterrupt, StoppingInterruptsTheRunningRenderAndWhatWaitsBehindIt) {
    std::atomic<bool> held{false}, sawInterrupt{false};
    ServerOptions options;
    options.effectPath = OBS_EFFECT_PATH;
    options.threads = 2;
    options.beforeRender = [&](int64_t, const std::atomic<bool>& interrupt) {
        held = true;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!interrupt.load() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        sawInterrupt = interrupt.load();
    };
    auto server = Server::create(options, squareLayer());
    ASSERT_TRUE(server.ok()) << server.status().message;
    auto port = (*server)->bind();
    ASSERT_TRUE(port.ok());
    std::thread serving([&] { (*server)->run(); });
    auto client = [&] {
        auto c = std::make_unique<httplib::Client>("127.0.0.1", *port);
        c->set_read_timeout(30, 0);
        return c;
    };
    auto created = client()->Post("/api/session");
    ASSERT_TRUE(created && created->status == 200);
    const std::string q = "?session=" + json::parse(created->body)["session"].get<std::string>();
    auto render = std::async(std::launch::async, [&] {
        return client()->Post("/api/render" + q, R"({"seq": 1})", "application/json");
    });
    while (!held) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::vector<std::future<httplib::Result>> exports;
    for (int i = 0; i < 3; ++i) {
        exports.push_back(
            std::async(std::launch::async, [&] { return client()->Get("/api/export" + q); }));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // the exports wait their turn
    (*server)->stop();
    serving.join();
    EXPECT_TRUE(sawInterrupt);
    auto r = render.get();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503) << r->body;
    for (auto& e : exports) {
        auto res = e.get();
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 503) << res->body;
    }
}

// --bind 0.0.0.0 serves other machines only by the names given with --allow-host.
TEST_F(PreviewServer, AllowedHostNamesAreServedAndOthersStillRefused) {
    TearDown();
    ServerOptions options;
    options.bindAddress = "0.0.0.0";
    options.allowedHosts = {"Studio.lan", "10.1.2.3", "fd00::7"};
    start(std::move(options));
    host_ = "127.0.0.1";
    const std::string p = std::to_string(port_);
    struct Case {
        std::string host, origin;
        int status;
    } cases[] = {
        {"studio.lan:" + p, "http://studio.lan:" + p, 200},
        {"10.1.2.3:" + p, "", 200},
        {"[fd00::7]:" + p, "http://[fd00::7]:" + p, 200},
        {"127.0.0.1:" + p, "", 200},
        {"studio.lan:" + p, "http://evil.example:" + p, 403},
        {"studio.lan", "", 403},
        {"10.1.2.4:" + p, "", 403},
        {"evil.example:" + p, "", 403},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host + " " + c.origin);
        httplib::Headers h = {{"Host", c.host}};
        if (!c.origin.empty()) {
            h.emplace("Origin", c.origin);
        }
        auto res = client().Get("/api/about", h);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status) << res->body;
    }
}

// A damaged upload is refused with the cause the command line names for the same bytes in a
// file, not with the decoder's failure to find a reader.
TEST_F(PreviewServer, DamagedUploadsSayWhatIsWrongAsTheCommandLineDoes) {
    const json state = newSession();
    const std::string good = pngOf(squareLayer());
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"cut inside the header", good.substr(0, 20)},
        {"cut after the signature", good.substr(0, 8)},
        {"cut inside the pixels", good.substr(0, good.size() - 30)},
        {"a header chunk damaged", good.substr(0, 16) + std::string(8, '\xFF') + good.substr(24)},
    };
    obs::test::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.file("damaged.png");
        obs::test::writeBytes(path, std::vector<uint8_t>(c.bytes.begin(), c.bytes.end()));
        auto fromFile = obs::imageio::readImage(path);
        ASSERT_FALSE(fromFile.ok());
        const std::string& fileMessage = fromFile.status().message;
        const std::string cause = fileMessage.substr(path.size() + 2); // after "path: "
        auto res = post("/api/layer" + q(state), c.bytes, "image/png");
        expectJsonError(res, 422, cause);
        EXPECT_EQ(res->body.find("does not exist"), std::string::npos) << res->body;
    }
}

TEST_F(PreviewServer, AnExportWhoseClientGoesAwayIsInterrupted) {
    TearDown();
    std::atomic<bool> held{false}, sawInterrupt{false};
    ServerOptions options;
    options.beforeRender = [&](int64_t seq, const std::atomic<bool>& interrupt) {
        if (seq != -1) {
            return;
        }
        held = true;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!interrupt.load() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        sawInterrupt = interrupt.load();
    };
    start(std::move(options));
    const int port = port_;
    httplib::Client c = client();
    auto created = c.Post("/api/session");
    ASSERT_TRUE(created && created->status == 200);
    const json state = json::parse(created->body);
    {
        RawConnection conn(port);
        ASSERT_TRUE(conn.send("GET /api/export?session=" + state["session"].get<std::string>() +
                              " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n"));
        while (!held) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    } // the client goes away while its export renders
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!sawInterrupt && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(sawInterrupt);
    // The session is free again for its page.
    auto frame = c.Post("/api/render?session=" + state["session"].get<std::string>(),
                        R"({"seq": 1})", "application/json");
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->status, 200) << frame->body;
    TearDown(); // before the hook's state goes
}

// A PNG of w x h one-bit pixels, all 0: a few kilobytes that decode to w * h * 4 bytes.
std::string bilevelPng(uint32_t w, uint32_t h) {
    std::vector<uint8_t> header = obs::test::pngHeader(w, h);
    header.resize(33); // the signature and IHDR, made again below for one bit of grey
    header[24] = 1;
    header[25] = 0;
    const uint32_t crc = obs::test::crc32(header.data() + 12, 17);
    for (int i = 0; i < 4; ++i) {
        header[29 + i] = uint8_t(crc >> (24 - 8 * i));
    }
    const std::vector<uint8_t> raw(size_t(h) * (1 + (w + 7) / 8), 0);
    uLongf packedSize = compressBound(uLong(raw.size()));
    std::vector<uint8_t> chunk(8 + packedSize);
    compress2(chunk.data() + 8, &packedSize, raw.data(), uLong(raw.size()), 9);
    chunk.resize(8 + packedSize);
    for (int i = 0; i < 4; ++i) {
        chunk[i] = uint8_t(uint32_t(packedSize) >> (24 - 8 * i));
    }
    std::memcpy(chunk.data() + 4, "IDAT", 4);
    const uint32_t idatCrc = obs::test::crc32(chunk.data() + 4, chunk.size() - 4);
    for (int i = 0; i < 4; ++i) {
        chunk.push_back(uint8_t(idatCrc >> (24 - 8 * i)));
    }
    const uint8_t iend[] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
    std::string out(header.begin(), header.end());
    out.append(chunk.begin(), chunk.end());
    out.append(reinterpret_cast<const char*>(iend), sizeof iend);
    return out;
}

// The decoder processes see these markers (and only they look): bytes holding one make the
// decoder abort or loop once their memory is reserved.
constexpr const char* kAbortMarker = "decoder-test:abort";
constexpr const char* kSpinMarker = "decoder-test:spin";

class PreviewDecoders : public PreviewServer {
protected:
    void SetUp() override {
        setenv("OBS_DECODE_TEST_ABORT", kAbortMarker, 1);
        setenv("OBS_DECODE_TEST_SPIN", kSpinMarker, 1);
    }
    void TearDown() override {
        PreviewServer::TearDown();
        unsetenv("OBS_DECODE_TEST_ABORT");
        unsetenv("OBS_DECODE_TEST_SPIN");
    }
};

// A reader that crashes or loops ends only its process: the upload answers why, and the next
// upload is decoded by a fresh one.
TEST_F(PreviewDecoders, AnUploadThatEndsItsDecoderIsAnErrorAndTheServerGoesOn) {
    ServerOptions options;
    options.decodeSeconds = 2;
    start(std::move(options));
    const json state = newSession();
    const std::string good = pngOf(squareLayer(40, 30));
    struct Case {
        const char* what;
        std::string bytes;
        const char* message;
    } cases[] = {
        {"a reader that crashes", good + kAbortMarker, "the decoder crashed on it (signal 6"},
        {"a reader that loops", good + kSpinMarker, "longer than 2 s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expectJsonError(post("/api/layer" + q(state), c.bytes, "image/png"), 422, c.message);
        auto res = post("/api/layer" + q(state), good, "image/png");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200) << res->body;
        EXPECT_EQ(client().Get("/")->status, 200);
    }
}

// Files the formats' own readers leave to the image module load it inside the decoder, under
// the address space the decoder allows itself: the module's libraries need room of their own.
TEST_F(PreviewDecoders, UploadsTheModuleReadsAreDecodedWithinTheDecodersLimits) {
    start({});
    const json state = newSession();
    struct Case {
        const char* file;
        int width, height;
    } cases[] = {{"png_interlaced.png", 8, 6}, {"jpeg_cmyk.jpg", 8, 8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const auto bytes =
            obs::test::readBytes(std::string(OBS_FUZZ_IMAGEIO_CORPUS) + "/" + c.file);
        ASSERT_FALSE(bytes.empty());
        auto res = post("/api/layer" + q(state), std::string(bytes.begin(), bytes.end()),
                        "application/octet-stream");
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 200) << res->body;
        const json after = json::parse(res->body);
        EXPECT_EQ(after["layer"]["width"], c.width);
        EXPECT_EQ(after["layer"]["height"], c.height);
    }
}

// The processes this test process started (the server runs in it: its decoders).
std::vector<pid_t> childProcesses() {
    std::vector<pid_t> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string pid, name, state;
        long parent = 0;
        if (stat >> pid >> name >> state >> parent && parent == long(::getpid()) && state != "Z") {
            out.push_back(pid_t(std::stol(pid)));
        }
    }
    return out;
}

// A decoder holds nothing of the server's but the pipes it speaks through: a client's socket it
// held open would never close for the client. Decoders started after a client connected (the
// first, and the one after a crash) are looked at.
TEST_F(PreviewDecoders, DecodersHoldOnlyTheirPipes) {
    start({});
    RawConnection waiting(port_);
    ASSERT_TRUE(waiting.connected());
    ASSERT_TRUE(waiting.send("G"));
    const json state = newSession();
    const std::string good = pngOf(squareLayer(40, 30));
    expectJsonError(post("/api/layer" + q(state), good + kAbortMarker, "image/png"), 422,
                    "crashed");
    auto res = post("/api/layer" + q(state), good, "image/png");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    const std::vector<pid_t> decoders = childProcesses();
    EXPECT_GE(decoders.size(), 1u) << "no decoder to look at";
    for (pid_t pid : decoders) {
        const auto dir = std::filesystem::path("/proc") / std::to_string(pid) / "fd";
        for (const auto& fd : std::filesystem::directory_iterator(dir)) {
            const int n = std::stoi(fd.path().filename().string());
            EXPECT_LE(n, 2) << "decoder " << pid << " holds descriptor " << n << ": "
                            << std::filesystem::read_symlink(fd.path()).string();
        }
    }
}

// A decoder killed while it waits for work (by the memory killer, say) is replaced: the next
// upload is decoded, not blamed for the death.
TEST_F(PreviewDecoders, ADecoderKilledWhileIdleIsReplaced) {
    start({});
    const json state = newSession();
    const std::string good = pngOf(squareLayer(40, 30));
    auto first = post("/api/layer" + q(state), good, "image/png");
    ASSERT_TRUE(first);
    ASSERT_EQ(first->status, 200) << first->body;
    const std::vector<pid_t> idle = childProcesses();
    ASSERT_FALSE(idle.empty());
    for (pid_t pid : idle) {
        ::kill(pid, SIGKILL);
    }
    for (pid_t pid : idle) { // gone with all its threads, though not reaped: WNOWAIT
        siginfo_t info{};
        for (int i = 0; i < 500; ++i) {
            info.si_pid = 0;
            if (::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
                info.si_pid == pid) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    auto again = post("/api/layer" + q(state), good, "image/png");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200) << again->body;
}

// What an upload will hold is reserved from its header before its pixels are decoded: a small
// file that decodes to more than a layer may hold is refused at once, and of two uploads that
// fit one at a time, the second waits for none of the first's memory but is refused while the
// first holds it; meanwhile previews go on.
TEST_F(PreviewDecoders, UploadsReserveWhatTheirHeaderSaysBeforeTheyDecode) {
    ServerOptions options;
    options.memoryBudgetBytes = uint64_t(320) << 20; // a 4096x4096 layer's decode is half of it
    options.decodeSeconds = 10; // the last decode, 4096x4096, under a sanitizer too
    start(std::move(options));
    const json state = newSession();
    const std::string bomb = bilevelPng(16384, 16384);
    ASSERT_LT(bomb.size(), kUploadCap);
    expectJsonError(post("/api/layer" + q(state), bomb, "image/png"), 413, "16384x16384");

    const std::string held = bilevelPng(4096, 4096) + kSpinMarker;
    std::vector<std::future<httplib::Result>> uploads;
    for (int i = 0; i < 2; ++i) {
        uploads.push_back(std::async(
            std::launch::async, [&] { return post("/api/layer" + q(state), held, "image/png"); }));
    }
    // Uploads wait for their decoders on workers of their own: previews go on meanwhile.
    const json other = newSession();
    auto frame = render(other, 1);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->status, 200) << frame->body;
    EXPECT_TRUE(std::any_of(uploads.begin(), uploads.end(), [](auto& u) {
        return u.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
    })) << "the render came back only after the uploads";
    std::vector<int> statuses;
    for (auto& u : uploads) {
        auto res = u.get();
        ASSERT_TRUE(res);
        statuses.push_back(res->status);
        if (res->status == 503) {
            expectJsonError(res, 503, "held by other uploads");
        } else {
            expectJsonError(res, 422, "longer than 10 s");
        }
    }
    std::sort(statuses.begin(), statuses.end());
    EXPECT_EQ(statuses, (std::vector<int>{422, 503}));
    auto ok = post("/api/layer" + q(state), bilevelPng(4096, 4096), "image/png");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200) << ok->body;
}

// An OpenEXR header alone, whose data window runs from (x0, y0) to (x1, y1).
std::string exrWindow(int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
    std::string out("\x76\x2F\x31\x01\x02\0\0\0", 8);
    out += std::string("dataWindow\0box2i\0\x10\0\0\0", 21);
    for (int32_t v : {x0, y0, x1, y1}) {
        for (int b = 0; b < 4; ++b) {
            out.push_back(char(uint32_t(v) >> (8 * b)));
        }
    }
    out.push_back('\0');
    return out + std::string(64, '\0');
}

// An image without pixels is no image to use, whatever the budget: it is refused as such, with
// the size its header states, before anything is reserved for it (a budget smaller than a
// decode's bands would otherwise refuse it as too large).
TEST_F(PreviewServer, UploadsWithoutPixelsAreNotUsableImages) {
    TearDown();
    ServerOptions options;
    options.memoryBudgetBytes = uint64_t(64) << 20;
    start(std::move(options));
    const json state = newSession();
    auto png = [](uint32_t w, uint32_t h) {
        const std::vector<uint8_t> bytes = obs::test::pngHeader(w, h);
        return std::string(bytes.begin(), bytes.end());
    };
    const struct {
        const char* what;
        std::string bytes;
        const char* size;
    } cases[] = {
        {"a PNG of 0x0", bilevelPng(0, 0), "0x0"},
        {"a PNG 0 wide", png(0, 7), "0x7"},
        {"a PNG 0 high", png(5, 0), "5x0"},
        {"an OpenEXR window the wrong way round", exrWindow(0, 0, -10, -10), "(0,0) to (-10,-10)"},
        {"an OpenEXR window of no width", exrWindow(4, 0, 3, 9), "(4,0) to (3,9)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto res = post("/api/layer" + q(state), c.bytes, "application/octet-stream");
        expectJsonError(res, 422, "not a usable image");
        expectJsonError(res, 422, c.size);
    }
    auto ok = post("/api/layer" + q(state), pngOf(squareLayer(40, 30)), "image/png");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200) << ok->body;
}

// SIGINT, SIGTERM and SIGHUP end the command with 128 + the signal within a bound, with
// connections trickling, exports waiting and a decoder process running; the decoder goes too.
TEST(PreviewCommand, StopSignalsEndItPromptlyWithTheShellsCode) {
    obs::test::TempDir dir;
    const std::string layer = dir.file("layer.png");
    const std::string png = pngOf(squareLayer(400, 300));
    obs::test::writeBytes(layer, std::vector<uint8_t>(png.begin(), png.end()));
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        obs::test::Child child(OBS_CLI, {"preview", layer, "--port", "0", "--threads", "1"});
        ASSERT_GT(child.pid(), 0);
        int port = 0;
        for (int i = 0; i < 500 && port == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            auto out = obs::test::readBytes(child.stdoutPath());
            const std::string text(out.begin(), out.end());
            if (auto at = text.find("http://127.0.0.1:"); at != std::string::npos) {
                port = std::atoi(text.c_str() + at + 17);
            }
        }
        ASSERT_GT(port, 0);
        // A stop signal that reached any thread but the one waiting for it (the main thread, in
        // sigwait) would end the process at once: every other thread keeps them blocked.
        const std::string tasks = "/proc/" + std::to_string(child.pid()) + "/task";
        for (const auto& task : std::filesystem::directory_iterator(tasks)) {
            if (task.path().filename() == std::to_string(child.pid())) {
                continue;
            }
            std::ifstream status(task.path() / "status");
            std::string line;
            uint64_t blocked = 0;
            while (std::getline(status, line)) {
                if (line.rfind("SigBlk:", 0) == 0) {
                    blocked = std::stoull(line.substr(7), nullptr, 16);
                }
            }
            const uint64_t stops =
                (1u << (SIGINT - 1)) | (1u << (SIGTERM - 1)) | (1u << (SIGHUP - 1));
            EXPECT_EQ(blocked & stops, stops) << task.path();
        }
        httplib::Client c("127.0.0.1", port);
        c.set_read_timeout(30, 0);
        auto created = c.Post("/api/session");
        ASSERT_TRUE(created && created->status == 200);
        const std::string q =
            "?session=" + json::parse(created->body)["session"].get<std::string>();
        ASSERT_EQ(c.Post("/api/layer" + q, png, "image/png")->status, 200); // a decoder runs
        std::vector<std::unique_ptr<RawConnection>> slow;
        std::vector<std::unique_ptr<Trickle>> trickles;
        for (int i = 0; i < 20; ++i) {
            slow.push_back(std::make_unique<RawConnection>(port));
            trickles.push_back(std::make_unique<Trickle>(*slow.back(), "GET / HTTP/1.1\r\n", 200));
        }
        std::vector<std::future<httplib::Result>> exports;
        for (int i = 0; i < 6; ++i) {
            exports.push_back(std::async(std::launch::async, [&] {
                httplib::Client e("127.0.0.1", port);
                e.set_read_timeout(30, 0);
                return e.Get("/api/export" + q);
            }));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_EQ(::kill(child.pid(), sig), 0);
        auto done = std::async(std::launch::async, [&] { return child.finish(); });
        // Generous: the command gives its workers 1.5 s before it leaves without them.
        ASSERT_EQ(done.wait_for(std::chrono::seconds(15)), std::future_status::ready);
        const obs::test::Run r = done.get();
        EXPECT_EQ(r.exitCode, 128 + sig) << r.err;
        for (auto& e : exports) {
            e.wait();
        }
        trickles.clear();
    }
}

// Renders and exports wait in a queue of their own, and beyond it are refused at once: the page
// and small requests are answered while every render worker is held.
TEST_F(PreviewServer, WorkBeyondTheRenderQueueIsRefusedAndThePageStillAnswers) {
    TearDown();
    std::atomic<int> held{0};
    std::atomic<bool> release{false};
    ServerOptions options;
    options.renderWorkers = 2;
    options.renderQueue = 2;
    options.beforeRender = [&](int64_t, const std::atomic<bool>& interrupt) {
        ++held;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!release && !interrupt.load() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    };
    start(std::move(options));
    // Each export in a session of its own, so none waits for another's lock; half of them by
    // the path with a letter escaped, which the router reads as the same.
    std::vector<std::future<httplib::Result>> exports;
    for (int i = 0; i < 8; ++i) {
        auto created = client().Post("/api/session");
        ASSERT_TRUE(created && created->status == 200);
        const std::string path =
            std::string(i % 2 ? "/api/%65xport" : "/api/export") +
            "?session=" + json::parse(created->body)["session"].get<std::string>();
        exports.push_back(std::async(std::launch::async, [&, path] { return client().Get(path); }));
    }
    while (held < 2) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    auto page = client().Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(client().Get("/api/about")->status, 200);
    // The refused come back while the others are held: two running and two waiting leave four
    // to refuse. Releasing before every request has arrived would let late ones through.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto refusedNow = [&] {
        return std::count_if(exports.begin(), exports.end(), [](auto& e) {
            return e.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        });
    };
    while (refusedNow() < 4 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_LE(held, 2);
    release = true;
    int ok = 0, busy = 0;
    for (auto& e : exports) {
        auto res = e.get();
        ASSERT_TRUE(res);
        if (res->status == 503) {
            expectJsonError(res, 503, "busy");
            ++busy;
        } else {
            EXPECT_EQ(res->status, 200) << res->body;
            ++ok;
        }
    }
    EXPECT_GE(busy, 1);
    EXPECT_GE(ok, 2);
    EXPECT_LE(ok, 4); // two running and two waiting at most
    TearDown();       // before the hook's state goes
}

// A preset file is what `render --preset` reads: options by name with their texts, refused
// with the reason when it is not one.
TEST(PreviewPreset, FilesReadBackAsCommandLineArgumentsAndBadOnesSayWhy) {
    obs::preview::Preset preset;
    preset.values = {{"opacity", "60%"}, {"light-source", "25%,10%"}, {"render", "glass-edge"}};
    auto back = obs::preview::parsePreset(obs::preview::presetJson(preset));
    ASSERT_TRUE(back) << back.status().message;
    EXPECT_EQ(back->values, preset.values);
    EXPECT_EQ(obs::preview::presetArguments(*back),
              (std::vector<std::string>{"--opacity=60%", "--light-source=25%,10%",
                                        "--render=glass-edge"}));
    const std::pair<const char*, const char*> bad[] = {
        {"[1]", "not a JSON object"},
        {R"({"values": {}})", "not a preset"},
        {R"({"obscurandelle-preset": 2, "values": {}})", "version 2"},
        {R"({"obscurandelle-preset": 1, "values": {"opacity": 60}})", "must be text"},
    };
    for (const auto& [text, why] : bad) {
        auto p = obs::preview::parsePreset(text);
        ASSERT_FALSE(p) << text;
        EXPECT_NE(p.status().message.find(why), std::string::npos) << p.status().message;
    }
}

// A sequence: the frames of a pattern that exist (others beside them left out), each frame's
// own layer, keys set, moved and removed, and the values between them as render takes them.
TEST_F(PreviewServer, ASequenceHasAFrameEachAndKeyedValuesBetweenItsKeys) {
    const auto dir =
        std::filesystem::temp_directory_path() / ("obs-preview-seq-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    for (int f : {3, 4, 6}) {
        std::ofstream(dir / ("ball." + std::to_string(1000 + f).substr(1) + ".png"),
                      std::ios::binary)
            << pngOf(squareLayer(20 + f, 10));
    }
    std::ofstream(dir / "ball.12.png") << "not four digits";
    const auto frames = obs::preview::findFrames((dir / "ball.%03d.png").string());
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[2].frame, 6);
    TearDown();
    ServerOptions options;
    options.sequence = frames;
    start(std::move(options));
    const json state = newSession();
    EXPECT_EQ(state["timeline"]["frames"], json::array({3, 4, 6}));
    auto post = [&](const std::string& path, const json& body) {
        auto res = client().Post(path + q(state), body.dump(), "application/json");
        EXPECT_TRUE(res);
        return res ? json::parse(res->body) : json{};
    };
    constexpr int kLight = 3, kOpacity = 2;
    post("/api/params", {{"values", {{{"index", kLight}, {"text", "0,0"}}}}});
    post("/api/keys", {{"index", kLight}, {"frame", 3}, {"action", "set"}});
    post("/api/frame", {{"frame", 6}});
    json at6 = post("/api/params", {{"values", {{{"index", kLight}, {"text", "30,60"}}}}});
    EXPECT_EQ(at6["layer"]["width"], 26) << "frame 6's own layer";
    EXPECT_EQ(at6["timeline"]["keys"][std::to_string(kLight)]["text"], "3:0,0 6:30,60");
    json at4 = post("/api/frame", {{"frame", 4}});
    EXPECT_EQ(at4["params"][kLight - 1]["value"], json({{"x", 10.0}, {"y", 20.0}}));
    post("/api/keys", {{"index", kLight}, {"frame", 6}, {"action", "move"}, {"to", 4}});
    at4 = post("/api/frame", {{"frame", 4}});
    EXPECT_EQ(at4["params"][kLight - 1]["value"], json({{"x", 30.0}, {"y", 60.0}}));
    post("/api/keys", {{"index", kLight}, {"frame", 4}, {"action", "remove"}});
    json left = post("/api/keys", {{"index", kLight}, {"frame", 3}, {"action", "remove"}});
    EXPECT_TRUE(left["timeline"]["keys"].empty());
    // An unkeyed parameter stays one value at every frame.
    post("/api/params", {{"values", {{{"index", kOpacity}, {"text", "20"}}}}});
    json at3 = post("/api/frame", {{"frame", 3}});
    EXPECT_NEAR(at3["params"][kOpacity - 1]["value"].get<double>(), 0.2, 1e-4);
    auto frame =
        client().Post("/api/render" + q(state), R"({"seq": 1, "frame": 6})", "application/json");
    ASSERT_TRUE(frame && frame->status == 200);
    EXPECT_EQ(frame->get_header_value("X-Frame"), "6");
    EXPECT_EQ(frame->get_header_value("X-Layer-Width"), "26");
    expectJsonError(client().Post("/api/frame" + q(state), R"({"frame": 5})", "application/json"),
                    422, "frame 5 is not in the sequence");
    std::filesystem::remove_all(dir);
}

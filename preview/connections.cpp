#include "connections.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <thread>
#include <vector>

namespace obs::preview {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kPrereadBody = size_t(1) << 20; // JSON bodies; uploads are read by their worker
constexpr auto kStopGrace = std::chrono::seconds(1); // for answers written after a stop
constexpr size_t kMaxHeaderBytes = size_t(64) << 10;
constexpr size_t kRequestsPerConnection = 100;
constexpr int kSliceMs = 100; // waits look at the stop this often

Clock::duration seconds(double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

struct Conn {
    int fd = -1;
    std::string address;
    int port = 0;
    std::string buf; // bytes read ahead; those before `pos` are consumed
    size_t pos = 0;
    Clock::time_point deadline;
    bool started = false; // a byte of the current request has come
    enum class Work { Light, Render, Upload } work = Work::Light;
    size_t served = 0;
    // The current request's bytes, headers and body, and how many of them its worker has taken:
    // a connection whose request was answered before its body was read goes no further, or the
    // body would be read as the next request (one no check of the first saw).
    uint64_t requestBytes = 0; // UINT64_MAX: its end is not known from its headers (chunked)
    uint64_t consumed = 0;
    bool continued = false; // told "100 Continue" from here, so that no worker waits for its body
    uint64_t bodyBytes = 0; // as its Content-Length says

    std::mutex flagsMu;
    bool gone = false; // the client hung up while its request was served
    std::vector<std::weak_ptr<std::atomic<bool>>> flags;

    void hangUp() {
        std::lock_guard lock(flagsMu);
        gone = true;
        for (auto& w : flags) {
            if (auto f = w.lock()) {
                f->store(true);
            }
        }
        flags.clear();
    }
};
using ConnPtr = std::shared_ptr<Conn>;

thread_local Conn* tlsServing = nullptr;

// An answer written without waiting, for a client that is refused before any worker sees it.
void refuse(int fd, int status, const char* reason, const std::string& message) {
    const std::string body = "{\"error\":\"" + message + "\"}";
    const std::string text =
        "HTTP/1.1 " + std::to_string(status) + " " + reason +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\n\r\n" + body;
    (void)::send(fd, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
}

std::string lowered(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char ch) { return char(std::tolower(ch)); });
    return out;
}

class Pool {
public:
    void start(size_t workers, std::function<void(ConnPtr)> serve) {
        for (size_t i = 0; i < std::max<size_t>(workers, 1); ++i) {
            threads_.emplace_back([this, serve] {
                for (;;) {
                    ConnPtr c;
                    {
                        std::unique_lock lock(mu_);
                        cv_.wait(lock, [&] { return stopped_ || !queue_.empty(); });
                        if (stopped_) {
                            return;
                        }
                        c = std::move(queue_.front());
                        queue_.pop_front();
                    }
                    serve(std::move(c));
                }
            });
        }
    }
    bool push(ConnPtr c, size_t cap) {
        {
            std::lock_guard lock(mu_);
            if (stopped_ || queue_.size() >= cap) {
                return false;
            }
            queue_.push_back(std::move(c));
        }
        cv_.notify_one();
        return true;
    }
    // Joins the workers; what still waited is handed back.
    std::deque<ConnPtr> stop() {
        {
            std::lock_guard lock(mu_);
            stopped_ = true;
        }
        cv_.notify_all();
        for (auto& t : threads_) {
            t.join();
        }
        threads_.clear();
        std::lock_guard lock(mu_);
        return std::move(queue_);
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<ConnPtr> queue_;
    std::vector<std::thread> threads_;
    bool stopped_ = false;
};

// cpp-httplib's accept loop hands each accepted socket to its task queue; this one takes it at
// once, on the accepting thread, into the gate's poll loop.
class InlineQueue : public httplib::TaskQueue {
public:
    void enqueue(std::function<void()> fn) override { fn(); }
    void shutdown() override {}
};

} // namespace

struct Gate::Impl {
    Gate& gate;
    GateOptions o;
    std::atomic<bool> stopping{false};
    std::atomic<Clock::rep> stoppedAt{0};
    int wake[2] = {-1, -1};

    std::mutex mu;                // reading, serving, perAddress
    std::vector<ConnPtr> reading; // between requests: polled for bytes
    std::vector<ConnPtr> serving; // with a worker: polled for a hang-up
    std::map<std::string, size_t> perAddress;
    size_t open = 0; // connections held, every address's

    Pool light, renders, uploads;
    std::thread poller;

    Impl(Gate& g, GateOptions options) : gate(g), o(options) {
        if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
            wake[0] = wake[1] = -1;
        }
        light.start(o.lightWorkers, [this](ConnPtr c) { serve(std::move(c)); });
        renders.start(o.renderWorkers, [this](ConnPtr c) { serve(std::move(c)); });
        uploads.start(o.uploadWorkers, [this](ConnPtr c) { serve(std::move(c)); });
        poller = std::thread([this] { pollLoop(); });
    }

    void poke() {
        const char b = 1;
        (void)!::write(wake[1], &b, 1);
    }

    // With mu held.
    void finishLocked(const ConnPtr& c) {
        if (c->fd < 0) {
            return;
        }
        auto it = perAddress.find(c->address);
        if (it != perAddress.end() && --it->second == 0) {
            perAddress.erase(it);
        }
        --open;
        ::close(c->fd);
        c->fd = -1;
    }
    void finish(const ConnPtr& c) {
        std::lock_guard lock(mu);
        finishLocked(c);
    }

    void accept(int fd) {
        // The HTTP library accepts without it; a decoder started meanwhile closes what it got.
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        // An answer's last segment would otherwise wait for the acknowledgement of the one
        // before it, which a client delays by up to 40 ms on a kept-alive connection.
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        char ip[INET6_ADDRSTRLEN] = "";
        int port = 0;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
            if (ss.ss_family == AF_INET) {
                auto* a = reinterpret_cast<sockaddr_in*>(&ss);
                inet_ntop(AF_INET, &a->sin_addr, ip, sizeof ip);
                port = ntohs(a->sin_port);
            } else if (ss.ss_family == AF_INET6) {
                auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
                inet_ntop(AF_INET6, &a->sin6_addr, ip, sizeof ip);
                port = ntohs(a->sin6_port);
            }
        }
        auto c = std::make_shared<Conn>();
        c->fd = fd;
        c->address = ip;
        c->port = port;
        c->deadline = Clock::now() + seconds(o.requestSeconds);
        {
            std::lock_guard lock(mu);
            size_t& n = perAddress[c->address];
            if (stopping || n >= o.perAddress || open >= o.total) {
                const bool mine = n >= o.perAddress;
                if (n == 0) {
                    perAddress.erase(c->address);
                }
                refuse(fd, 503, "Service Unavailable",
                       mine ? "too many connections from this address: at most " +
                                  std::to_string(o.perAddress) + " at once"
                            : "too many connections: at most " + std::to_string(o.total) +
                                  " at once");
                ::close(fd);
                return;
            }
            ++n;
            ++open;
            reading.push_back(c);
        }
        poke();
    }

    // Whether the bytes read ahead hold a request's whole head, up to its empty line. Lines may
    // end in a bare LF, as many clients send them and a recipient may take them (RFC 9112,
    // section 2.2); such a head is rewritten with CRLF, as the HTTP library reads it.
    static bool wholeHead(Conn& c) {
        // Empty lines before a request are no part of it (some clients end a body with one).
        while (c.buf.compare(c.pos, 1, "\n") == 0 || c.buf.compare(c.pos, 2, "\r\n") == 0) {
            c.buf.erase(c.pos, c.buf[c.pos] == '\n' ? 1 : 2);
        }
        const std::string_view text = std::string_view(c.buf).substr(c.pos);
        bool bare = false;
        for (size_t start = 0, lf; (lf = text.find('\n', start)) != std::string_view::npos;
             start = lf + 1) {
            const bool crlf = lf > 0 && text[lf - 1] == '\r';
            bare |= !crlf;
            if (lf - start == (crlf ? 1u : 0u)) {
                if (bare) {
                    c.buf.replace(c.pos, lf + 1, withCrlf(text.substr(0, lf + 1)));
                }
                return true;
            }
        }
        return false;
    }
    static std::string withCrlf(std::string_view head) {
        std::string out;
        out.reserve(head.size() * 2);
        for (size_t start = 0, lf; (lf = head.find('\n', start)) != std::string_view::npos;
             start = lf + 1) {
            std::string_view line = head.substr(start, lf - start);
            if (!line.empty() && line.back() == '\r') {
                line.remove_suffix(1);
            }
            out.append(line).append("\r\n");
        }
        return out;
    }

    // Whether the bytes read ahead hold a whole request: its headers, and its body when that is
    // small enough to read here. Otherwise false, and `bad` set when they can never be one.
    bool complete(Conn& c, bool& bad) {
        bad = false;
        if (!wholeHead(c)) {
            bad = c.buf.size() - c.pos > kMaxHeaderBytes;
            return false;
        }
        const std::string_view text = std::string_view(c.buf).substr(c.pos);
        const size_t end = text.find("\r\n\r\n");
        const std::string_view head = text.substr(0, end + 2);
        const size_t sp1 = head.find(' ');
        const size_t sp2 = sp1 == std::string_view::npos ? sp1 : head.find(' ', sp1 + 1);
        std::string_view target = sp2 == std::string_view::npos
                                      ? std::string_view()
                                      : head.substr(sp1 + 1, sp2 - sp1 - 1);
        // As the router will see it: percent escapes decoded.
        const std::string path =
            httplib::detail::decode_url(std::string(target.substr(0, target.find('?'))), false);
        c.work = path == "/api/layer"                             ? Conn::Work::Upload
                 : path == "/api/render" || path == "/api/export" ? Conn::Work::Render
                                                                  : Conn::Work::Light;
        uint64_t length = 0;
        bool chunked = false, waits = false;
        for (size_t at = head.find("\r\n"); at != std::string_view::npos && at + 2 < head.size();) {
            const size_t next = head.find("\r\n", at + 2);
            const std::string line = lowered(head.substr(at + 2, next - at - 2));
            chunked |= line.rfind("transfer-encoding:", 0) == 0;
            // A client that sends the body once the worker's handling tells it to go on.
            waits |= line.rfind("expect:", 0) == 0;
            if (line.rfind("content-length:", 0) == 0) {
                length = std::strtoull(line.c_str() + 15, nullptr, 10);
            }
            at = next;
        }
        c.consumed = 0;
        c.requestBytes = chunked || length > UINT64_MAX / 2 ? UINT64_MAX : end + 4 + length;
        c.bodyBytes = length;
        if (c.work == Conn::Work::Upload || chunked || length > kPrereadBody) {
            return true; // read by the worker, after its headers are checked
        }
        if (waits && !c.continued && text.size() < end + 4 + length) {
            // Its body is read here like any other small one, not by a worker that waits for it.
            static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
            (void)::send(c.fd, kContinue, sizeof kContinue - 1, MSG_DONTWAIT | MSG_NOSIGNAL);
            c.continued = true;
        }
        return text.size() >= end + 4 + length;
    }

    // Takes `c` out of the poll loop to a worker (mu held).
    void dispatchLocked(const ConnPtr& c) {
        {
            std::lock_guard lock(c->flagsMu);
            c->gone = false;
            c->flags.clear();
        }
        serving.push_back(c);
        const bool queued = c->work == Conn::Work::Render   ? renders.push(c, o.queue)
                            : c->work == Conn::Work::Upload ? uploads.push(c, o.queue)
                                                            : light.push(c, SIZE_MAX);
        if (!queued) {
            serving.pop_back();
            refuse(c->fd, 503, "Service Unavailable",
                   "the preview is busy: too many renders, exports and uploads wait; try again");
            finishLocked(c);
        }
    }

    void pollLoop() {
        std::vector<pollfd> fds;
        std::vector<ConnPtr> owners;
        while (!stopping) {
            fds.assign(1, pollfd{wake[0], POLLIN, 0});
            owners.assign(1, nullptr);
            const auto now = Clock::now();
            auto next = now + std::chrono::seconds(1);
            {
                std::lock_guard lock(mu);
                std::erase_if(reading, [&](const ConnPtr& c) {
                    if (c->deadline <= now) {
                        finishLocked(c); // silent, or too slow to finish its request
                        return true;
                    }
                    next = std::min(next, c->deadline);
                    fds.push_back({c->fd, POLLIN, 0});
                    owners.push_back(c);
                    return false;
                });
                for (const ConnPtr& c : serving) {
                    std::lock_guard flagsLock(c->flagsMu);
                    if (!c->gone && c->fd >= 0) {
                        fds.push_back({c->fd, POLLRDHUP, 0});
                        owners.push_back(c);
                    }
                }
            }
            const auto wait =
                std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
            if (::poll(fds.data(), fds.size(), int(std::clamp<int64_t>(wait, 1, 1000))) <= 0) {
                continue;
            }
            if (fds[0].revents != 0) {
                char drain[64];
                while (::read(wake[0], drain, sizeof drain) > 0) {
                }
            }
            for (size_t i = 1; i < fds.size(); ++i) {
                if (fds[i].revents == 0) {
                    continue;
                }
                const ConnPtr& c = owners[i];
                if (fds[i].events == POLLRDHUP) {
                    c->hangUp();
                } else {
                    readSome(c);
                }
            }
        }
    }

    void readSome(const ConnPtr& c) {
        // A worker may have taken the connection since the poll began: only one reads it.
        std::lock_guard lock(mu);
        if (std::find(reading.begin(), reading.end(), c) == reading.end()) {
            return;
        }
        char chunk[16384];
        const ssize_t n = ::recv(c->fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            return;
        }
        if (n <= 0) {
            std::erase(reading, c);
            finishLocked(c);
            return;
        }
        if (!c->started) {
            c->started = true;
            c->deadline = Clock::now() + seconds(o.requestSeconds);
        }
        c->buf.append(chunk, size_t(n));
        take(c);
    }

    // Moves `c` to a worker when its request is whole (mu held, `c` in reading).
    void take(const ConnPtr& c) {
        bool bad = false;
        if (complete(*c, bad)) {
            std::erase(reading, c);
            dispatchLocked(c);
        } else if (bad) {
            std::erase(reading, c);
            refuse(c->fd, 431, "Request Header Fields Too Large",
                   "the request's headers are too large");
            finishLocked(c);
        }
    }

    // What a worker reads and writes through: the bytes read ahead first, then the socket, under
    // the request's deadline.
    class ConnStream : public httplib::Stream {
    public:
        ConnStream(Impl& g, Conn& c) : g_(g), c_(c) {}
        bool is_readable() const override {
            return c_.pos < c_.buf.size() || (flush() && wait(POLLIN, c_.deadline));
        }
        bool is_writable() const override {
            return wait(POLLOUT, Clock::now() + seconds(g_.o.writeSeconds));
        }
        ssize_t read(char* ptr, size_t size) override {
            if (c_.pos < c_.buf.size()) {
                const size_t k = std::min(size, c_.buf.size() - c_.pos);
                std::memcpy(ptr, c_.buf.data() + c_.pos, k);
                c_.pos += k;
                c_.consumed += k;
                return ssize_t(k);
            }
            if (!flush()) { // what the client may wait for before it sends more
                return -1;
            }
            for (;;) {
                if (!wait(POLLIN, c_.deadline)) {
                    return -1;
                }
                const ssize_t n = ::recv(c_.fd, ptr, size, MSG_DONTWAIT);
                if (n > 0) {
                    c_.consumed += uint64_t(n);
                }
                if (n >= 0 || (errno != EAGAIN && errno != EINTR)) {
                    return n;
                }
            }
        }
        // The library writes an answer's head and its body apart: they are held and leave
        // together, in one segment when they fit, so that no answer goes out in pieces.
        ssize_t write(const char* ptr, size_t size) override {
            if (pending_.size() + size <= kHeldBytes) {
                pending_.append(ptr, size);
                return ssize_t(size);
            }
            return sendWithPending(ptr, size) ? ssize_t(size) : -1;
        }
        // Sends what is held; false when the client cannot be written to.
        bool flush() const { return pending_.empty() || sendWithPending(nullptr, 0); }
        void get_remote_ip_and_port(std::string& ip, int& port) const override {
            ip = c_.address;
            port = c_.port;
        }
        void get_local_ip_and_port(std::string& ip, int& port) const override {
            sockaddr_storage ss{};
            socklen_t len = sizeof ss;
            char text[INET6_ADDRSTRLEN] = "";
            port = 0;
            if (::getsockname(c_.fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0 &&
                ss.ss_family == AF_INET) {
                auto* a = reinterpret_cast<sockaddr_in*>(&ss);
                inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
                port = ntohs(a->sin_port);
            }
            ip = text;
        }
        socket_t socket() const override { return c_.fd; }

    private:
        static constexpr size_t kHeldBytes = size_t(64) << 10;

        // What is held, then `size` bytes at `ptr`, in as few sends as the socket takes.
        bool sendWithPending(const char* ptr, size_t size) const {
            const size_t total = pending_.size() + size;
            for (size_t done = 0; done < total;) {
                if (!wait(POLLOUT, Clock::now() + seconds(g_.o.writeSeconds))) {
                    return false;
                }
                iovec parts[2];
                msghdr m{};
                m.msg_iov = parts;
                if (done < pending_.size()) {
                    parts[m.msg_iovlen++] = {pending_.data() + done, pending_.size() - done};
                }
                const size_t fromPtr = done > pending_.size() ? done - pending_.size() : 0;
                if (size > fromPtr) {
                    parts[m.msg_iovlen++] = {const_cast<char*>(ptr) + fromPtr, size - fromPtr};
                }
                const ssize_t n = ::sendmsg(c_.fd, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n < 0 && errno != EAGAIN && errno != EINTR) {
                    return false;
                }
                done += size_t(std::max<ssize_t>(n, 0));
            }
            pending_.clear();
            return true;
        }

        // Once the server stops, nothing more is read, and answers get kStopGrace to go out.
        bool wait(short events, Clock::time_point deadline) const {
            for (;;) {
                if (g_.stopping) {
                    if (events == POLLIN) {
                        return false;
                    }
                    deadline = std::min(deadline, Clock::time_point(Clock::duration(g_.stoppedAt)) +
                                                      kStopGrace);
                }
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                        .count();
                if (left <= 0) {
                    return false;
                }
                pollfd p{c_.fd, events, 0};
                const int r = ::poll(&p, 1, int(std::min<int64_t>(left, kSliceMs)));
                if (r > 0) {
                    return true;
                }
                if (r < 0 && errno != EINTR) {
                    return false;
                }
            }
        }
        Impl& g_;
        Conn& c_;
        mutable std::string pending_; // written, not yet sent
    };

    void serve(ConnPtr c) {
        tlsServing = c.get();
        if (c->work == Conn::Work::Upload) {
            // Its body is read from here on, however long it waited for a worker: the request's
            // time again, and a second for each MiB it declares.
            c->deadline =
                Clock::now() + seconds(o.requestSeconds) +
                std::chrono::seconds(int64_t(std::min<uint64_t>(c->bodyBytes >> 20, 3600)));
        }
        bool closed = false;
        const bool last = ++c->served >= kRequestsPerConnection || stopping;
        bool ok = false;
        {
            ConnStream strm(*this, *c);
            ok = gate.process_request(strm, last, closed, nullptr);
            ok = strm.flush() && ok;
        }
        tlsServing = nullptr;
        bool gone = false;
        {
            std::lock_guard flagsLock(c->flagsMu);
            gone = c->gone;
            c->flags.clear();
        }
        std::lock_guard lock(mu);
        std::erase(serving, c);
        // Not read to its end (answered on its headers, or a body cut short): what follows is
        // no request of its own.
        const bool unread = c->consumed != c->requestBytes;
        if (!ok || closed || last || stopping || gone || unread) {
            finishLocked(c);
            return;
        }
        c->buf.erase(0, c->pos);
        c->pos = 0;
        c->continued = false;
        c->started = !c->buf.empty();
        c->deadline = Clock::now() + seconds(c->started ? o.requestSeconds : o.idleSeconds);
        reading.push_back(c);
        take(c); // a request sent behind the last one may be whole already
        poke();
    }

    void shutdown() {
        stoppedAt = Clock::now().time_since_epoch().count();
        if (stopping.exchange(true)) {
            return;
        }
        poke();
        if (poller.joinable()) {
            poller.join();
        }
        for (Pool* p : {&light, &renders, &uploads}) {
            for (const ConnPtr& c : p->stop()) {
                refuse(c->fd, 503, "Service Unavailable", "the preview is stopping");
                finish(c);
            }
        }
        std::lock_guard lock(mu);
        for (const ConnPtr& c : reading) {
            finishLocked(c);
        }
        reading.clear();
        serving.clear();
    }
};

Gate::Gate(GateOptions options) : impl_(std::make_unique<Impl>(*this, options)) {
    new_task_queue = [] { return new InlineQueue; };
    // What the answers' Keep-Alive header says: this loop's own rules.
    set_keep_alive_max_count(kRequestsPerConnection);
    set_keep_alive_timeout(time_t(options.idleSeconds));
}

Gate::~Gate() {
    shutdown();
    for (int fd : impl_->wake) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

void Gate::widenBacklog() {
    const socket_t sock = svr_sock_;
    if (sock != INVALID_SOCKET) {
        ::listen(sock, SOMAXCONN);
    }
}

void Gate::shutdown() {
    impl_->shutdown();
}

bool Gate::process_and_close_socket(socket_t sock) {
    impl_->accept(sock);
    return true;
}

void Gate::raiseOnHangup(const std::shared_ptr<std::atomic<bool>>& flag) {
    Conn* c = tlsServing;
    if (c == nullptr) {
        return;
    }
    std::lock_guard lock(c->flagsMu);
    if (c->gone) {
        flag->store(true);
    } else {
        c->flags.push_back(flag);
    }
}

} // namespace obs::preview

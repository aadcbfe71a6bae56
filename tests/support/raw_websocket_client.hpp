// A WebSocket client on a blocking socket that speaks just enough of the protocol to watch the scene
// server from outside: text frames out (masked with a zero key, which leaves the payload as it is),
// frames or whole messages in. Header-only, so that the scene server's tests and its benchmark
// share it without either compiling a WebSocket library.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace tarvelkin::test_support {

struct RawWebSocketOptions {
    bool no_delay = false;        // the client's own Nagle's algorithm off
    int receive_timeout_s = 0;    // 0: a read waits as long as it takes
};

class RawWebSocketClient {
public:
    struct Frame {
        bool fin;
        unsigned opcode;
        std::string payload;
    };

    explicit RawWebSocketClient(int port, RawWebSocketOptions options = {}) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd_ < 0) throw std::runtime_error("socket failed");
        if (options.receive_timeout_s > 0) {
            timeval tv{options.receive_timeout_s, 0};
            setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        }
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd_);
            throw std::runtime_error("connect failed");
        }
        if (options.no_delay) {
            const int one = 1;
            setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        }
        write_all("GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                  "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                  "Sec-WebSocket-Version: 13\r\n\r\n");
        std::size_t end;
        while ((end = in_.find("\r\n\r\n")) == std::string::npos) fill();
        if (in_.compare(0, 12, "HTTP/1.1 101") != 0) {
            ::close(fd_);
            throw std::runtime_error("upgrade refused: " + in_.substr(0, end));
        }
        in_.erase(0, end + 4);
    }
    ~RawWebSocketClient() { ::close(fd_); }
    RawWebSocketClient(const RawWebSocketClient&) = delete;
    RawWebSocketClient& operator=(const RawWebSocketClient&) = delete;

    int fd() const { return fd_; }
    int local_port() const {
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        return ntohs(addr.sin_port);
    }

    static std::string frame(const std::string& text) {
        std::string out(1, '\x81');
        const std::size_t n = text.size();
        if (n < 126) {
            out += static_cast<char>(0x80 | n);
        } else {
            out += static_cast<char>(0x80 | 126);
            out += static_cast<char>((n >> 8) & 0xff);
            out += static_cast<char>(n & 0xff);
        }
        out.append(4, '\0');
        return out + text;
    }
    void write_all(const std::string& bytes) {
        for (std::size_t done = 0; done < bytes.size();) {
            const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("send failed");
            done += static_cast<std::size_t>(n);
        }
    }

    Frame read_frame() {
        while (in_.size() < 2) fill();
        const auto b0 = static_cast<unsigned char>(in_[0]);
        std::size_t len = static_cast<unsigned char>(in_[1]) & 0x7f, head = 2;
        if (len == 126) head = 4;
        if (len == 127) head = 10;
        while (in_.size() < head) fill();
        if (len >= 126) {
            len = 0;
            for (std::size_t i = 2; i < head; ++i) len = (len << 8) | static_cast<unsigned char>(in_[i]);
        }
        while (in_.size() < head + len) fill();
        Frame f{(b0 & 0x80) != 0, b0 & 0x0fu, in_.substr(head, len)};
        in_.erase(0, head + len);
        return f;
    }
    // The next data frame that holds `fragment`.
    Frame read_frame_with(const std::string& fragment) {
        for (;;) {
            Frame f = read_frame();
            if (f.opcode < 8 && f.payload.find(fragment) != std::string::npos) return f;
        }
    }
    // The next text message, its fragments joined, control frames skipped.
    std::string read_message() {
        std::string message;
        for (;;) {
            const Frame f = read_frame();
            if (f.opcode >= 8) continue;
            message += f.payload;
            if (f.fin) return message;
        }
    }

private:
    void fill() {
        char buf[65536];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) throw std::runtime_error("connection closed");
        in_.append(buf, static_cast<std::size_t>(n));
    }

    int fd_ = -1;
    std::string in_;
};

}  // namespace tarvelkin::test_support

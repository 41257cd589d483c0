// A share of a page whose images come slowly, one a second, from a server of this test:
// `vellora share --progress` tells each fetch as it starts and as it ends, in order, and
// then the sheet that opened with every image.

#include "tests/support/RoadDevice.h"
#include "tests/support/RoadSite.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using vellora::test::pngBytes;
using vellora::test::RoadDevice;
using vellora::test::RoadSite;

// Answers every request on 127.0.0.1 with `body` as image/png, a second after it came, then
// closes the connection. Stops when destroyed.
class SlowImageServer {
public:
    explicit SlowImageServer(std::string body)
        : m_body(std::move(body))
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), length);
        ::listen(m_fd, 8);
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    ~SlowImageServer()
    {
        m_stopping = true;
        ::shutdown(m_fd, SHUT_RDWR);
        ::close(m_fd);
        m_thread.join();
    }
    std::string url(const std::string& path) const
    {
        return "http://127.0.0.1:" + std::to_string(m_port) + path;
    }

private:
    void serve()
    {
        while (!m_stopping) {
            int client = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                return;
            std::string request;
            char buffer[1024];
            while (request.find("\r\n\r\n") == std::string::npos) {
                ssize_t count = ::read(client, buffer, sizeof buffer);
                if (count <= 0)
                    break;
                request.append(buffer, std::size_t(count));
            }
            std::this_thread::sleep_for(std::chrono::seconds(1));
            std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nConnection: close\r\nContent-Length: "
                + std::to_string(m_body.size()) + "\r\n\r\n" + m_body;
            [[maybe_unused]] auto written = ::write(client, reply.data(), reply.size());
            ::close(client);
        }
    }

    std::string m_body;
    int m_fd = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stopping { false };
    std::thread m_thread;
};

TEST(CliSlowSite, EachSlowFetchIsToldInOrderThenTheSheet)
{
    RoadDevice device;
    RoadSite site;
    std::string image = pngBytes(2, 2, 10, 120, 200);
    SlowImageServer slow(image);
    std::string images;
    for (const char* name : { "/a.png", "/b.png", "/c.png" })
        images += "<img src=\"" + slow.url(name) + "\">";
    auto page = site.page("/slow.html", "<html><body><p>Slow tide</p>" + images + "</body></html>");

    std::vector<std::string> words = { "share", "Twitter", "--progress" };
    words.insert(words.end(), page.begin(), page.end());
    auto share = device.vellora(words);
    ASSERT_EQ(share.status, 0) << share.err;

    std::vector<std::string> lines;
    std::istringstream in(share.err);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    ASSERT_EQ(lines.size(), 7u) << share.err;
    const std::vector<std::string> names = { "/a.png", "/b.png", "/c.png" };
    for (std::size_t i = 0; i < names.size(); ++i) {
        std::string prefix = "image " + std::to_string(i + 1) + ": ";
        EXPECT_EQ(lines[2 * i], prefix + "fetching " + slow.url(names[i]));
        EXPECT_TRUE(lines[2 * i + 1].starts_with(prefix + std::to_string(image.size()) + " bytes in "))
            << lines[2 * i + 1];
    }
    EXPECT_EQ(lines[6], "post sheet open: 9 characters, 1 link, 3 images");
}

} // namespace

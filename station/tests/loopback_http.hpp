/*
 * Opens a socket, sends the request in one piece, reads until the server closes, then cuts the
 * status and body out of the raw text. The call blocks until then and keeps no state between
 * requests.
 */
#pragma once
// One plain HTTP/1.1 request to a loopback port, for tests that talk to the
// station's own servers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace maelo::window_test {

struct HttpAnswer {
  // Stays 0 when the connection fails or the reply is too short to hold a status.
  int status = 0;
  std::string body;
};

// One plain HTTP/1.1 request to 127.0.0.1.
inline HttpAnswer http(std::uint16_t port, const std::string& method, const std::string& path, const std::string& body = "") {
  HttpAnswer answer;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return answer;
  }
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: application/json\r\n" +
                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  (void)!write(fd, req.data(), req.size());
  std::string raw;
  char buf[65536];
  // Connection: close in the request makes the server's close mark the end of the reply, so
  // Content-Length is not read.
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) raw.append(buf, static_cast<std::size_t>(n));
  close(fd);
  // In "HTTP/1.1 200 OK" the code starts at offset 9, after the eight-character version and a
  // space.
  if (raw.size() > 12) answer.status = std::atoi(raw.substr(9, 3).c_str());
  if (auto at = raw.find("\r\n\r\n"); at != std::string::npos) answer.body = raw.substr(at + 4);
  return answer;
}

}  // namespace maelo::window_test

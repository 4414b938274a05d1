#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zoravel::bench {

// A bare HTTP/1.1 service on 127.0.0.1 for timing uploads: it answers
// `GET /api/v1/distros` with an upload limit and `POST /api/v1/runs` with a
// created run, reading and discarding each request's Content-Length bytes
// with plain socket calls, so that its own cost stays small and fixed.
class UploadSink {
 public:
  explicit UploadSink(std::uint64_t upload_limit);
  UploadSink(const UploadSink&) = delete;
  UploadSink& operator=(const UploadSink&) = delete;
  ~UploadSink();

  // "http://127.0.0.1:PORT"; empty when the socket could not be set up.
  std::string url() const;
  // Body bytes of POST /api/v1/runs read so far.
  std::uint64_t uploaded() const { return uploaded_.load(); }

 private:
  void accept_loop();
  void serve(int fd);
  bool serve_request(int fd, std::vector<char>& buffer, std::string& pending);

  std::uint64_t upload_limit_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> uploaded_{0};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> connections_;
  std::vector<int> open_fds_;
};

}  // namespace zoravel::bench

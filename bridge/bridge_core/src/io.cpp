/*
 * Moves bytes through sockets, a read buffer and memory, and returns failures as IoResult values.
 * Readers may deliver less than asked, and 0 bytes means the end of the stream; read_exact loops
 * over such reads until its count is met.
 */
#include "bridge_core/io.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace bridge_core {

IoError IoError::from_errno(int err) {
  // A socket call that runs into its receive or send time-out fails with EAGAIN or EWOULDBLOCK.
  if (err == EAGAIN || err == EWOULDBLOCK || err == ETIMEDOUT) {
    return {IoErrorKind::TimedOut, std::strerror(err), err};
  }
  return {IoErrorKind::Os, std::strerror(err), err};
}

IoResult<void> read_exact(ByteReader& reader, uint8_t* buf, size_t len) {
  size_t done = 0;
  while (done < len) {
    IoResult<size_t> got = reader.read(buf + done, len - done);
    if (!got) return got.error();
    // An end partway through is an error too, even though `buf` already holds some bytes.
    if (got.value() == 0) return IoError::eof();
    done += got.value();
  }
  return {};
}

IoResult<size_t> SocketStream::read(uint8_t* buf, size_t len) {
  for (;;) {
    ssize_t n = ::recv(fd_, buf, len, 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    return IoError::from_errno(errno);
  }
}

IoResult<void> SocketStream::write_all(const uint8_t* buf, size_t len) {
  size_t done = 0;
  while (done < len) {
    // MSG_NOSIGNAL: a peer that went away is a write error, not a process kill.
    ssize_t n = ::send(fd_, buf + done, len - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoError::from_errno(errno);
    }
    if (n == 0) return IoError{IoErrorKind::Os, "failed to write whole buffer", 0};
    done += static_cast<size_t>(n);
  }
  return {};
}

BufferedReader::BufferedReader(ByteReader& source, size_t capacity) : source_(&source), buf_(capacity) {}

IoResult<size_t> BufferedReader::read(uint8_t* buf, size_t len) {
  if (len == 0) return size_t{0};
  if (pos_ == end_) {
    // A request at least as large as the buffer skips the extra copy. This is done only when
    // nothing is buffered, or bytes would arrive out of order.
    if (len >= buf_.size()) return source_->read(buf, len);
    IoResult<size_t> got = source_->read(buf_.data(), buf_.size());
    // The positions stay equal here, so the next call asks the source again.
    if (!got || got.value() == 0) return got;
    pos_ = 0;
    end_ = got.value();
  }
  const size_t n = std::min(len, end_ - pos_);
  std::memcpy(buf, buf_.data() + pos_, n);
  pos_ += n;
  return n;
}

IoResult<size_t> MemoryReader::read(uint8_t* buf, size_t len) {
  size_t n = std::min(len, len_ - pos_);
  if (n > 0) std::memcpy(buf, data_ + pos_, n);
  pos_ += n;
  return n;
}

IoResult<void> MemoryWriter::write_all(const uint8_t* buf, size_t len) {
  bytes.append(reinterpret_cast<const char*>(buf), len);
  ++writes;
  return {};
}

}  // namespace bridge_core

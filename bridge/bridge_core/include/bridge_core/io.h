// Byte sources and sinks for frames, and the error value every I/O path returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace bridge_core {

enum class IoErrorKind {
  InvalidData,    // a frame over its cap, a body that does not decode
  UnexpectedEof,  // the stream ended before a whole header or body arrived
  TimedOut,       // a socket time-out, or the hello deadline
  Os,             // any other system error; `os_error` holds errno
};

struct IoError {
  IoErrorKind kind = IoErrorKind::Os;
  std::string message;
  int os_error = 0;

  static IoError invalid_data(std::string message) { return {IoErrorKind::InvalidData, std::move(message), 0}; }
  static IoError eof() { return {IoErrorKind::UnexpectedEof, "failed to fill whole buffer", 0}; }
  static IoError timed_out(std::string message) { return {IoErrorKind::TimedOut, std::move(message), 0}; }
  static IoError from_errno(int err);
};

// A value or an IoError.
template <class T>
class IoResult {
 public:
  IoResult(T value) : v_(std::move(value)) {}
  IoResult(IoError error) : v_(std::move(error)) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  T* operator->() { return &value(); }
  const IoError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, IoError> v_;
};

template <>
class IoResult<void> {
 public:
  IoResult() = default;
  IoResult(IoError error) : ok_(false), error_(std::move(error)) {}
  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const IoError& error() const { return error_; }

 private:
  bool ok_ = true;
  IoError error_;
};

// Anything frames can be read from. read() returns the number of bytes read
// (at least 1), 0 at end of stream, or an error.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual IoResult<size_t> read(uint8_t* buf, size_t len) = 0;
};

// Anything frames can be written to, all bytes or an error.
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  virtual IoResult<void> write_all(const uint8_t* buf, size_t len) = 0;
};

// Reads exactly `len` bytes; fewer before end of stream is UnexpectedEof.
IoResult<void> read_exact(ByteReader& reader, uint8_t* buf, size_t len);

// A connected stream socket. Sends never raise SIGPIPE (MSG_NOSIGNAL), reads
// that hit SO_RCVTIMEO report TimedOut. Does not own the descriptor.
class SocketStream : public ByteReader, public ByteWriter {
 public:
  explicit SocketStream(int fd) : fd_(fd) {}
  IoResult<size_t> read(uint8_t* buf, size_t len) override;
  IoResult<void> write_all(const uint8_t* buf, size_t len) override;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Reads its source in pieces of up to `capacity` bytes and hands them out as
// asked, so a frame that arrived whole costs one receive call however its
// header and body are read. A read at least as large as the capacity, with
// nothing buffered, goes straight to the source.
class BufferedReader : public ByteReader {
 public:
  static constexpr size_t kDefaultCapacity = 16 * 1024;

  explicit BufferedReader(ByteReader& source, size_t capacity = kDefaultCapacity);
  // Reads from now on come from `source`; bytes already buffered come first.
  void set_source(ByteReader& source) { source_ = &source; }
  IoResult<size_t> read(uint8_t* buf, size_t len) override;
  size_t buffered() const { return end_ - pos_; }

 private:
  ByteReader* source_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
};

// Reads bytes from memory; used by tests and the fuzzer.
class MemoryReader : public ByteReader {
 public:
  MemoryReader(const uint8_t* data, size_t len) : data_(data), len_(len) {}
  IoResult<size_t> read(uint8_t* buf, size_t len) override;

 private:
  const uint8_t* data_;
  size_t len_;
  size_t pos_ = 0;
};

// Collects written bytes in memory.
class MemoryWriter : public ByteWriter {
 public:
  IoResult<void> write_all(const uint8_t* buf, size_t len) override;
  std::string bytes;
  size_t writes = 0;
};

}  // namespace bridge_core

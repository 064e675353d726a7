// Streaming gzip decoding (RFC 1952) of an answer body, in bounded pieces so that a
// small, highly compressed input never becomes one large buffer.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace orvane {

class GzipDecoder {
 public:
  enum class Status {
    output,     // `out` holds decoded bytes
    needInput,  // every byte fed so far is decoded
    error,      // the input is not gzip, or is corrupt
  };

  GzipDecoder();
  ~GzipDecoder();
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  // Adds encoded bytes; call next() until it asks for more.
  void feed(std::string_view input);
  // Decodes up to `maxOut` bytes into `out` (replacing its contents).
  Status next(std::string& out, std::size_t maxOut = 64 * 1024);
  // At the end of the encoded body: whether it ended cleanly (every member complete, or
  // no byte at all).
  bool complete() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace orvane

#include "client/gzip_decoder.h"

#include <zlib.h>

#include <cstring>
#include <string_view>

namespace orvane {

struct GzipDecoder::State {
  z_stream z{};
  bool initialised = false;
  bool failed = false;
  bool memberEnded = false;  // the last member's trailer was read
  bool sawInput = false;
  std::string pending;  // fed bytes not yet consumed
  std::size_t offset = 0;
};

GzipDecoder::GzipDecoder() : state_(std::make_unique<State>()) {
  // 16 + MAX_WBITS: a gzip wrapper, not zlib or raw deflate.
  state_->initialised = inflateInit2(&state_->z, 16 + MAX_WBITS) == Z_OK;
  state_->failed = !state_->initialised;
}

GzipDecoder::~GzipDecoder() {
  if (state_->initialised) inflateEnd(&state_->z);
}

void GzipDecoder::feed(std::string_view input) {
  if (input.empty()) return;
  State& s = *state_;
  s.sawInput = true;
  if (s.offset == s.pending.size()) {
    s.pending.assign(input.data(), input.size());
    s.offset = 0;
  } else {
    s.pending.append(input.data(), input.size());
  }
}

GzipDecoder::Status GzipDecoder::next(std::string& out, std::size_t maxOut) {
  State& s = *state_;
  out.clear();
  // Loops while input is consumed without output (a header, an empty member).
  while (true) {
    if (s.failed) return Status::error;
    if (s.offset == s.pending.size()) return Status::needInput;
    if (s.memberEnded) {
      // Another member follows (RFC 1952 2.2: a file is a series of members).
      if (inflateReset(&s.z) != Z_OK) {
        s.failed = true;
        return Status::error;
      }
      s.memberEnded = false;
    }
    out.resize(maxOut);
    s.z.next_in = reinterpret_cast<Bytef*>(s.pending.data() + s.offset);
    s.z.avail_in = static_cast<uInt>(s.pending.size() - s.offset);
    s.z.next_out = reinterpret_cast<Bytef*>(out.data());
    s.z.avail_out = static_cast<uInt>(maxOut);
    int rc = inflate(&s.z, Z_NO_FLUSH);
    s.offset = s.pending.size() - s.z.avail_in;
    out.resize(maxOut - s.z.avail_out);
    if (rc == Z_STREAM_END) {
      s.memberEnded = true;
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      s.failed = true;
      out.clear();
      return Status::error;
    }
    if (!out.empty()) return Status::output;
  }
}

bool GzipDecoder::complete() const {
  const State& s = *state_;
  return !s.failed && s.offset == s.pending.size() && (s.memberEnded || !s.sawInput);
}

}  // namespace orvane

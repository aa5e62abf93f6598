#include "sfs/frame.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <string>

#include <zlib.h>
#include <zstd.h>

namespace ostvald::sfs {

using base::ByteView;
using base::Bytes;
using base::Error;
using base::ErrorKind;
using base::Result;
using base::Status;

Result<size_t> MemorySource::Read(std::span<uint8_t> out) {
  if (out.empty()) return 0;
  if (pos_ >= data_.size()) return std::unexpected(EndOfInput());
  size_t n = std::min(out.size(), data_.size() - pos_);
  std::memcpy(out.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

Error EndOfInput() { return Error("EOF", ErrorKind::kEndOfInput); }
Error UnexpectedEnd() { return Error("unexpected EOF", ErrorKind::kUnexpectedEnd); }
Error ClosedPipe() { return Error("read/write on closed pipe", ErrorKind::kClosedPipe); }

Error DeadConnError(Error cause) { return Error::Mark(ErrorKind::kDeadConnection, std::move(cause)); }

Error WrapIfClosed(Error err) {
  if (err.Is(ErrorKind::kEndOfInput) || err.Is(ErrorKind::kUnexpectedEnd) ||
      err.Is(ErrorKind::kClosedPipe)) {
    return DeadConnError(std::move(err));
  }
  return err;
}

Status WrapIfClosed(Status status) {
  if (status) return status;
  return std::unexpected(WrapIfClosed(std::move(status.error())));
}

namespace {

// Fills buf completely: an end of input before the first byte is EndOfInput(), after it
// UnexpectedEnd(). A source that returns zero bytes for a non-empty request has ended.
Status ReadFull(ByteSource& src, std::span<uint8_t> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    Result<size_t> n = src.Read(buf.subspan(done));
    if (!n || *n == 0) {
      Error err = n ? EndOfInput() : std::move(n.error());
      if (done > 0 && err.Is(ErrorKind::kEndOfInput)) err = UnexpectedEnd();
      return std::unexpected(std::move(err));
    }
    done += std::min(*n, buf.size() - done);
  }
  return {};
}

std::string LowerFirst(std::string s) {
  if (!s.empty()) s[0] = char(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// Output buffers start small and double, so a frame that claims a large size costs memory
// only as its output really grows; they never exceed kMaxFrameBytes + 1, which is enough to
// tell that the limit was passed.
constexpr size_t kFirstOutputChunk = 64 << 10;
constexpr size_t kOutputCap = size_t(kMaxFrameBytes) + 1;

size_t GrowOutput(Bytes& out) {
  size_t next = std::min(std::max(out.size() * 2, kFirstOutputChunk), kOutputCap);
  out.resize(next);
  return next;
}

// One decoder context for the whole process, limited to a 64 MiB window, reused under a
// lock: creating a context costs more than decoding a typical frame.
class ZstdDecoder {
 public:
  ZstdDecoder() : dctx_(ZSTD_createDCtx()) {
    // 2^26 bytes: the 64 MiB memory limit.
    if (dctx_ != nullptr) ZSTD_DCtx_setParameter(dctx_, ZSTD_d_windowLogMax, 26);
  }
  ~ZstdDecoder() { ZSTD_freeDCtx(dctx_); }
  ZstdDecoder(const ZstdDecoder&) = delete;
  ZstdDecoder& operator=(const ZstdDecoder&) = delete;

  Result<Bytes> Decode(ByteView in, uint32_t size_hint) {
    Bytes out;
    if (in.empty()) return out;
    std::lock_guard lock(mu_);
    if (dctx_ == nullptr) return base::Fail("zstd decode: cannot create decoder context");
    ZSTD_DCtx_reset(dctx_, ZSTD_reset_session_only);
    out.resize(std::clamp<size_t>(size_hint, 1, kFirstOutputChunk));
    ZSTD_inBuffer src{in.data(), in.size(), 0};
    size_t produced = 0;
    size_t pending = 0;
    for (;;) {
      if (produced == out.size()) {
        if (out.size() >= kOutputCap) break;
        GrowOutput(out);
      }
      ZSTD_outBuffer dst{out.data(), out.size(), produced};
      pending = ZSTD_decompressStream(dctx_, &dst, &src);
      if (ZSTD_isError(pending)) {
        return base::Fail("zstd decode: " + LowerFirst(ZSTD_getErrorName(pending)));
      }
      produced = dst.pos;
      if (src.pos < src.size) continue;
      // All input consumed: done when the last frame is complete, or when the decoder had
      // room left over and so has flushed all it can (a cut frame).
      if (pending == 0 || dst.pos < dst.size) break;
    }
    if (produced > kMaxFrameBytes) {
      return base::Failf("zstd decode: decompressed output exceeds {} bytes", kMaxFrameBytes);
    }
    if (pending != 0) return base::Fail("zstd decode: unexpected end of compressed data");
    out.resize(produced);
    return out;
  }

 private:
  std::mutex mu_;
  ZSTD_DCtx* dctx_;
};

ZstdDecoder& SharedZstdDecoder() {
  static ZstdDecoder decoder;
  return decoder;
}

// zlib stream header checks, done before inflating so that a body that is no zlib stream
// at all reads as such ("zlib reader: ...") rather than as damaged data.
Status CheckZlibHeader(ByteView in) {
  if (in.size() < 2) return base::Fail("unexpected EOF");
  uint8_t cmf = in[0];
  uint8_t flg = in[1];
  if ((cmf & 0x0F) != Z_DEFLATED || (cmf >> 4) > 7 || ((cmf << 8) | flg) % 31 != 0) {
    return base::Fail("invalid header");
  }
  if (flg & 0x20) {  // a preset dictionary, which frames never have
    if (in.size() < 6) return base::Fail("unexpected EOF");
    return base::Fail("invalid dictionary");
  }
  return {};
}

Result<Bytes> ZlibDecode(ByteView in) {
  if (Status st = CheckZlibHeader(in); !st) return base::WrapFail("zlib reader", st.error());
  z_stream zs{};
  if (int rc = inflateInit(&zs); rc != Z_OK) {
    return base::Fail(std::string("zlib reader: ") + (zs.msg ? zs.msg : "cannot initialise inflate"));
  }
  struct Closer {
    z_stream* zs;
    ~Closer() { inflateEnd(zs); }
  } closer{&zs};

  Bytes out;
  out.resize(std::min(std::max(in.size() * 4, kFirstOutputChunk), kOutputCap));
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = uInt(in.size());
  size_t produced = 0;
  for (;;) {
    if (produced == out.size()) {
      if (out.size() >= kOutputCap) {
        return base::Failf("zlib inflated output exceeds {} bytes", kMaxFrameBytes);
      }
      GrowOutput(out);
    }
    zs.next_out = out.data() + produced;
    zs.avail_out = uInt(out.size() - produced);
    int rc = inflate(&zs, Z_NO_FLUSH);
    produced = out.size() - zs.avail_out;
    if (rc == Z_STREAM_END) break;
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR && zs.avail_out == 0) continue;
    if (rc == Z_BUF_ERROR) return base::Fail("zlib inflate: unexpected EOF");
    if (rc == Z_NEED_DICT) return base::Fail("zlib inflate: invalid dictionary");
    if (rc == Z_MEM_ERROR) return base::Fail("zlib inflate: out of memory");
    return base::Fail(std::string("zlib inflate: ") + (zs.msg ? zs.msg : "invalid data"));
  }
  if (produced > kMaxFrameBytes) {
    return base::Failf("zlib inflated output exceeds {} bytes", kMaxFrameBytes);
  }
  out.resize(produced);
  return out;
}

void XorInPlace(std::span<uint8_t> data, uint32_t n) {
  const uint8_t key[4] = {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
  for (size_t i = 0; i < data.size(); ++i) data[i] ^= key[i & 3];
}

}  // namespace

Status ReadFrameField(ByteSource& src, std::span<uint8_t> buf) {
  Status st = ReadFull(src, buf);
  if (st) return st;
  Error err = std::move(st.error());
  if (err.Is(ErrorKind::kEndOfInput)) err = UnexpectedEnd();
  return std::unexpected(DeadConnError(std::move(err)));
}

Result<Bytes> ReadPacket(ByteSource& src) {
  uint8_t flags = 0;
  if (Status st = ReadFull(src, {&flags, 1}); !st) {
    return base::WrapFail("read header", WrapIfClosed(std::move(st.error())));
  }

  uint8_t field[4];
  if (flags & kFlagForwardSessionId) {
    if (Status st = ReadFrameField(src, {field, 2}); !st) {
      return base::WrapFail("read forward sid", std::move(st.error()));
    }
  }

  uint32_t length = 0;
  if (flags & kFlagBigLength) {
    if (Status st = ReadFrameField(src, {field, 4}); !st) {
      return base::WrapFail("read big length", std::move(st.error()));
    }
    length = base::LoadBe32(field);
  } else {
    if (Status st = ReadFrameField(src, {field, 2}); !st) {
      return base::WrapFail("read length", std::move(st.error()));
    }
    length = base::LoadBe16(field);
  }
  if (length > kMaxFrameBytes) {
    return std::unexpected(DeadConnError(
        Error(fmt::format("frame body too large: {} bytes (max {})", length, kMaxFrameBytes))));
  }

  const bool compressed = flags & kFlagCompressed;
  const bool zstd = compressed && (flags & kFlagZstd);
  uint32_t uncompressed_length = 0;
  if (zstd) {
    if (Status st = ReadFrameField(src, {field, 4}); !st) {
      return base::WrapFail("read uncompressed length", std::move(st.error()));
    }
    uncompressed_length = base::LoadBe32(field);
    if (uncompressed_length > kMaxFrameBytes) {
      return std::unexpected(DeadConnError(Error(fmt::format(
          "uncompressed length too large: {} bytes (max {})", uncompressed_length, kMaxFrameBytes))));
    }
  }

  // A body longer than what a source holds fails just as reading it would, but without
  // allocating up to 64 MiB first.
  if (std::optional<size_t> left = src.Available(); left && *left < length) {
    src.Skip(*left);
    return base::WrapFail(fmt::format("read body ({} bytes)", length), DeadConnError(UnexpectedEnd()));
  }
  Bytes body(length);
  if (Status st = ReadFrameField(src, body); !st) {
    return base::WrapFail(fmt::format("read body ({} bytes)", length), std::move(st.error()));
  }
  if (flags & kFlagMasked) XorInPlace(body, length);
  if (!compressed) return body;
  if (zstd) return SharedZstdDecoder().Decode(body, uncompressed_length);
  return ZlibDecode(body);
}

Bytes XorCrypt(ByteView data, uint32_t n) {
  Bytes out(data.begin(), data.end());
  XorInPlace(out, n);
  return out;
}

}  // namespace ostvald::sfs

// The SFS frame layer: a stream is a plain sequence of frames, each a flag byte, optional
// fields chosen by the flags, a length and a body. ReadPacket reads one frame and returns
// its body unmasked and decompressed; the body is then an encoded object (object.h).
//
// Error model: every error that means "stop reading this stream" is marked
// ErrorKind::kDeadConnection. A stream that ends cleanly between two frames gives an error
// for which Is(ErrorKind::kEndOfInput) holds; a stream cut inside a frame gives one for
// which Is(ErrorKind::kUnexpectedEnd) holds.
#pragma once

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>

#include "base/bytes.h"
#include "base/error.h"

namespace ostvald::sfs {

// Limit for the body length, the declared uncompressed length and decompressed output.
inline constexpr uint32_t kMaxFrameBytes = 64u << 20;  // 67108864

// Flag bits of the frame header.
inline constexpr uint8_t kFlagForwardSessionId = 0x04;
inline constexpr uint8_t kFlagBigLength = 0x08;
inline constexpr uint8_t kFlagZstd = 0x10;  // only together with kFlagCompressed
inline constexpr uint8_t kFlagCompressed = 0x20;
inline constexpr uint8_t kFlagMasked = 0x40;

// A source of bytes frames are read from.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to out.size() bytes into out and returns how many were read (at least one
  // when out is not empty), or an error. The end of the source is the EndOfInput() error.
  virtual base::Result<size_t> Read(std::span<uint8_t> out) = 0;
  // How many bytes are left, when the source knows it. A frame that claims more than is
  // left then fails without allocating its body first.
  virtual std::optional<size_t> Available() const { return std::nullopt; }
  // Skips up to n bytes; used only when Available() is known.
  virtual void Skip(size_t n) { (void)n; }
};

// A source over bytes held in memory (the caller keeps them alive).
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(base::ByteView data) : data_(data) {}
  base::Result<size_t> Read(std::span<uint8_t> out) override;
  std::optional<size_t> Available() const override { return Remaining(); }
  void Skip(size_t n) override { pos_ += std::min(n, Remaining()); }

  size_t Position() const { return pos_; }
  size_t Remaining() const { return data_.size() - pos_; }

 private:
  base::ByteView data_;
  size_t pos_ = 0;
};

// The errors a byte source reports; their texts appear inside frame errors.
base::Error EndOfInput();     // "EOF"
base::Error UnexpectedEnd();  // "unexpected EOF"
base::Error ClosedPipe();     // "read/write on closed pipe"

// Marks `cause` as the end of an SFS stream (finished or broken); the text stays the
// cause's own text.
base::Error DeadConnError(base::Error cause);
inline bool IsDeadConn(const base::Error& err) {
  return err.Is(base::ErrorKind::kDeadConnection);
}

// An end of input, an unexpected end of input or a closed pipe becomes a DeadConnError;
// any other error is returned unchanged, and success stays success.
base::Error WrapIfClosed(base::Error err);
base::Status WrapIfClosed(base::Status status);

// Fills `buf` completely from `src`. Any failure is a DeadConnError around the read error,
// where an end of input counts as an unexpected end of input.
base::Status ReadFrameField(ByteSource& src, std::span<uint8_t> buf);

// Reads one frame from `src` and returns its decoded body. After an error the position in
// `src` is wherever the failing read left it; callers stop reading that stream.
base::Result<base::Bytes> ReadPacket(ByteSource& src);

// Masking of a frame body: out[i] = data[i] XOR key[i % 4], where the key is the frame's
// 32-bit body length `n` in little-endian byte order. The operation is its own inverse.
base::Bytes XorCrypt(base::ByteView data, uint32_t n);

}  // namespace ostvald::sfs

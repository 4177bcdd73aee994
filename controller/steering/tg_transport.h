// Telegram's obfuscated MTProto transport: the 64-byte init block with the
// keys of two AES-256-CTR streams, decoding a client's block (with or without
// a proxy secret), making a fresh block towards Telegram, and splitting the
// decrypted client stream into whole transport frames. No input or output.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelk {

using tgBytes32 = std::array<uint8_t, 32>;
using tgBytes16 = std::array<uint8_t, 16>;
using tgBytes48 = std::array<uint8_t, 48>;
using tgBytes64 = std::array<uint8_t, 64>;
using tgTag = std::array<uint8_t, 4>;

// An AES-256-CTR key stream; one per direction, used by one task at a time.
class tgStream {
 public:
  tgStream() = default;
  tgStream(const tgBytes32& key, const tgBytes16& counter);
  ~tgStream();
  tgStream(tgStream&& o) noexcept;
  tgStream& operator=(tgStream&& o) noexcept;
  tgStream(const tgStream&) = delete;
  tgStream& operator=(const tgStream&) = delete;

  bool valid() const { return ctx_ != nullptr; }
  // XORs n bytes with the next n bytes of the key stream, in place.
  void apply(uint8_t* data, size_t n);
  void apply(char* data, size_t n) { apply(reinterpret_cast<uint8_t*>(data), n); }

 private:
  EVP_CIPHER_CTX* ctx_ = nullptr;
};

inline constexpr tgTag kTgAbridged = {0xef, 0xef, 0xef, 0xef};
inline constexpr tgTag kTgIntermediate = {0xee, 0xee, 0xee, 0xee};
inline constexpr tgTag kTgPadded = {0xdd, 0xdd, 0xdd, 0xdd};

// One client connection's transport state.
struct tgClient {
  int dc = 0;          // DC number, made positive
  bool media = false;  // the block asked for the DC's media variant
  tgTag tag{};
  tgStream dec;        // decrypts bytes from the client (already past the block)
  tgStream enc;        // encrypts bytes to the client
};

// Key for a stream: the key material itself without a secret, else
// SHA-256(key material || secret).
tgBytes32 tgKey(const uint8_t* keyMaterial, std::string_view secret);
tgStream tgCTR(const tgBytes32& key, const tgBytes16& counter);
tgBytes48 tgReverse(const uint8_t* in48);

// Decodes a client's init block; nullopt when it is not 64 bytes or its tag
// is not one of the three transport tags (for example a wrong secret).
std::optional<tgClient> tgParseInit(std::string_view block, std::string_view secret);

struct tgRelay {
  tgBytes64 block{};  // to send to Telegram
  tgStream enc;       // encrypts bytes to Telegram (already past the block)
  tgStream dec;       // decrypts bytes from Telegram
};
// A fresh init block towards Telegram for a DC, media flag and tag.
tgRelay tgRelayInit(int dc, bool media, const tgTag& tag);

// A piece of bytes handed out by the splitter: either part of the caller's
// own buffer or the splitter's, which the caller may change in place (the
// relay encrypts each frame where it lies). Valid until the next push.
struct tgChunk {
  char* p = nullptr;
  size_t n = 0;
  char* data() const { return p; }
  size_t size() const { return n; }
  operator std::string_view() const { return {p, n}; }
  friend bool operator==(const tgChunk& a, std::string_view b) { return std::string_view(a) == b; }
};

// Splits decrypted client bytes into whole transport frames; once a frame
// header is invalid the rest of the connection passes as raw chunks. Frames
// that lie whole in the pushed bytes are handed out where they lie; only a
// frame cut by the end of a read is gathered in the splitter, so the bytes
// are copied at most once and no frame costs an allocation of its own.
class tgSplitter {
 public:
  explicit tgSplitter(const tgTag& tag) : tag_(tag) {}
  // The chunks in these bytes (which the chunks may point into).
  const std::vector<tgChunk>& push(char* data, size_t n);
  // Length of the first complete frame in the pending bytes (header
  // included), -1 when more bytes are needed, 0 when the header is invalid.
  long next() const;
  bool raw() const { return raw_; }

 private:
  tgTag tag_;
  std::string pending_;    // the start of a frame cut by the end of a read
  std::string assembled_;  // a frame completed from pending_, handed out
  bool raw_ = false;
  std::vector<tgChunk> chunks_;
};

}  // namespace zelk

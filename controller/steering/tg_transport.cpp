/*
 * Sets up the AES-256-CTR streams for both legs of a relayed connection from their 64-byte init
 * blocks, and cuts decrypted client bytes into frames. tgParseInit turns the client's block into a
 * tgClient, whose DC, media flag and tag are what tgRelayInit takes to build the block for the
 * other leg; the same tag tells tgSplitter which header format to read. The streams are stateful,
 * so bytes must pass through each one once and in order: a skipped or repeated byte garbles
 * everything after it. The stream that covers an init block starts 64 bytes in, the one for the
 * opposite direction at zero.
 */
#include "controller/steering/tg_transport.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

namespace zelk {

tgStream::tgStream(const tgBytes32& key, const tgBytes16& counter) {
  ctx_ = EVP_CIPHER_CTX_new();
  // CTR mode only XORs a key stream, so an encrypting context serves for decryption too. A failed
  // init leaves ctx_ null, which valid() reports.
  if (ctx_ && EVP_EncryptInit_ex(ctx_, EVP_aes_256_ctr(), nullptr, key.data(), counter.data()) != 1) {
    EVP_CIPHER_CTX_free(ctx_);
    ctx_ = nullptr;
  }
}

tgStream::~tgStream() {
  if (ctx_) EVP_CIPHER_CTX_free(ctx_);
}

// The source must give up its pointer, or both destructors would free the same context.
tgStream::tgStream(tgStream&& o) noexcept : ctx_(o.ctx_) { o.ctx_ = nullptr; }

tgStream& tgStream::operator=(tgStream&& o) noexcept {
  if (this != &o) {
    if (ctx_) EVP_CIPHER_CTX_free(ctx_);
    ctx_ = o.ctx_;
    o.ctx_ = nullptr;
  }
  return *this;
}

void tgStream::apply(uint8_t* data, size_t n) {
  if (!ctx_) return;
  while (n > 0) {
    // EVP_EncryptUpdate takes an int length, so longer input goes in pieces of at most 2^30 bytes.
    // The context keeps its place in the key stream between calls, even inside a 16-byte block.
    int chunk = static_cast<int>(std::min<size_t>(n, 1u << 30));
    int outl = 0;
    EVP_EncryptUpdate(ctx_, data, &outl, data, chunk);
    data += chunk;
    n -= static_cast<size_t>(chunk);
  }
}

tgBytes32 tgKey(const uint8_t* keyMaterial, std::string_view secret) {
  tgBytes32 out{};
  if (secret.empty()) {
    std::memcpy(out.data(), keyMaterial, 32);
    return out;
  }
  std::string buf(reinterpret_cast<const char*>(keyMaterial), 32);
  buf.append(secret);
  unsigned int len = 0;
  EVP_Digest(buf.data(), buf.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

tgStream tgCTR(const tgBytes32& key, const tgBytes16& counter) { return tgStream(key, counter); }

// Reverses key and counter as one run, not each apart: in48[47] becomes key byte 0 and in48[0] the
// last counter byte.
tgBytes48 tgReverse(const uint8_t* in48) {
  tgBytes48 out{};
  std::reverse_copy(in48, in48 + 48, out.begin());
  return out;
}

namespace {

bool knownTag(const uint8_t* t) {
  tgTag tag{t[0], t[1], t[2], t[3]};
  return tag == kTgAbridged || tag == kTgIntermediate || tag == kTgPadded;
}

tgBytes16 counterAt(const uint8_t* p) {
  tgBytes16 c{};
  std::memcpy(c.data(), p, 16);
  return c;
}

}  // namespace

std::optional<tgClient> tgParseInit(std::string_view block, std::string_view secret) {
  if (block.size() != 64) return std::nullopt;
  const auto* raw = reinterpret_cast<const uint8_t*>(block.data());
  tgClient c;
  // Block layout: key material at 8 to 39, counter at 40 to 55, tag at 56 to 59, DC at 60 and 61.
  // Key and counter are read as received, before any decryption.
  c.dec = tgCTR(tgKey(raw + 8, secret), counterAt(raw + 40));
  uint8_t plain[64];
  std::memcpy(plain, raw, 64);
  // Only the last 8 plaintext bytes matter, but the whole block must go through to leave the
  // stream where the client's next byte begins.
  c.dec.apply(plain, 64);
  // A wrong secret yields effectively random bytes here, which match one of the three tags about 3
  // times in 2^32.
  if (!knownTag(plain + 56)) return std::nullopt;
  std::memcpy(c.tag.data(), plain + 56, 4);
  tgBytes48 rev = tgReverse(raw + 8);
  c.enc = tgCTR(tgKey(rev.data(), secret), counterAt(rev.data() + 32));
  // The DC is a signed little-endian 16-bit value whose sign carries the media flag: bytes fe ff
  // give -2, so media is true and dc is 2.
  int16_t dc = static_cast<int16_t>(static_cast<uint16_t>(plain[60]) | (static_cast<uint16_t>(plain[61]) << 8));
  if (dc < 0) {
    c.media = true;
    c.dc = -static_cast<int>(dc);
  } else {
    c.dc = dc;
  }
  return c;
}

tgRelay tgRelayInit(int dc, bool media, const tgTag& tag) {
  tgRelay r;
  uint8_t* b = r.block.data();
  // Draws again while the opening bytes would read as something else, such as an HTTP verb, a TLS
  // record or a plain transport tag, or while bytes 4 to 7 are all zero.
  for (;;) {
    RAND_bytes(b, 64);
    if (b[0] == 0xef) continue;
    if (std::memcmp(b, "HEAD", 4) == 0 || std::memcmp(b, "POST", 4) == 0 || std::memcmp(b, "GET ", 4) == 0)
      continue;
    static const uint8_t ee[4] = {0xee, 0xee, 0xee, 0xee}, dd[4] = {0xdd, 0xdd, 0xdd, 0xdd},
                         tls[4] = {0x16, 0x03, 0x01, 0x02};
    if (std::memcmp(b, ee, 4) == 0 || std::memcmp(b, dd, 4) == 0 || std::memcmp(b, tls, 4) == 0) continue;
    if (b[4] == 0 && b[5] == 0 && b[6] == 0 && b[7] == 0) continue;
    break;
  }
  // Tag and DC are written before encryption. Bytes 8 to 55 stay as drawn, because both streams'
  // keys and counters come from them.
  std::memcpy(b + 56, tag.data(), 4);
  int16_t field = static_cast<int16_t>(media ? -dc : dc);
  b[60] = static_cast<uint8_t>(static_cast<uint16_t>(field) & 0xff);
  b[61] = static_cast<uint8_t>(static_cast<uint16_t>(field) >> 8);
  tgBytes32 key{};
  std::memcpy(key.data(), b + 8, 32);
  r.enc = tgCTR(key, counterAt(b + 40));
  uint8_t enc[64];
  std::memcpy(enc, b, 64);
  // Encrypts a copy of all 64 bytes to move the stream past the block, but only the last 8 are
  // copied back: the receiver needs the first 56 as they are to derive the same key.
  r.enc.apply(enc, 64);
  std::memcpy(b + 56, enc + 56, 8);
  tgBytes48 rev = tgReverse(b + 8);
  tgBytes32 dkey{};
  std::memcpy(dkey.data(), rev.data(), 32);
  r.dec = tgCTR(dkey, counterAt(rev.data() + 32));
  return r;
}

namespace {

// Header and payload length of the frame at p, when enough of its header
// has arrived; false when more header bytes are needed.
bool frameHead(const tgTag& tag, const uint8_t* p, size_t have, size_t& header, uint64_t& length) {
  if (tag == kTgAbridged) {
    if (have < 1) return false;
    // The abridged length counts 4-byte words and the top bit is ignored: 05 means 20 bytes. The
    // value 7f says that a 3-byte little-endian count follows, so 7f 00 01 00 means 256 words, or
    // 1024 bytes.
    uint8_t l = p[0] & 0x7f;
    if (l != 0x7f) {
      header = 1;
      length = static_cast<uint64_t>(l) * 4;
      return true;
    }
    if (have < 4) return false;
    header = 4;
    length = (static_cast<uint64_t>(p[1]) | (static_cast<uint64_t>(p[2]) << 8) |
              (static_cast<uint64_t>(p[3]) << 16)) * 4;
    return true;
  }
  if (have < 4) return false;
  header = 4;
  // The other two tags share a 4-byte little-endian header that counts bytes, with its top bit
  // masked off.
  length = (static_cast<uint64_t>(p[0]) | (static_cast<uint64_t>(p[1]) << 8) |
            (static_cast<uint64_t>(p[2]) << 16) | (static_cast<uint64_t>(p[3] & 0x7f) << 24));
  return true;
}

long frameLen(const tgTag& tag, const char* data, size_t have) {
  size_t header = 0;
  uint64_t length = 0;
  if (!frameHead(tag, reinterpret_cast<const uint8_t*>(data), have, header, length)) return -1;
  // Checked before the payload has arrived, so a bad header is reported at once instead of waiting
  // for up to 2 GiB. Returning 0 is unambiguous, since a valid frame is longer than its header.
  if (length == 0 || length > 16777216) return 0;
  if (have < header + length) return -1;
  return static_cast<long>(header + length);
}

}  // namespace

long tgSplitter::next() const { return frameLen(tag_, pending_.data(), pending_.size()); }

const std::vector<tgChunk>& tgSplitter::push(char* data, size_t n) {
  chunks_.clear();
  if (raw_) {
    chunks_.push_back({data, n});
    return chunks_;
  }
  // A large frame gathered last time does not pin its memory.
  if (assembled_.capacity() > (1u << 16)) assembled_ = std::string();
  size_t pos = 0;
  if (!pending_.empty()) {
    // Complete the frame begun in an earlier read: first its header, then
    // exactly its remaining bytes.
    long len = next();
    while (len < 0 && pos < n) {
      size_t header = 0;
      uint64_t length = 0;
      // Without a complete header, pending_ holds fewer than 4 bytes, so the subtraction cannot
      // wrap; an abridged header gets here only in its 4-byte form. With 4 bytes pending and a
      // length of 100, want is 104 - 4 = 100, so no byte of the next frame is taken.
      size_t want = frameHead(tag_, reinterpret_cast<const uint8_t*>(pending_.data()), pending_.size(), header, length)
                        ? static_cast<size_t>(header + length - pending_.size())
                        : 4 - pending_.size();
      size_t take = std::min(want, n - pos);
      pending_.append(data + pos, take);
      pos += take;
      len = next();
    }
    if (len < 0) return chunks_;  // all of this read is still pending
    // The finished frame moves to assembled_ because pending_ may be refilled below while the
    // returned chunk still points at the frame.
    assembled_.swap(pending_);
    pending_.clear();
    if (len == 0) {
      // An invalid header: everything pending, and the rest of this read,
      // is one raw chunk.
      raw_ = true;
      assembled_.append(data + pos, n - pos);
      chunks_.push_back({assembled_.data(), assembled_.size()});
      return chunks_;
    }
    chunks_.push_back({assembled_.data(), assembled_.size()});
  }
  while (pos < n) {
    long len = frameLen(tag_, data + pos, n - pos);
    if (len < 0) {
      // The cut tail must be copied, since the caller's buffer may be reused before the next push.
      pending_.assign(data + pos, n - pos);
      break;
    }
    if (len == 0) {
      raw_ = true;
      // The raw chunk starts at the invalid header itself, so no byte is dropped.
      chunks_.push_back({data + pos, n - pos});
      break;
    }
    chunks_.push_back({data + pos, static_cast<size_t>(len)});
    pos += static_cast<size_t>(len);
  }
  return chunks_;
}

}  // namespace zelk

// Reads a TLS ClientHello from the start of a connection and takes the server
// name out of it. Strict about the record and handshake framing, blind to
// everything else of TLS; the bytes read are always handed back so that the
// caller can forward them unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace zelk {

// Limits of the reader and the parser.
inline constexpr size_t kHelloReadLimit = 65536;   // total bytes read before giving up
inline constexpr size_t kHelloReadChunk = 4096;    // bytes asked for per read
inline constexpr size_t kTLSRecordMax = 18432;     // largest accepted record length
inline constexpr size_t kClientHelloMax = 0xfffc;  // largest accepted ClientHello length

struct HelloParse {
  std::string name;       // server name in lower case, empty when there is none
  bool complete = false;  // the whole ClientHello was there (with or without a name)
  Error err;              // malformed input; incomplete input is no error
};

// Parses TLS records from the start of data. Incomplete input without an
// error means more bytes are needed.
HelloParse parseTLSClientHello(std::string_view data);
// Parses a ClientHello body (after the 4-byte handshake header).
HelloParse parseClientHelloBody(std::string_view body);

// The error a reader returns at the end of the stream ("EOF").
Error eofError();
bool isEOF(const Error& err);

struct SniffResult {
  std::string bytes;  // every byte read, also on error
  std::string name;
  Error err;
};

// One step of the reading loop, for callers that read on their own (async):
// after appending the bytes of one read to buf (n of them, possibly none)
// and noting the read's error, returns true when reading is over and fills
// name and err. Also ends the loop once buf reaches the read limit.
bool sniffStep(const std::string& buf, size_t n, const Error& readErr, std::string& name, Error& err);

// Reads from `read` (fills up to len bytes, returns the count and an error;
// eofError() at the end) until a ClientHello is complete, an error occurs or
// the limit is reached. The caller bounds the time.
using HelloReader = std::function<size_t(char* dst, size_t len, Error& err)>;
SniffResult sniffClientHello(const HelloReader& read);

}  // namespace zelk

// The process-wide root certificate pool: the built-in bundle plus the
// Android certificate directories.
#include <dirent.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "controller/nodes/net_client.h"
#include "controller/nodes/root_bundle.h"

namespace zelk {

namespace {

// The caller keeps data. Certificates are read one after another until the reader returns null, so
// one call takes in a file holding a single certificate or a whole bundle.
void addPEM(X509_STORE* st, const char* data, size_t len) {
  BIO* bio = BIO_new_mem_buf(data, static_cast<int>(len));
  if (!bio) return;
  for (;;) {
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (!cert) break;  // other PEM blocks are skipped by the reader; this is the end
    X509_STORE_add_cert(st, cert);  // duplicates are ignored by OpenSSL
    // The store holds its own reference after a successful add, so the one from the reader is
    // released here either way.
    X509_free(cert);
  }
  // The read that ends the loop leaves an entry in the thread's OpenSSL error queue. Left there,
  // it could be taken for the failure of a later, unrelated call.
  ERR_clear_error();
  BIO_free(bio);
}

// An unreadable path gives an empty string, which buildRootPool passes over. A read error midway
// ends the loop and returns what was gathered so far.
std::string readSmallFile(const std::string& path) {
  std::string out;
  // With O_NONBLOCK, opening a FIFO in one of the directories does not wait for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    // Checked after the append, so the text can exceed 4 MiB by up to one 16 KiB buffer.
    if (out.size() > (4u << 20)) break;
  }
  ::close(fd);
  return out;
}

}  // namespace

const std::vector<std::string>& androidCertDirs() {
  static const std::vector<std::string> dirs = {"/apex/com.android.conscrypt/cacerts",
                                                "/system/etc/security/cacerts",
                                                "/data/misc/user/0/cacerts-added"};
  return dirs;
}

// The caller owns the returned store. A directory that cannot be opened is passed over, so the
// bundle alone still makes a pool.
X509_STORE* buildRootPool(const std::vector<std::string>& dirs) {
  X509_STORE* st = X509_STORE_new();
  addPEM(st, kRootBundlePEM, std::strlen(kRootBundlePEM));
  for (const auto& dir : dirs) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) continue;
    while (dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      std::string text = readSmallFile(dir + "/" + e->d_name);
      if (!text.empty()) addPEM(st, text.data(), text.size());
    }
    ::closedir(d);
  }
  return st;
}

namespace {
std::atomic<bool> poolBuilt{false};
}

// The first caller builds the pool while concurrent callers wait in call_once. Every caller gets
// the same store, so none may free it.
X509_STORE* rootCAs() {
  static std::once_flag once;
  static X509_STORE* pool = nullptr;
  std::call_once(once, [] {
    pool = buildRootPool(androidCertDirs());
    // Set after the assignment, so rootCAsBuilt() turns true once the directories have been read.
    poolBuilt = true;
  });
  return pool;
}

bool rootCAsBuilt() { return poolBuilt; }

std::string poolPEM(X509_STORE* st) {
  std::string out;
  // get1 hands over a list with its own references, hence pop_free with X509_free below rather
  // than freeing the list alone.
  STACK_OF(X509)* certs = X509_STORE_get1_all_certs(st);
  if (!certs) return out;
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio) {
    for (int i = 0; i < sk_X509_num(certs); ++i) PEM_write_bio_X509(bio, sk_X509_value(certs, i));
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    // data points into the BIO's own memory, so the copy has to come before BIO_free.
    if (n > 0 && data) out.assign(data, static_cast<size_t>(n));
    BIO_free(bio);
  }
  sk_X509_pop_free(certs, X509_free);
  ERR_clear_error();
  return out;
}

const std::string& rootCAsPEM() {
  static std::once_flag once;
  static std::string* pem = nullptr;
  // Kept on the heap and not deleted, so the returned reference stays valid even while static
  // objects are destroyed at exit.
  std::call_once(once, [] { pem = new std::string(poolPEM(rootCAs())); });
  return *pem;
}

}  // namespace zelk

/*
 * Forks helper programs into process groups of their own, polls until one is reachable, and
 * signals and reaps them. stop and waitExit share pid, reaped and status: whichever collects the
 * process first stores its wait status, and later calls to either return that value. The two
 * waitFor functions know nothing of the process and watch only its effects, a path or a listening
 * port. The certificate maker runs openssl to completion through runProc instead.
 */
#include "support/bgproc.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "support/testenv.h"

namespace zelk::test {

BgProc::BgProc(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
               const std::string& logPath) {
  pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    int out = ::open(logPath.empty() ? "/dev/null" : logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    // The pointers borrow from argv, which lives until exec replaces the process. If exec fails,
    // _exit leaves without flushing the output buffers copied from the test.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  // Parent and child both set the group, so it exists whichever runs first and a stop right after
  // construction can already signal -pid.
  if (pid > 0) ::setpgid(pid, pid);
}

BgProc::~BgProc() { stop(); }

int BgProc::stop(int sig) {
  // A reaped pid may belong to a stranger by now, and after a failed fork pid is -1, which kill
  // takes as every process it may signal.
  if (pid <= 0 || reaped) return status;
  ::kill(-pid, sig);
  ::kill(pid, sig);
  ::waitpid(pid, &status, 0);
  reaped = true;
  return status;
}

// The result is a raw wait status: exit code 3 comes back as 768, so callers need WEXITSTATUS.
int BgProc::waitExit(std::chrono::milliseconds limit) {
  if (reaped) return status;
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    int st = 0;
    if (::waitpid(pid, &st, WNOHANG) == pid) {
      reaped = true;
      status = st;
      return st;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The process is still unreaped here, so stop can end it later.
  return -1;
}

bool waitForFile(const std::string& path, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  struct stat st {};
  while (std::chrono::steady_clock::now() < end) {
    if (::stat(path.c_str(), &st) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool waitForPort(const std::string& ip, int port, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    // Each try takes a new socket, since one whose connect failed cannot be portably reused. The
    // server sees the successful probe as a connection that closes at once.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::close(fd);
    if (rc == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool makeTestCA(const std::string& dir, const std::string& leaf, const std::vector<std::string>& sans,
                const std::string& caName) {
  std::string ca = dir + "/" + caName;
  std::string lf = dir + "/" + leaf;
  auto run = [](const std::vector<std::string>& argv) {
    std::vector<std::string> full = argv;
    // runProc uses execve, which does not search PATH, so a bare "openssl" becomes
    // "/usr/bin/openssl".
    if (full[0].find('/') == std::string::npos) full[0] = "/usr/bin/" + full[0];
    ProcResult r = runProc(full, {}, "", 60);
    EXPECT_EQ(r.exitCode, 0) << argv[1] << ": " << r.err;
    return r.exitCode == 0;
  };
  if (!run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", ca + ".key", "-out", ca + ".pem", "-days", "2", "-subj", "/CN=Zelkarn Test " + caName,
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"}))
    return false;
  std::string san;
  for (const auto& s : sans) {
    if (!san.empty()) san += ",";
    bool ip = s.find_first_not_of("0123456789.:") == std::string::npos;
    san += (ip ? "IP:" : "DNS:") + s;
  }
  writeFileOrDie(lf + ".ext", "subjectAltName=" + san + "\nbasicConstraints=CA:FALSE\n");
  // The first name is also the subject, so sans must not be empty.
  if (!run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
            lf + ".key", "-out", lf + ".csr", "-subj", "/CN=" + sans.front()}))
    return false;
  return run({"openssl", "x509", "-req", "-in", lf + ".csr", "-CA", ca + ".pem", "-CAkey", ca + ".key",
              "-CAcreateserial", "-out", lf + ".pem", "-days", "2", "-extfile", lf + ".ext"});
}

}  // namespace zelk::test

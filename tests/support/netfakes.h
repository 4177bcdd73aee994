// The Python stand-in DNS and HTTP(S) servers of tests/fakes/netfakes, run in
// the background for the life of the object (inside a test's own network
// namespace). Each writes one log line per query or request.
#pragma once

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/bgproc.h"
#include "support/testenv.h"

namespace zelk::test {

inline std::string netFake(const std::string& name) { return srcPath("tests/fakes/netfakes/" + name); }

struct DnsFake {
  DnsFake(const TempDir& dir, const std::string& listen, std::vector<std::string> extra)
      : log(dir.file("dns-" + listen + ".log")), ready(dir.file("dns-" + listen + ".ready")) {
    std::vector<std::string> argv = {"/usr/bin/python3", netFake("dnsfake.py"), "--listen", listen, "--log", log,
                                     "--ready", ready};
    argv.insert(argv.end(), extra.begin(), extra.end());
    proc = std::make_unique<BgProc>(argv);
    EXPECT_TRUE(waitForFile(ready, std::chrono::seconds(10))) << "dns stand-in on " << listen;
  }
  int queries() const {
    std::string t = readFileOr(log);
    return static_cast<int>(std::count(t.begin(), t.end(), '\n'));
  }
  std::string log, ready;
  std::unique_ptr<BgProc> proc;
};

// httpfake.py; extra arguments such as {"--tls", cert, key} or {"--script", file}.
struct HttpFake {
  HttpFake(const TempDir& dir, const std::string& listen, std::vector<std::string> extra)
      : log(dir.file("http-" + listen + ".log")), ready(dir.file("http-" + listen + ".ready")) {
    std::vector<std::string> argv = {"/usr/bin/python3", netFake("httpfake.py"), "--listen", listen, "--log", log,
                                     "--ready", ready};
    argv.insert(argv.end(), extra.begin(), extra.end());
    proc = std::make_unique<BgProc>(argv);
    EXPECT_TRUE(waitForFile(ready, std::chrono::seconds(10))) << "http stand-in on " << listen;
  }
  std::string log, ready;
  std::unique_ptr<BgProc> proc;
};

}  // namespace zelk::test
